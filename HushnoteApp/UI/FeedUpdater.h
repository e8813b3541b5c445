#pragma once

#include "Foundation/Async.h"
#include "HushnoteApp/Updater.h"

#include <QObject>
#include <QTimer>

#include <functional>
#include <memory>
#include <optional>

namespace hushnote::ui {

// The updater's own dialogs.
class UpdateUserDriver {
public:
    virtual ~UpdateUserDriver() = default;
    // Asks whether to install `item` now; true to install.
    virtual bool askToInstall(const AppcastItem& item) = 0;
    // Says that no newer version exists.
    virtual void showUpToDate() = 0;
    // Says `item` is installed; true to restart into it now.
    virtual bool askToRestart(const AppcastItem& item) = 0;
    // Shows why the session failed.
    virtual void showError(const std::string& message) = 0;
};

// Modal message boxes.
class MessageBoxUserDriver final : public UpdateUserDriver {
public:
    bool askToInstall(const AppcastItem& item) override;
    void showUpToDate() override;
    bool askToRestart(const AppcastItem& item) override;
    void showError(const std::string& message) override;
};

// Checks an appcast on a schedule and on demand and installs what the user accepts through
// UpdateInstaller. Background checks that find an update only announce it (the delegate
// supports gentle reminders); the user installs from the prompt of a check they ask for.
// Every member runs on the GUI thread's main loop; feed downloads and installation run on
// threads of their own. The delegate and the driver must outlive it.
class FeedUpdater final : public Updater {
public:
    struct Options {
        UpdaterSettings settings;
        InstallationLayout layout;
        ModelDownloadSession session;
        // Delay of the first scheduled check after start().
        std::chrono::milliseconds firstCheckDelay{std::chrono::seconds(60)};
        // Starts the installed version and quits this one.
        std::function<void()> relaunch;
    };

    FeedUpdater(Executor mainLoop, Options options, UpdaterDelegate& delegate, UpdateUserDriver& driver);
    ~FeedUpdater() override;

    void start() override;
    void checkForUpdates() override;
    // The scheduled check, run at once.
    void checkInBackground();

    bool sessionInProgress() const { return inSession_; }
    // The interval until the next scheduled check, while one is planned.
    std::optional<std::chrono::milliseconds> scheduledIn() const;
    // How many checks, background or not, have finished.
    int completedChecks() const { return completedChecks_; }

private:
    void schedule(std::chrono::milliseconds delay);
    asio::awaitable<void> check(bool userInitiated);
    asio::awaitable<std::vector<AppcastItem>> fetchFeed();
    void finishSession(const std::exception_ptr& error, bool userInitiated);

    Executor mainLoop_;
    Options options_;
    UpdaterDelegate& delegate_;
    UpdateUserDriver& driver_;
    QTimer timer_;
    bool started_ = false;
    bool inSession_ = false;
    int completedChecks_ = 0;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

} // namespace hushnote::ui
