#pragma once

#include "HushnoteApp/DiagnosticsStore.h"

#include <QImage>
#include <QObject>
#include <QString>

#include <memory>

class QSystemTrayIcon;
class QWidget;

namespace hushnote::ui {

// The status icon's picture: the waveform, with the orange "Setup incomplete" dot while set-up
// is incomplete and the update badge's label (e.g. "1") in a red disc when not empty.
// `size` is the icon's edge in pixels.
QImage trayIconImage(bool setupComplete, const QString& badge, const QColor& foreground, int size = 44);

// The icon's tooltip: "Hushnote" (or "Hushnote: Setup incomplete"), " (update available)" with a
// badge, and a line per model download or pull in progress with its bytes and percent.
QString trayToolTip(const DiagnosticsStore& store, const QString& badge);

// The status item: a tray icon (StatusNotifierItem or XEmbed, whichever the desktop offers)
// that opens and closes `window` when clicked. Where the desktop has no tray, the window is
// shown at once instead, so the application is never invisible. Follows the store's
// `setupComplete`. Main thread only; the store and the window must outlive it.
class TrayIcon final : public QObject {
public:
    TrayIcon(DiagnosticsStore& store, QWidget& window);
    ~TrayIcon() override;

    void setBadge(const QString& badge);
    const QString& badge() const { return badge_; }
    // "Hushnote", or "Hushnote: Setup incomplete".
    QString accessibleText() const;
    QImage currentImage() const;
    QString toolTip() const { return trayToolTip(store_, badge_); }

    // Shows the window near the icon, or hides it when it is shown.
    void toggleWindow();
    // Shows the window near the icon (or brings it to the front when it is shown already).
    void showWindow();

private:
    void update();

    DiagnosticsStore& store_;
    QWidget& window_;
    std::unique_ptr<QSystemTrayIcon> icon_;
    DiagnosticsStore::ObserverID observer_ = 0;
    QString badge_;
};

} // namespace hushnote::ui
