// The coordinator's support actions: the support e-mail with its bundle, and the log.

#include "HushnoteApp/AppCoordinator.h"
#include "HushnoteApp/SupportEmailError.h"
#include "HushnoteCore/BackgroundWork.h"

namespace hushnote {

using Level = DiagnosticsLogEvent::Level;

namespace {

constexpr const char* kSupportEmailBody =
    "Hi Hushnote support,\n\nPlease describe what happened and what you expected.\n\nA privacy-safe diagnostics "
    "report is attached. It contains event timing, errors, stack traces, device details, and recent Hushnote crash "
    "reports. It does not contain transcript text, model output, clipboard content, or recorded audio.";

} // namespace

void AppCoordinator::setSupportServices(SupportServices services)
{
    supportServices_ = std::make_unique<SupportServices>(std::move(services));
}

void AppCoordinator::contactSupport()
{
    // A second request while a bundle is being built would only build another.
    if (!supportServices_ || supportInProgress_) {
        return;
    }
    supportInProgress_ = true;
    spawnOnMainLoop(composeSupportEmail(), "support");
}

asio::awaitable<void> AppCoordinator::composeSupportEmail()
{
    const std::weak_ptr<bool> alive = alive_;
    log(Level::info, "support", "Creating support email and diagnostics attachment", {});
    std::optional<std::filesystem::path> archive;
    std::exception_ptr failure;
    try {
        // Copying logs and asking coredumpctl take a while: never on the main loop.
        auto build = [&logger = diagnosticsLogger_, version = diagnostics_.appVersion()] {
            return logger.createSupportBundle(version);
        };
        archive = co_await runOnOwnThread(std::move(build));
    } catch (...) {
        failure = std::current_exception();
    }
    if (alive.expired()) {
        co_return;
    }
    supportInProgress_ = false;
    auto& services = *supportServices_;
    if (!failure && services.supportAddress.empty()) {
        // No support desk is configured: nobody to write to, so the report is shown for the
        // user to pass on as they choose.
        services.workspace.reveal(*archive);
        diagnostics_.setDetail("Saved a privacy-safe support report; it is shown in the file manager");
        diagnostics_.setHasError(false);
        log(Level::info, "support", "Support report saved without an email", {{"attachment", archive->filename().string()}});
        co_return;
    }
    if (!failure) {
        try {
            services.email.compose(services.supportAddress,
                "Hushnote support \u2014 v" + diagnostics_.appVersion(), kSupportEmailBody, *archive);
        } catch (...) {
            failure = std::current_exception();
        }
    }
    if (!failure) {
        // Few mail clients honour an attachment handed over on the command line: show the
        // file as well, so it can be attached by hand.
        services.workspace.reveal(*archive);
        diagnostics_.setDetail("Opened a support email with diagnostics attached");
        diagnostics_.setHasError(false);
        log(Level::info, "support", "Support email opened with diagnostics attached",
            {{"attachment", archive->filename().string()}});
        co_return;
    }
    if (archive) {
        services.workspace.reveal(*archive);
    }
    if (!services.supportAddress.empty()) {
        services.workspace.open("mailto:" + services.supportAddress + "?subject=Hushnote%20support");
    }
    diagnostics_.setDetail(archive ? "Email opened; attach the support report shown in the file manager"
                                   : "Could not create a support report");
    diagnostics_.setHasError(true);
    diagnosticsLogger_.error("support", failure, "Could not compose support email");
}

void AppCoordinator::openDiagnosticsFolder()
{
    if (!supportServices_) {
        return;
    }
    const auto& active = diagnosticsLogger_.activeLogURL();
    std::error_code error;
    const bool exists = std::filesystem::exists(active, error);
    supportServices_->workspace.open(Workspace::fileURL(exists ? active : diagnosticsLogger_.logsDirectory()));
    log(Level::info, "support", "Diagnostics folder opened", {});
}

} // namespace hushnote
