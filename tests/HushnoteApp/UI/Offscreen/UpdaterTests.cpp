/*
 * Drives the updater end to end against a loopback asset server, a signing key and a throwaway
 * installation, and also checks the appcast parser and the D-Bus notification client against a
 * mock daemon. UpdateFlowTest installs version 10, serves a signed version 11 archive and a feed
 * that lists it, and startController wires a FeedUpdater into a SparkleUpdaterController through a
 * factory that keeps a pointer to the updater, so tests can start checks and poll its counters.
 * Fakes record every notification, prompt and recovery alert, and queued answers steer each flow.
 * All work runs on the Qt event loop, so spinUntil pumps events until a condition holds or a
 * timeout passes.
 */
#include "Foundation/MainLoop.h"
#include "HushnoteApp/UI/AppcastFeed.h"
#include "HushnoteApp/UI/DBusNotifications.h"
#include "HushnoteApp/UI/FeedUpdater.h"
#include "HushnoteApp/UI/QtLoopBackend.h"
#include "HushnoteApp/UI/SparkleUpdaterController.h"
#include "HushnoteApp/UpdaterError.h"
#include "tests/Fakes/FakePlatform.h"
#include "tests/Support/AssetServer.h"
#include "tests/Support/SigningKey.h"
#include "tests/Support/TemporaryDirectory.h"
#include "tests/Support/TestProcess.h"
#include "tests/Support/UpdateRelease.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusReply>
#include <QEventLoop>

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <optional>

namespace hushnote::ui {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::UpdateRelease;

// Pumps Qt events in slices of at most 10 ms until the condition holds. Once the steady-clock
// deadline passes it returns false, so a hung network or D-Bus exchange fails an assertion instead
// of blocking the suite. The condition is tested before the first pump, so one that already holds
// returns true at once.
bool spinUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 20s)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

TEST(AppcastFeed, ReadsLinuxItemsWithSignaturesAndRefusesOtherDocuments)
{
    const QByteArray feed = R"(<?xml version="1.0"?>
<rss version="2.0" xmlns:sparkle="http://www.andymatuschak.org/xml-namespaces/sparkle">
<channel><title>Hushnote</title>
<item><title>Version 1.4</title><sparkle:version>42</sparkle:version><sparkle:shortVersionString>1.4</sparkle:shortVersionString>
  <enclosure url="https://updates.example/h-42.zip" length="1234" type="application/zip" sparkle:edSignature="c2ln"/></item>
<item><title>Mac build</title><enclosure url="https://updates.example/h.dmg" sparkle:os="macos" sparkle:version="43" sparkle:edSignature="c2ln"/></item>
<item><title>Unsigned</title><enclosure url="https://updates.example/u.zip" sparkle:version="44"/></item>
<item><title>Attributes only</title><enclosure url="https://updates.example/h-45.zip" length="9" sparkle:os="linux" sparkle:version="45" sparkle:edSignature="c2lnMg=="/></item>
<item><title>No length</title><enclosure url="https://updates.example/n.zip" sparkle:version="46" sparkle:edSignature="c2ln"/></item>
<item><title>Zero length</title><enclosure url="https://updates.example/z.zip" length="0" sparkle:version="47" sparkle:edSignature="c2ln"/></item>
<item><title>Negative length</title><enclosure url="https://updates.example/m.zip" length="-5" sparkle:version="48" sparkle:edSignature="c2ln"/></item>
<item><title>Length in words</title><enclosure url="https://updates.example/w.zip" length="large" sparkle:version="49" sparkle:edSignature="c2ln"/></item>
<item><title>Overflowing length</title><enclosure url="https://updates.example/o.zip" length="99999999999999999999" sparkle:version="50" sparkle:edSignature="c2ln"/></item>
</channel></rss>)";
    // Only two of the nine items qualify: the first carries its versions as elements, the fourth
    // as enclosure attributes. The others are dropped for a non-Linux os attribute, a missing
    // signature, or a length that is absent, zero, negative, not a number, or too large to parse.
    const auto items = parseAppcast(feed);
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0], (AppcastItem{"Version 1.4", "42", "1.4", "https://updates.example/h-42.zip", 1234, "c2ln"}));
    // With no short version string the item reuses its version, so 45 fills both fields.
    EXPECT_EQ(items[1], (AppcastItem{"Attributes only", "45", "45", "https://updates.example/h-45.zip", 9, "c2lnMg=="}));

    // Truncated XML, a document that is not RSS, and input that is not XML must each raise
    // feedInvalid; reaching ADD_FAILURE means the parser accepted one.
    for (const QByteArray bad : {QByteArray("<rss><channel><item>"), QByteArray("<html></html>"), QByteArray("{}")}) {
        try {
            parseAppcast(bad);
            ADD_FAILURE() << bad.toStdString();
        } catch (const UpdaterError& error) {
            EXPECT_EQ(error.kind(), UpdaterError::Kind::feedInvalid);
        }
    }
}

// Records calls instead of posting. Each post is kept as identifier|title|body so that one string
// comparison checks all three parts, and withdrawals keep their identifiers in order. onResponse
// comes from the base class, and tests call it directly to stand in for a click reported by the
// notification service.
class FakeNotifier final : public UpdateNotifier {
public:
    void requestAuthorization() override { ++authorizationRequests; }
    void post(const std::string& identifier, const std::string& title, const std::string& body) override
    {
        posted.push_back(identifier + "|" + title + "|" + body);
    }
    void removeDelivered(const std::string& identifier) override { removed.push_back(identifier); }

    int authorizationRequests = 0;
    std::vector<std::string> posted;
    std::vector<std::string> removed;
};

// Answers install prompts from the install flag and declines every restart, so the updated files
// can be inspected without the process being replaced. Each call is logged by version or by
// message.
class ScriptedDriver final : public UpdateUserDriver {
public:
    bool askToInstall(const AppcastItem& item) override
    {
        asked.push_back(item.version);
        return install;
    }
    void showUpToDate() override { ++upToDate; }
    bool askToRestart(const AppcastItem& item) override
    {
        restartOffered.push_back(item.version);
        return false;
    }
    void showError(const std::string& message) override { errors.push_back(message); }

    bool install = true;
    std::vector<std::string> asked;
    std::vector<std::string> restartOffered;
    std::vector<std::string> errors;
    int upToDate = 0;
};

// Replays queued choices in order and answers later once the queue is empty, so a test that queues
// nothing sees the alert dismissed. Every message shown is kept.
class ScriptedRecovery final : public RecoveryPrompt {
public:
    Choice run(const Texts& texts) override
    {
        shown.push_back(texts.message);
        if (choices.empty()) {
            return Choice::later;
        }
        const auto choice = choices.front();
        choices.pop_front();
        return choice;
    }
    std::deque<Choice> choices;
    std::vector<std::string> shown;
};

// A loopback feed offering version 11 to an installation of 10, with the whole controller.
class UpdateFlowTest : public ::testing::Test {
protected:
    // layout's initializer uses directory, which is declared first and so already exists; server
    // and key are only used in the body, after every member is built. The item's length and
    // signature are computed from the served bytes, so the feed describes exactly the archive that
    // is served.
    UpdateFlowTest() : layout(UpdateRelease::install(directory.path() / "prefix", "10"))
    {
        bytes = UpdateRelease::archive(directory.path(), "11");
        server.serve("/hushnote-11.zip", bytes);
        item = AppcastItem{"Hushnote 1.11", "11", "1.11", server.url("/hushnote-11.zip"),
            static_cast<std::int64_t>(bytes.size()), key.sign(bytes)};
        server.serve("/appcast.xml", UpdateRelease::appcast({item}), 200, "application/rss+xml");
        fs::create_directories(directory.path() / "tmp");
    }

    // Builds a new controller, replacing any earlier one. The public key defaults to the test key.
    // The factory copies options and keeps a raw pointer to the FeedUpdater it hands over, so
    // updater is usable only while this controller lives. Tests read updater right after this
    // call.
    void startController(InstallationLayout installTo, std::optional<std::string> publicKey = std::nullopt)
    {
        FeedUpdater::Options options;
        options.settings.feedURL = server.url("/appcast.xml");
        options.settings.publicKey = publicKey.value_or(key.publicKeyBase64());
        options.settings.installedVersion = "10";
        options.layout = installTo;
        options.session.temporaryDirectory = directory.path() / "tmp";
        // An hour keeps the scheduled first check from firing during a test, so only the checks a
        // test starts run.
        options.firstCheckDelay = 3600s;
        controller = std::make_unique<SparkleUpdaterController>(context.get_executor(),
            SparkleUpdaterController::Services{notifier, recovery, workspace,
                [this](const QString& value) { badge = value.toStdString(); }, [this] { ++windowHidden; },
                "file:///usr/share/hushnote/help/updates.html"},
            [this, options](UpdaterDelegate& delegate) {
                auto made = std::make_unique<FeedUpdater>(context.get_executor(), options, delegate, driver);
                updater = made.get();
                return made;
            });
    }

    bool waitForChecks(int count)
    {
        // A check counts as done only once completedChecks reaches the target and no session is
        // still open, so a check that has read the feed but is still installing does not count.
        return spinUntil([&] { return updater->completedChecks() >= count && !updater->sessionInProgress(); });
    }

    // The fixture installs a program with old contents and a successful update replaces them, so
    // this read shows whether an install took place.
    std::string installedProgram() { return testing::readFile(layout.executableDirectory / "hushnote"); }

    testing::TemporaryDirectory directory;
    InstallationLayout layout;
    testing::AssetServer server;
    testing::SigningKey key;
    // The served update archive.
    std::string bytes;
    AppcastItem item;
    QtLoopBackend backend;
    MainLoopContext context{backend};
    FakeNotifier notifier;
    ScriptedDriver driver;
    ScriptedRecovery recovery;
    testing::FakeWorkspace workspace;
    std::string badge;
    int windowHidden = 0;
    FeedUpdater* updater = nullptr;
    std::unique_ptr<SparkleUpdaterController> controller;
};

TEST_F(UpdateFlowTest, ABackgroundCheckAnnouncesWithBadgeAndNotificationOnly)
{
    startController(layout);
    // Starting schedules the first check, which asks for the right to notify.
    EXPECT_EQ(notifier.authorizationRequests, 1);
    // Starting plans the first check at the configured delay.
    EXPECT_EQ(updater->scheduledIn(), std::chrono::milliseconds(3600s));

    updater->checkInBackground();
    ASSERT_TRUE(waitForChecks(1));

    EXPECT_EQ(badge, "1");
    EXPECT_EQ(notifier.posted,
        std::vector<std::string>{"HushnoteUpdateAvailable|Hushnote update available|Version 1.11 is ready to install."});
    EXPECT_TRUE(driver.asked.empty());
    // A background check neither prompts nor installs.
    EXPECT_EQ(installedProgram(), "old hushnote");
    // The next check is planned an hour later.
    EXPECT_EQ(updater->scheduledIn(), std::chrono::milliseconds(3600s));

    // Clicking the notification starts a check the user asked for: the prompt, then the
    // install; seeing the prompt clears the badge and the notification.
    notifier.onResponse("HushnoteUpdateAvailable", "default");
    // The click counts as the second check and the first one the user started.
    ASSERT_TRUE(waitForChecks(2));
    EXPECT_EQ(driver.asked, std::vector<std::string>{"11"});
    EXPECT_EQ(badge, "");
    EXPECT_EQ(notifier.removed, std::vector<std::string>{"HushnoteUpdateAvailable"});
    EXPECT_EQ(notifier.posted.size(), 1u);
    EXPECT_EQ(installedProgram(), "hushnote 11");
    EXPECT_EQ(driver.restartOffered, std::vector<std::string>{"11"});
    // The hide callback passed to the controller ran at least once during the install; the exact
    // count is not pinned.
    EXPECT_GE(windowHidden, 1);
}

TEST_F(UpdateFlowTest, AUserCheckPromptsWithoutBadgeOrNotificationAndOtherResponsesDoNothing)
{
    startController(layout);
    driver.install = false;
    // Neither a dismissed response to the update notification nor a click on another identifier
    // may start a check. One processEvents pass lets anything queued run before the counter is
    // read.
    notifier.onResponse("HushnoteUpdateAvailable", "dismissed");
    notifier.onResponse("SomethingElse", "default");
    QCoreApplication::processEvents();
    EXPECT_EQ(updater->completedChecks(), 0);

    controller->checkForUpdates();
    ASSERT_TRUE(waitForChecks(1));
    EXPECT_EQ(driver.asked, std::vector<std::string>{"11"});
    EXPECT_EQ(badge, "");
    EXPECT_TRUE(notifier.posted.empty());
    EXPECT_EQ(installedProgram(), "old hushnote");

    // Once current, a user check says so.
    server.serve("/appcast.xml", UpdateRelease::appcast({}), 200, "application/rss+xml");
    controller->checkForUpdates();
    ASSERT_TRUE(waitForChecks(2));
    // An empty feed leads to showUpToDate, not to a prompt.
    EXPECT_EQ(driver.upToDate, 1);
}

TEST_F(UpdateFlowTest, TheRecoveryShowsOncePerRunUnlessTheUserTriesAgain)
{
    std::error_code error;
    // The test depends on /sys refusing new entries. Where the probe can be created it is removed
    // and the test is skipped.
    if (fs::create_directory("/sys/hushnote-probe", error)) {
        fs::remove("/sys/hushnote-probe");
        GTEST_SKIP() << "/sys accepts new entries here";
    }
    // Installing into /sys fails, so every check that reaches the install step ends in an
    // installation error; resourceDirectory stays the fixture's.
    startController(InstallationLayout{"/sys", layout.resourceDirectory});
    using Choice = RecoveryPrompt::Choice;
    // "Try Again" checks once more at once; that fails too and shows the alert again.
    recovery.choices = {Choice::tryAgain, Choice::later};
    controller->checkForUpdates();
    // Two checks: the one requested and the one that the tryAgain choice starts.
    ASSERT_TRUE(waitForChecks(2));
    EXPECT_EQ(recovery.shown.size(), 2u);
    EXPECT_TRUE(controller->didShowAppManagementRecovery());

    // After "Later" the rest of the run stays quiet, and the installation error is not also
    // shown as a plain error.
    controller->checkForUpdates();
    ASSERT_TRUE(waitForChecks(3));
    EXPECT_EQ(recovery.shown.size(), 2u);
    EXPECT_TRUE(driver.errors.empty());
    EXPECT_EQ(installedProgram(), "old hushnote");
    EXPECT_EQ(recovery.shown[0], "Hushnote needs permission to update itself");
    // Only openInstructions opens the help page, and neither queued choice was that one.
    EXPECT_TRUE(workspace.opened.empty());
}

TEST_F(UpdateFlowTest, AnUntrustedUpdateFromTheFeedIsReportedAndInstallsNothing)
{
    struct Case {
        const char* name;
        std::string signature;
        std::string publicKey;
    };
    const testing::SigningKey otherKey;
    // First case: a valid signature from otherKey. Second case: the real signature, checked
    // against a malformed feed key.
    const Case cases[] = {
        {"signed by another key", otherKey.sign(bytes), key.publicKeyBase64()},
        {"the feed key of Info.json is malformed", item.edSignature, "bm90IGEga2V5"},
    };
    int checks = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AppcastItem published = item;
        published.edSignature = c.signature;
        server.serve("/appcast.xml", UpdateRelease::appcast({published}), 200, "application/rss+xml");
        driver.errors.clear();
        // Each case starts a new controller, so waitForChecks(1) counts from the new updater while
        // driver.asked keeps growing across cases; checks follows that growth.
        startController(layout, c.publicKey);
        controller->checkForUpdates();
        ASSERT_TRUE(waitForChecks(1));
        // The user is prompted in each case before the untrusted archive is refused.
        EXPECT_EQ(driver.asked, std::vector<std::string>(++checks, "11")) << "the user agreed to install";
        EXPECT_EQ(driver.errors, std::vector<std::string>{"Update failed: The update is not signed by Hushnote"});
        EXPECT_TRUE(recovery.shown.empty());
        EXPECT_EQ(installedProgram(), "old hushnote");
        EXPECT_TRUE(driver.restartOffered.empty());
    }
}

// An error of another domain that happens to carry the installation code.
class ForeignError final : public Error {
public:
    std::string description() const override { return "foreign"; }
    std::string typeName() const override { return "Elsewhere.Error"; }
    // Borrows the first installation code, so only the error's type, not its code, sets it apart
    // from an updater installation error.
    int code() const override { return *UpdaterError::installationErrorCodes().begin(); }
};

TEST_F(UpdateFlowTest, OnlyInstallationErrorsOfTheUpdaterLeadToTheRecoveryAndItsLinkOpens)
{
    startController(layout);
    // Neither a foreign error with a matching code nor a non-installation updater error leads to
    // the recovery alert.
    controller->updaterDidAbort(std::make_exception_ptr(ForeignError{}));
    controller->updaterDidAbort(std::make_exception_ptr(UpdaterError(UpdaterError::Kind::signatureInvalid)));
    EXPECT_TRUE(recovery.shown.empty());

    recovery.choices = {RecoveryPrompt::Choice::openInstructions};
    controller->updaterDidAbort(std::make_exception_ptr(UpdaterError(UpdaterError::Kind::installationNotWritable)));
    // The repeated failure does not show the alert again in this run. The one openInstructions
    // choice opened the help page once through the workspace.
    controller->updaterDidAbort(std::make_exception_ptr(UpdaterError(UpdaterError::Kind::installationNotWritable)));
    EXPECT_EQ(recovery.shown.size(), 1u);
    EXPECT_EQ(workspace.opened, std::vector<std::string>{"file:///usr/share/hushnote/help/updates.html"});
    const auto& texts = SparkleUpdaterController::recoveryTexts();
    EXPECT_EQ(texts.buttons[1], "Try Again");
    EXPECT_EQ(texts.buttons[2], "Later");
}

TEST_F(UpdateFlowTest, AFeedThatCannotBeReadFailsQuietlyInTheBackgroundAndVisiblyOnRequest)
{
    // A success status with a body that is not a feed, so the failure comes from parsing rather
    // than from HTTP.
    server.serve("/appcast.xml", "<html>maintenance</html>", 200, "text/html");
    startController(layout);
    updater->checkInBackground();
    ASSERT_TRUE(waitForChecks(1));
    // The background check swallows the error, while the check that follows at the user's request
    // reports it through showError.
    EXPECT_TRUE(driver.errors.empty());
    EXPECT_TRUE(notifier.posted.empty());
    controller->checkForUpdates();
    ASSERT_TRUE(waitForChecks(2));
    EXPECT_EQ(driver.errors, std::vector<std::string>{"Update failed: The update feed could not be read"});
}

// A private session bus with python3-dbusmock's notification daemon on it.
class NotificationBus {
public:
    // Starts a private dbus-daemon, reads the bus address it prints as its first line, and starts
    // the mock daemon with both bus addresses pointed at that bus. It then opens a named Qt
    // connection to it, so the test never touches the user's session bus.
    NotificationBus()
    {
        bus_ = std::make_unique<testing::TestProcess>(testing::TestProcess::Options{
            {"dbus-daemon", "--session", "--nofork", "--print-address=1"}, {}, {}, true, false});
        const auto address = bus_->readLine(10s);
        if (!address) {
            throw std::runtime_error("dbus-daemon did not start");
        }
        address_ = *address;
        mock_ = std::make_unique<testing::TestProcess>(testing::TestProcess::Options{
            {"/usr/bin/python3", "-m", "dbusmock", "--template", "notification_daemon"},
            {{"DBUS_SESSION_BUS_ADDRESS", address_}, {"DBUS_SYSTEM_BUS_ADDRESS", address_}}, {}, true, true});
        connection_ = std::make_unique<QDBusConnection>(QDBusConnection::connectToBus(QString::fromStdString(address_), "notifications-test"));
    }
    // The connection is dropped before disconnectFromBus releases the named connection. The
    // members are then destroyed in reverse order, the mock process before the bus process.
    ~NotificationBus()
    {
        connection_.reset();
        QDBusConnection::disconnectFromBus("notifications-test");
    }

    QDBusConnection& connection() { return *connection_; }

    // The mock registers its service name some time after it starts, and polling for the name
    // keeps the test from posting before it is there.
    bool serviceUp()
    {
        return spinUntil([&] {
            return connection_->interface()->isServiceRegistered("org.freedesktop.Notifications").value();
        });
    }

    // The method names the mock has received, in order.
    std::vector<std::string> calls()
    {
        auto message = QDBusMessage::createMethodCall("org.freedesktop.Notifications", "/org/freedesktop/Notifications",
            "org.freedesktop.DBus.Mock", "GetCalls");
        const QDBusMessage reply = connection_->call(message);
        std::vector<std::string> names;
        if (reply.type() != QDBusMessage::ReplyMessage) {
            return names;
        }
        const QDBusArgument argument = reply.arguments().at(0).value<QDBusArgument>();
        argument.beginArray();
        while (!argument.atEnd()) {
            quint64 time = 0;
            QString method;
            argument.beginStructure();
            argument >> time >> method;
            QVariant rest;
            while (!argument.atEnd()) {
                argument >> rest;
            }
            argument.endStructure();
            names.push_back(method.toStdString());
        }
        argument.endArray();
        return names;
    }

    // Has the mock emit ActionInvoked with signature us, as if the user chose action on
    // notification id.
    void emitActionInvoked(uint id, const QString& action)
    {
        auto message = QDBusMessage::createMethodCall("org.freedesktop.Notifications", "/org/freedesktop/Notifications",
            "org.freedesktop.DBus.Mock", "EmitSignal");
        message << QString("org.freedesktop.Notifications") << QString("ActionInvoked") << QString("us")
                << QVariantList{QVariant::fromValue(id), action};
        connection_->call(message);
    }

private:
    std::unique_ptr<testing::TestProcess> bus_;
    std::unique_ptr<testing::TestProcess> mock_;
    std::string address_;
    std::unique_ptr<QDBusConnection> connection_;
};

TEST(DBusNotifications, PostsWithdrawsAndReportsClicksThroughTheNotificationService)
{
    NotificationBus bus;
    ASSERT_TRUE(bus.serviceUp());
    DBusNotifications notifications(bus.connection());
    std::vector<std::string> responses;
    notifications.onResponse = [&](const std::string& identifier, const std::string& action) {
        responses.push_back(identifier + " " + action);
    };

    notifications.post("HushnoteUpdateAvailable", "Hushnote update available", "Version 1.11 is ready to install.");
    // Waits until the post is acknowledged and counted before asking the mock for its calls.
    ASSERT_TRUE(spinUntil([&] { return notifications.shownCount() == 1; }));
    EXPECT_EQ(bus.calls(), std::vector<std::string>{"Notify"});

    // The notification daemon template numbers notifications from 1.
    bus.emitActionInvoked(1, "default");
    ASSERT_TRUE(spinUntil([&] { return responses.size() == 1; }));
    EXPECT_EQ(responses[0], "HushnoteUpdateAvailable default");
    // An unknown id is ignored; the final size check confirms that only one response arrived.
    bus.emitActionInvoked(99, "default");

    notifications.removeDelivered("HushnoteUpdateAvailable");
    ASSERT_TRUE(spinUntil([&] { return bus.calls().size() == 2; }));
    EXPECT_EQ(bus.calls(), (std::vector<std::string>{"Notify", "CloseNotification"}));
    // Withdrawing sends CloseNotification and brings the shown count back to zero.
    EXPECT_EQ(notifications.shownCount(), 0);
    EXPECT_EQ(responses.size(), 1u);
}

} // namespace
} // namespace hushnote::ui
