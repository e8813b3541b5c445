#pragma once

#include "HushnoteApp/FunctionKeyMonitor.h"
#include "HushnoteApp/UI/DesktopPortal.h"

#include <QDBusArgument>
#include <QList>
#include <QMetaType>
#include <QString>
#include <QVariantMap>

#include <memory>

namespace hushnote::ui {

// One entry of the portal's shortcut lists: its identifier and its properties
// ("description", "preferred_trigger", "trigger_description").
struct PortalShortcut {
    QString id;
    QVariantMap properties;
};

QDBusArgument& operator<<(QDBusArgument& argument, const PortalShortcut& shortcut);
const QDBusArgument& operator>>(const QDBusArgument& argument, PortalShortcut& shortcut);
// Registers PortalShortcut and its list with QtDBus; harmless when repeated.
void registerPortalShortcutTypes();

// The dictation key as a desktop-wide shortcut through the GlobalShortcuts portal (KDE Plasma
// on Wayland, and other desktops whose portal offers it): one session with one "dictate"
// shortcut, its preferred trigger proposed to the desktop, which lets the user confirm or
// change it. `Activated` is the key going down, `Deactivated` going up. The desktop's refusal,
// the session closing or the portal leaving the bus report `lost` (releasing a held key
// first). GUI thread only.
class GlobalShortcutsKeySource final : public KeySource {
public:
    static constexpr const char* kInterface = "org.freedesktop.portal.GlobalShortcuts";
    static constexpr const char* kShortcutID = "dictate";

    // `preferredTrigger` in the portal's notation, e.g. "CTRL+ALT+D".
    GlobalShortcutsKeySource(QDBusConnection bus, QString preferredTrigger);
    ~GlobalShortcutsKeySource() override;

    bool bindsLater() const override { return true; }
    void start(KeyReports reports) override;
    void stop() override;

    bool isBound() const { return bound_; }
    // What the desktop says triggers the shortcut ("Ctrl+Alt+D"), once bound.
    const QString& trigger() const { return trigger_; }

private:
    void bind();
    void lose(int kind);
    void shortcutChanged(const QDBusMessage& message, bool down);

    QDBusConnection bus_;
    QString preferredTrigger_;
    KeyReports reports_;
    std::unique_ptr<DesktopPortal> portal_;
    std::unique_ptr<DesktopPortal> retiredPortal_;
    std::unique_ptr<DBusSignalRelay> activated_;
    std::unique_ptr<DBusSignalRelay> deactivated_;
    std::unique_ptr<DBusSignalRelay> closed_;
    QString session_;
    QString trigger_;
    bool bound_ = false;
    bool held_ = false;
};

} // namespace hushnote::ui

Q_DECLARE_METATYPE(hushnote::ui::PortalShortcut)
