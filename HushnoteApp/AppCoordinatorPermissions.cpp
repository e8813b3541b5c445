// The coordinator's permission and login-item actions.

#include "HushnoteApp/AppCoordinator.h"
#include "HushnoteApp/DiagnosticsError.h"

namespace hushnote {

using Level = DiagnosticsLogEvent::Level;

// An empty key name keeps the coordinator's current dictation key name. The new services replace
// any earlier ones.
void AppCoordinator::setPermissionServices(PermissionServices services)
{
    if (!services.dictationKeyName.empty()) {
        dictationKeyName_ = services.dictationKeyName;
    }
    permissionServices_ = std::make_unique<PermissionServices>(std::move(services));
}

// Starts with placeholder bundle values, so the log entry has the same keys with or without
// services. An empty bundle identifier keeps "unknown", while the bundle path is copied even when
// empty.
void AppCoordinator::logPermissionSnapshot(const std::string& category)
{
    DiagnosticsMetadata metadata{{"accessibility", std::string(toString(diagnostics_.accessibility()))},
        {"microphone", std::string(toString(diagnostics_.microphone()))}, {"bundleIdentifier", "unknown"},
        {"bundlePath", ""}};
    if (permissionServices_) {
        if (!permissionServices_->bundleIdentifier.empty()) {
            metadata["bundleIdentifier"] = permissionServices_->bundleIdentifier;
        }
        metadata["bundlePath"] = permissionServices_->bundlePath;
    }
    log(Level::info, category, "Permission snapshot", metadata);
}

// Does nothing until services are set. The trust state is read before the request so the log shows
// the change, and the rest runs as a coroutine on the main loop.
void AppCoordinator::requestAccessibility()
{
    if (!permissionServices_) {
        return;
    }
    std::string initialState = permissionServices_->permissions.isAccessibilityTrusted() ? "authorized" : "denied";
    log(Level::info, "permissions.accessibility", "Accessibility permission requested", {{"initialState", initialState}});
    spawnOnMainLoop(completeAccessibilityRequest(std::move(initialState)), "permissions.accessibility");
}

asio::awaitable<void> AppCoordinator::completeAccessibilityRequest(std::string initialState)
{
    std::weak_ptr<bool> alive = alive_;
    auto& services = *permissionServices_;
    co_await services.permissions.requestAccessibility();
    // The coordinator may have gone away during the request, so the token is checked before any
    // member is touched.
    if (alive.expired()) {
        co_return;
    }
    // If access is still not trusted after the request, the accessibility help page is opened.
    if (!services.permissions.isAccessibilityTrusted()) {
        services.workspace.open(services.accessibilityHelpURL);
    }
    diagnostics_.refreshPermissions(true);
    const bool granted = diagnostics_.accessibility() == PermissionState::authorized;
    log(Level::info, "permissions.accessibility", "Accessibility permission request completed",
        {{"initialState", initialState}, {"finalState", std::string(toString(diagnostics_.accessibility()))},
            {"granted", granted ? "true" : "false"}});
    logPermissionSnapshot("permissions.accessibility");
    // There is no accessibility switch to point at on Linux: say what stops the paste.
    diagnostics_.setDetail(granted ? "Accessibility access granted" : services.permissions.accessibilityExplanation());
}

// Like requestAccessibility, this does nothing without services. The initial state is logged
// before the request runs on the main loop.
void AppCoordinator::requestMicrophone()
{
    if (!permissionServices_) {
        return;
    }
    std::string initialState(toString(permissionServices_->permissions.microphoneAuthorization()));
    log(Level::info, "permissions.microphone", "Requesting microphone access", {{"initialState", initialState}});
    spawnOnMainLoop(completeMicrophoneRequest(std::move(initialState)), "permissions.microphone");
}

asio::awaitable<void> AppCoordinator::completeMicrophoneRequest(std::string initialState)
{
    std::weak_ptr<bool> alive = alive_;
    auto& services = *permissionServices_;
    const bool granted = co_await services.permissions.requestMicrophone();
    if (alive.expired()) {
        co_return;
    }
    diagnostics_.refreshPermissions(true);
    log(Level::info, "permissions.microphone", "Microphone permission request completed",
        {{"initialState", initialState}, {"finalState", std::string(toString(diagnostics_.microphone()))},
            {"granted", granted ? "true" : "false"}});
    logPermissionSnapshot("permissions.microphone");
    // On success the detail names the gesture for the configured dictation key, and any earlier
    // error flag is cleared.
    if (granted) {
        diagnostics_.setDetail(
            "Microphone access granted - " + diagnostics_.inputPaths().gesture(dictationKeyName_) + " to dictate");
        diagnostics_.setHasError(false);
        co_return;
    }
    diagnostics_.setDetail("Microphone access is required: the sound server (PulseAudio or PipeWire) gave no "
                           "capture stream from its default input");
    diagnostics_.setHasError(true);
    const auto now = services.permissions.microphoneAuthorization();
    // The help page opens only for a settled refusal. notDetermined and authorized leave it
    // closed.
    if (now != PermissionState::notDetermined && now != PermissionState::authorized) {
        services.workspace.open(services.microphoneHelpURL);
    }
}

// Shared by both login-item actions. The change runs on the controller, and the diagnostics flag
// is read back from the controller's status rather than assumed. A throw shows the message for the
// given context, marks an error and is logged, and the flag keeps its old value.
void AppCoordinator::applyLaunchAtLogin(
    const std::function<void(LaunchAtLoginController&)>& change, const std::string& context)
{
    if (!permissionServices_) {
        return;
    }
    auto& controller = permissionServices_->launchAtLogin;
    try {
        change(controller);
        diagnostics_.setLaunchAtLogin(controller.status() == LoginItemStatus::enabled);
    } catch (...) {
        const auto error = std::current_exception();
        diagnostics_.setDetail(DiagnosticsError::userMessage(error, context));
        diagnostics_.setHasError(true);
        diagnosticsLogger_.error("setup.launch-at-login", error, "Operation failed");
    }
}

void AppCoordinator::enableLaunchAtLogin()
{
    applyLaunchAtLogin([](LaunchAtLoginController& controller) { controller.ensureEnabled(); },
        "Launch at login setup");
}

void AppCoordinator::toggleLaunchAtLogin()
{
    // The new state is the opposite of the one last shown in diagnostics, not a fresh query of the
    // controller.
    const bool enable = !diagnostics_.launchAtLogin();
    applyLaunchAtLogin([enable](LaunchAtLoginController& controller) { controller.setEnabled(enable); },
        "Launch at login update");
}

} // namespace hushnote
