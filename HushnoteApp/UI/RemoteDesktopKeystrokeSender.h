#pragma once

#include "HushnoteApp/Platform/KeystrokeSender.h"
#include "HushnoteApp/UI/DesktopPortal.h"

#include <QDBusConnection>
#include <QString>

#include <functional>
#include <memory>
#include <vector>

namespace hushnote::ui {

// Sends Ctrl+V through the RemoteDesktop portal (GNOME and KDE on Wayland): one session with
// the keyboard device type, started once with the user's consent and kept for every later
// dictation. Keys go by position (evdev codes for Left Ctrl and V). The session closing, the
// portal leaving the bus or a refused key event end delivery, which observeDelivery() hears
// of. GUI thread only.
class RemoteDesktopKeystrokeSender final : public KeystrokeSender {
public:
    static constexpr const char* kInterface = "org.freedesktop.portal.RemoteDesktop";
    // The portal's device type bit for keyboards.
    static constexpr unsigned kKeyboard = 1;

    explicit RemoteDesktopKeystrokeSender(QDBusConnection bus);
    ~RemoteDesktopKeystrokeSender() override;

    bool canDeliver() override { return started_; }
    // Queues the four key events on the bus in order and returns; a refusal the portal sends
    // back later ends the session.
    void sendPaste() override;
    std::string explanation() override;
    // Opens the session and asks for consent (the desktop shows its dialog) unless started.
    void prepare(std::function<void(bool ready)> done) override;
    void observeDelivery(std::function<void()> changed) override { changed_ = std::move(changed); }

private:
    void step(const DesktopPortal::Response& response, int stage);
    void finishPreparing(bool ready, std::string refusal);
    void end(std::string reason);
    void key(int code, unsigned state);

    QDBusConnection bus_;
    std::unique_ptr<DesktopPortal> portal_;
    std::unique_ptr<DBusSignalRelay> closed_;
    QString session_;
    bool started_ = false;
    bool preparing_ = false;
    std::vector<std::function<void(bool)>> waiting_;
    std::function<void()> changed_;
    std::string refusal_;
};

} // namespace hushnote::ui
