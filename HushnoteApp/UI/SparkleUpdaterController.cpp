/*
 * Links the updater to the desktop. The constructor makes itself the notifier's response handler,
 * builds the updater through the factory with itself as delegate, and starts it. The updater's
 * callbacks then drive what the user sees: a background find sets the badge "1" and posts a
 * notification, and the user's attention clears both. A click on the notification hides the window
 * and posts a check onto the main loop. An abort caused by an installation failure shows the
 * recovery prompt once, or again after each "Try Again".
 */
#include "HushnoteApp/UI/SparkleUpdaterController.h"

#include "HushnoteApp/UpdaterError.h"

#include <QMessageBox>
#include <QPushButton>

#include <asio/post.hpp>

namespace hushnote::ui {

// Maps the clicked button back to a choice: buttons[0] gives openInstructions and buttons[1] gives
// tryAgain. Any other outcome, such as the third button or the box closing without either of the
// first two, gives later.
RecoveryPrompt::Choice MessageBoxRecoveryPrompt::run(const Texts& texts)
{
    QMessageBox box(QMessageBox::Warning, "Hushnote", QString::fromStdString(texts.message));
    box.setInformativeText(QString::fromStdString(texts.informative));
    auto* first = box.addButton(QString::fromStdString(texts.buttons[0]), QMessageBox::ActionRole);
    auto* second = box.addButton(QString::fromStdString(texts.buttons[1]), QMessageBox::AcceptRole);
    box.addButton(QString::fromStdString(texts.buttons[2]), QMessageBox::RejectRole);
    box.exec();
    if (box.clickedButton() == first) {
        return Choice::openInstructions;
    }
    return box.clickedButton() == second ? Choice::tryAgain : Choice::later;
}

// A function-local static, built on the first call and returned by reference, so every caller sees
// the same texts for the rest of the run.
const RecoveryPrompt::Texts& SparkleUpdaterController::recoveryTexts()
{
    // There is no App Management switch on Linux: what blocks the update is a folder this
    // user cannot write, or a package manager that owns the installation.
    static const RecoveryPrompt::Texts texts{"Hushnote needs permission to update itself",
        "The updater could not replace Hushnote where it is installed.\n\nIf a package manager installed Hushnote, "
        "update it there. Otherwise make Hushnote's installation folder writable for your user, then try the update "
        "again.",
        {"Show How", "Try Again", "Later"}};
    return texts;
}

SparkleUpdaterController::SparkleUpdaterController(Executor mainLoop, Services services, const UpdaterFactory& makeUpdater)
    : mainLoop_(std::move(mainLoop))
    , services_(std::move(services))
{
    // The destructor clears this handler, so the notifier stops calling into the controller once
    // it is gone.
    services_.notifier.onResponse = [this](const std::string& identifier, const std::string& action) {
        notificationResponse(identifier, action);
    };
    // The factory gets *this as its delegate. A factory that returns null leaves controller_
    // empty, and checkForUpdates then does nothing.
    controller_ = makeUpdater(*this);
    if (controller_) {
        controller_->start();
    }
}

SparkleUpdaterController::~SparkleUpdaterController()
{
    // The handler is cleared first. The explicit reset destroys the updater while every other
    // member still exists, instead of after alive_ in reverse declaration order.
    services_.notifier.onResponse = nullptr;
    controller_.reset();
}

void SparkleUpdaterController::checkForUpdates()
{
    if (controller_) {
        controller_->checkForUpdates();
    }
}

void SparkleUpdaterController::checkSoon()
{
    // Only this object holds alive_, and the posted closure keeps just a weak_ptr to it. If the
    // controller is destroyed before the main loop runs the closure, expired() is true and the
    // check is skipped. The check runs on a later turn of the loop, after the current callback has
    // returned.
    std::weak_ptr<bool> alive = alive_;
    asio::post(mainLoop_, [this, alive] {
        if (!alive.expired()) {
            checkForUpdates();
        }
    });
}

void SparkleUpdaterController::notificationResponse(const std::string& identifier, const std::string& action)
{
    // Reacts only to the default action (the notification's body) on this controller's own
    // identifier. Other actions and other identifiers are ignored.
    if (identifier == kNotificationIdentifier && action == "default") {
        prepareToShowPrompt();
        checkSoon();
    }
}

void SparkleUpdaterController::updaterWillScheduleUpdateCheck()
{
    services_.notifier.requestAuthorization();
}

void SparkleUpdaterController::updaterDidAbort(const std::exception_ptr& error)
{
    // Rethrows to inspect the type. Only an Error whose domain matches an installationFailed
    // UpdaterError's domain, and whose code is in installationErrorCodes, reaches the prompt.
    // Every other error is swallowed.
    try {
        std::rethrow_exception(error);
    } catch (const Error& failure) {
        if (failure.domain() == UpdaterError(UpdaterError::Kind::installationFailed).domain()
            && UpdaterError::installationErrorCodes().contains(failure.code())) {
            showAppManagementRecovery();
        }
    } catch (...) {
    }
}

void SparkleUpdaterController::prepareToShowPrompt()
{
    if (services_.hideWindow) {
        services_.hideWindow();
    }
}

void SparkleUpdaterController::userDriverWillShowModalAlert()
{
    prepareToShowPrompt();
}

void SparkleUpdaterController::userDriverDidShowModalAlert()
{
    // Qt raises modal dialogs itself; a tray application has no taskbar entry to adjust.
}

void SparkleUpdaterController::userDriverWillHandleShowingUpdate(const AppcastItem& item, bool userInitiated)
{
    prepareToShowPrompt();
    // A user-started check shows the update itself, so no badge or notification is added.
    if (userInitiated) {
        return;
    }
    if (services_.setBadge) {
        services_.setBadge("1");
    }
    services_.notifier.post(kNotificationIdentifier, "Hushnote update available",
        "Version " + item.displayVersionString + " is ready to install.");
}

void SparkleUpdaterController::userDriverDidReceiveUserAttention(const AppcastItem&)
{
    if (services_.setBadge) {
        services_.setBadge("");
    }
    services_.notifier.removeDelivered(kNotificationIdentifier);
}

void SparkleUpdaterController::userDriverWillFinishUpdateSession()
{
    // The tray application never gained a taskbar entry, so there is nothing to give back.
}

void SparkleUpdaterController::showAppManagementRecovery()
{
    // Once the flag is set, later failures stay silent. "Show How" and "Later" leave it set.
    if (didShowAppManagementRecovery_) {
        return;
    }
    didShowAppManagementRecovery_ = true;
    prepareToShowPrompt();
    switch (services_.recovery.run(recoveryTexts())) {
    case RecoveryPrompt::Choice::tryAgain:
        // Resets the flag so a repeat failure prompts again. The retry is deferred through
        // checkSoon, so it starts only after this modal call has unwound.
        didShowAppManagementRecovery_ = false;
        checkSoon();
        break;
    case RecoveryPrompt::Choice::openInstructions: services_.workspace.open(services_.installationHelpURL); break;
    case RecoveryPrompt::Choice::later: break;
    }
}

} // namespace hushnote::ui
