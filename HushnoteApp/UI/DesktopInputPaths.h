#pragma once

#include "Foundation/Async.h"
#include "HushnoteApp/DictationKey.h"
#include "HushnoteApp/Platform/InputPathSelection.h"
#include "HushnoteApp/UI/DBusNotifications.h"

#include <QDBusConnection>

#include <filesystem>
#include <memory>
#include <string>

namespace hushnote {
class DiagnosticsLogger;
class DiagnosticsStore;
class FunctionKeyMonitor;
} // namespace hushnote

namespace hushnote::ui {

// The session's ways of hearing the dictation key and sending the paste, each tried in order of
// preference. Key: XInput2 (X11), the GlobalShortcuts portal, evdev (when /dev/input is
// readable), else the toggle command, which listens beside them in any case. Paste: XTest
// (X11), the RemoteDesktop portal (Wayland), uinput (when /dev/uinput is writable), else the
// clipboard alone with a notification. Each choice goes to the log and the status store, and
// the accessibility permission follows the chosen sender. GUI thread only.
class DesktopInputPaths {
public:
    static constexpr const char* kKeySourceOrder = "XInput2, GlobalShortcuts portal, evdev, toggle command";
    static constexpr const char* kSenderOrder = "XTest, RemoteDesktop portal, uinput, clipboard only";

    DesktopInputPaths(Executor mainLoop, DictationKey key, DesktopSession session, QDBusConnection bus,
        InputPathLocations locations = {});
    ~DesktopInputPaths();

    DesktopInputPaths(const DesktopInputPaths&) = delete;
    DesktopInputPaths& operator=(const DesktopInputPaths&) = delete;

    KeystrokeSender& keystrokes() { return *keystrokes_; }
    UserNotifications& notifications() { return notifications_; }

    // Adds the key sources to `monitor` (which starts them) and chooses the sender, reporting
    // both through `logger` and `diagnostics`; all three must outlive this object.
    void install(FunctionKeyMonitor& monitor, DiagnosticsLogger& logger, DiagnosticsStore& diagnostics);

private:
    std::vector<KeySourceCandidate> keySourceCandidates();
    std::vector<KeystrokeSenderCandidate> senderCandidates();

    Executor mainLoop_;
    DictationKey key_;
    DesktopSession session_;
    QDBusConnection bus_;
    InputPathLocations locations_;
    DBusNotifications notifications_;
    std::unique_ptr<KeystrokeSenderChain> keystrokes_;
};

} // namespace hushnote::ui
