/*
 * Checks an update feed on a timer or on request, offers the newest item in message boxes,
 * installs it off the main thread and asks to restart. A single-shot timer drives the background
 * checks. checkForUpdates and checkInBackground both refuse to begin while inSession_ is set, and
 * most sessions end in finishSession, which clears the flag, counts the check and, once start has
 * run, arms the timer again. The fetch and the install run through runOnOwnThread inside a
 * coroutine spawned on mainLoop_. A weak_ptr to alive_ lets that coroutine stop touching members
 * if the updater was destroyed while it waited.
 */
#include "HushnoteApp/UI/FeedUpdater.h"

#include "HushnoteApp/DiagnosticsError.h"
#include "HushnoteApp/UI/AppcastFeed.h"
#include "HushnoteApp/UpdaterError.h"
#include "HushnoteCore/BackgroundWork.h"

#include <QMessageBox>
#include <QPushButton>

namespace hushnote::ui {

using Kind = UpdaterError::Kind;

namespace {

// 4u << 20 is 4,194,304 bytes (4 MiB), the most the feed fetch may read.
constexpr std::size_t kMaximumFeedBytes = 4u << 20;

// Rethrows to inspect the type: only an UpdaterError whose code is listed in
// installationErrorCodes counts, and any other exception gives false.
bool isInstallationError(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const UpdaterError& updater) {
        return UpdaterError::installationErrorCodes().contains(updater.code());
    } catch (...) {
        return false;
    }
}

} // namespace

// Modal; true only when "Install Update" was clicked, so "Later" or closing the box counts as a
// refusal.
bool MessageBoxUserDriver::askToInstall(const AppcastItem& item)
{
    QMessageBox box(QMessageBox::Information, "Hushnote update",
        QString("Hushnote %1 is available.").arg(QString::fromStdString(item.displayVersionString)));
    box.setInformativeText("Install it now? Hushnote restarts afterwards.");
    auto* install = box.addButton("Install Update", QMessageBox::AcceptRole);
    box.addButton("Later", QMessageBox::RejectRole);
    box.exec();
    return box.clickedButton() == install;
}

void MessageBoxUserDriver::showUpToDate()
{
    QMessageBox::information(nullptr, "Hushnote update", "You're up to date: this is the newest version of Hushnote.");
}

bool MessageBoxUserDriver::askToRestart(const AppcastItem& item)
{
    QMessageBox box(QMessageBox::Information, "Hushnote update",
        QString("Hushnote %1 is installed.").arg(QString::fromStdString(item.displayVersionString)));
    box.setInformativeText("Restart Hushnote to use it.");
    auto* restart = box.addButton("Restart Now", QMessageBox::AcceptRole);
    box.addButton("Later", QMessageBox::RejectRole);
    box.exec();
    return box.clickedButton() == restart;
}

void MessageBoxUserDriver::showError(const std::string& message)
{
    QMessageBox::warning(nullptr, "Hushnote update", QString::fromStdString(message));
}

FeedUpdater::FeedUpdater(Executor mainLoop, Options options, UpdaterDelegate& delegate, UpdateUserDriver& driver)
    : mainLoop_(std::move(mainLoop))
    , options_(std::move(options))
    , delegate_(delegate)
    , driver_(driver)
{
    // Single-shot, so each finished session must call schedule again for the next check.
    timer_.setSingleShot(true);
    QObject::connect(&timer_, &QTimer::timeout, &timer_, [this] { checkInBackground(); });
}

FeedUpdater::~FeedUpdater() = default;

void FeedUpdater::start()
{
    // Leaves started_ false, so finishSession never rearms the timer and only user requests check.
    if (options_.settings.feedURL.empty() || !options_.settings.automaticChecks) {
        return;
    }
    started_ = true;
    schedule(options_.firstCheckDelay);
}

std::optional<std::chrono::milliseconds> FeedUpdater::scheduledIn() const
{
    // Gives the timer's whole interval, not the time left until it fires.
    if (!timer_.isActive()) {
        return std::nullopt;
    }
    return std::chrono::milliseconds(timer_.interval());
}

void FeedUpdater::schedule(std::chrono::milliseconds delay)
{
    delegate_.updaterWillScheduleUpdateCheck();
    timer_.start(delay);
}

void FeedUpdater::checkForUpdates()
{
    // A user request during a running session is dropped without any alert.
    if (inSession_) {
        return;
    }
    if (options_.settings.feedURL.empty()) {
        delegate_.userDriverWillShowModalAlert();
        driver_.showError("Updates are not configured for this build of Hushnote.");
        delegate_.userDriverDidShowModalAlert();
        return;
    }
    inSession_ = true;
    // The empty completion handler ignores the exception, because check reports its own failures
    // through finishSession.
    spawn(mainLoop_, check(true), [](std::exception_ptr) {});
}

void FeedUpdater::checkInBackground()
{
    if (inSession_ || options_.settings.feedURL.empty()) {
        return;
    }
    inSession_ = true;
    spawn(mainLoop_, check(false), [](std::exception_ptr) {});
}

asio::awaitable<std::vector<AppcastItem>> FeedUpdater::fetchFeed()
{
    // Copies taken before the hop so the worker thread never reads options_.
    const auto url = options_.settings.feedURL;
    const auto session = options_.session;
    std::pair<HTTPResponse, std::string> fetched;
    try {
        auto work = [url, session] { return AssetTransfer::fetch(url, kMaximumFeedBytes, session); };
        fetched = co_await runOnOwnThread(std::move(work));
    } catch (const std::exception&) {
        // Any exception from the fetch, like a non-success HTTP response below, becomes
        // feedUnavailable; errors from parseAppcast propagate unchanged.
        throw UpdaterError(Kind::feedUnavailable);
    }
    if (!fetched.first.isSuccess()) {
        throw UpdaterError(Kind::feedUnavailable);
    }
    co_return parseAppcast(QByteArray::fromStdString(fetched.second));
}

asio::awaitable<void> FeedUpdater::check(bool userInitiated)
{
    std::weak_ptr<bool> alive = alive_;
    std::exception_ptr failure;
    std::optional<AppcastItem> found;
    std::vector<AppcastItem> items;
    try {
        items = co_await fetchFeed();
    } catch (...) {
        failure = std::current_exception();
    }
    // The updater may have been destroyed during the fetch; after that no member may be used.
    if (alive.expired()) {
        co_return;
    }
    if (!failure) {
        found = newestUpdate(items, options_.settings.installedVersion);
    }
    if (failure || !found) {
        // Only a user-started check that found nothing newer says so; a background one stays
        // silent.
        if (!failure && userInitiated) {
            delegate_.userDriverWillShowModalAlert();
            driver_.showUpToDate();
            delegate_.userDriverDidShowModalAlert();
        }
        finishSession(failure, userInitiated);
        co_return;
    }

    delegate_.userDriverWillHandleShowingUpdate(*found, userInitiated);
    // This branch skips askToInstall and finishSession, so userDriverWillFinishUpdateSession is
    // not called here, but the flag, the count and the rescheduling are repeated by hand.
    if (!userInitiated && delegate_.supportsGentleScheduledUpdateReminders()) {
        // The application announces it; the session ends until the user asks.
        inSession_ = false;
        ++completedChecks_;
        if (started_) {
            schedule(options_.settings.scheduledCheckInterval);
        }
        co_return;
    }
    const bool install = driver_.askToInstall(*found);
    delegate_.userDriverDidReceiveUserAttention(*found);
    if (!install) {
        finishSession(nullptr, userInitiated);
        co_return;
    }
    // Copies for the worker thread, which outlives nothing of this object it could otherwise
    // reference.
    const auto item = *found;
    const auto settings = options_.settings;
    const auto layout = options_.layout;
    const auto session = options_.session;
    try {
        auto work = [item, settings, layout, session] {
            UpdateInstaller::install(item, settings.publicKey, settings.installedVersion, layout, session);
        };
        co_await runOnOwnThread(std::move(work));
    } catch (...) {
        failure = std::current_exception();
    }
    if (alive.expired()) {
        co_return;
    }
    if (!failure) {
        // A second install of the same archive would be refused as not newer.
        options_.settings.installedVersion = item.version;
        // The restart happens only if the user agrees and a relaunch callback was supplied; either
        // way the session then finishes.
        if (driver_.askToRestart(item) && options_.relaunch) {
            options_.relaunch();
        }
    }
    finishSession(failure, userInitiated);
}

void FeedUpdater::finishSession(const std::exception_ptr& error, bool userInitiated)
{
    // updaterDidAbort hears about every failure, but a modal alert appears only for user-started
    // checks whose error is not an installation error.
    if (error) {
        delegate_.updaterDidAbort(error);
        // Installation errors lead to the application's own recovery; background failures
        // (an unreachable feed on a train) stay quiet.
        if (userInitiated && !isInstallationError(error)) {
            delegate_.userDriverWillShowModalAlert();
            driver_.showError(DiagnosticsError::userMessage(error, "Update"));
            delegate_.userDriverDidShowModalAlert();
        }
    }
    delegate_.userDriverWillFinishUpdateSession();
    inSession_ = false;
    ++completedChecks_;
    // Background checks continue at scheduledCheckInterval after every session, success or
    // failure.
    if (started_) {
        schedule(options_.settings.scheduledCheckInterval);
    }
}

} // namespace hushnote::ui
