/*
 * Drives the portal shortcut source, the remote-desktop keystroke sender and the notification
 * poster against FakeDesktopPortal and FakeNotificationServer on the session bus. Replies and
 * signals arrive asynchronously, so each test starts a component and then spins the Qt event loop
 * with spinUntil until the callbacks or recorded calls it expects have come in. KeyRecorder
 * flattens the key source's callbacks into one list of strings, so a whole sequence of edges,
 * bindings and losses is checked in a single comparison.
 */
#include "HushnoteApp/TextInserterError.h"
#include "HushnoteApp/UI/DBusNotifications.h"
#include "HushnoteApp/UI/GlobalShortcutsKeySource.h"
#include "HushnoteApp/UI/RemoteDesktopKeystrokeSender.h"
#include "Foundation/Error.h"
#include "tests/HushnoteApp/UI/FakeDesktopPortal.h"
#include "tests/HushnoteApp/UI/FakeNotificationServer.h"
#include "tests/HushnoteApp/UI/QtTestSupport.h"

#include <gtest/gtest.h>

#include <linux/input-event-codes.h>

namespace hushnote {
namespace {

using namespace std::chrono_literals;

// Everything a key source reports, in order.
struct KeyRecorder {
    // Builds the five callbacks in the order KeyReports takes them: a key edge, another key, a
    // toggle, a binding with its detail and a loss with its error. Each one captures this, so the
    // recorder has to outlive any source started with these reports.
    KeyReports reports()
    {
        return KeyReports{[this](bool down) { events.push_back(down ? "down" : "up"); },
            [this] { events.push_back("other"); }, [this] { events.push_back("toggled"); },
            [this](const std::string& detail) { events.push_back("bound: " + detail); },
            [this](std::exception_ptr error) {
                // The loss arrives as an exception_ptr, and rethrowing it is how its Error
                // description gets into the entry.
                try {
                    std::rethrow_exception(error);
                } catch (const Error& e) {
                    events.push_back("lost: " + e.description());
                }
            }};
    }
    // True once at least `count` entries exist, and false if spinUntil gives up first. More
    // entries than asked for still pass, so callers follow with an exact comparison of `events`.
    bool waitFor(std::size_t count)
    {
        return testing::spinUntil([&] { return events.size() >= count; });
    }
    std::vector<std::string> events;
};

// Binds, filters activations by shortcut id, and closes its session on stop().
TEST(GlobalShortcutsKeySource, BindsTheDictateShortcutAndTurnsItsActivationsIntoKeyEdges)
{
    testing::FakeDesktopPortal portal;
    // The trigger goes to the portal in the portal's own spelling, CTRL+ALT+D. What comes back and
    // is shown is the portal's trigger_description.
    ui::GlobalShortcutsKeySource source(QDBusConnection::sessionBus(), QStringLiteral("CTRL+ALT+D"));
    KeyRecorder recorder;
    source.start(recorder.reports());
    // The binding is reported before any key, and at this point it is the only entry.
    ASSERT_TRUE(recorder.waitFor(1));
    EXPECT_EQ(recorder.events, std::vector<std::string>{"bound: Hold Ctrl+Alt+D"});
    // The requested trigger reaches BindShortcuts unchanged, as preferred_trigger.
    EXPECT_EQ(portal.preferredTriggers(), QStringList{QStringLiteral("CTRL+ALT+D")});
    EXPECT_TRUE(source.isBound());
    // trigger() holds the desktop's description (the portal's default answer, Ctrl+Alt+D), not the
    // string passed in. The bound entry puts "Hold " in front of that same description.
    EXPECT_EQ(source.trigger(), QStringLiteral("Ctrl+Alt+D"));

    // Another application's shortcut is not ours; signals arrive in order, so it would show first.
    portal.activate(true, QStringLiteral("screenshot"));
    // A press and a release of the bound "dictate" id. The foreign activation was sent first, so
    // reaching exactly three entries shows it was dropped.
    portal.activate(true);
    portal.activate(false);
    ASSERT_TRUE(recorder.waitFor(3));
    EXPECT_EQ(recorder.events, (std::vector<std::string>{"bound: Hold Ctrl+Alt+D", "down", "up"}));

    // Read before stop() so the test can look for this path among the sessions the client closed.
    const auto session = portal.shortcutsSession();
    source.stop();
    // stop() ends the session with Session.Close, which the portal records under the session's
    // object path.
    EXPECT_TRUE(testing::spinUntil([&] { return portal.closedSessions().contains(session); }));
}

// Each case ends in exactly one "lost" entry, and the source never reports itself bound.
TEST(GlobalShortcutsKeySource, ARefusalOrAMissingPortalIsReportedAsLost)
{
    struct Case {
        const char* name;
        bool portalPresent;
        testing::FakeDesktopPortal::Answers answers;
        std::string expected;
    };
    // `cancelled` answers BindShortcuts with response 1. `unticked` answers 0 but grants an empty
    // list, which the source reports the same way as a refusal.
    testing::FakeDesktopPortal::Answers cancelled, unticked;
    cancelled.bindResponse = 1;
    unticked.bindNothing = true;
    const Case cases[] = {
        {"the user cancels the dialog", true, cancelled, "lost: The desktop did not bind the dictation shortcut"},
        {"the user unticks the shortcut", true, unticked, "lost: The desktop did not bind the dictation shortcut"},
        {"no portal on the bus", false, {}, "lost: The desktop offers no global shortcuts portal"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // With no portal object, the portal name is absent from the bus. The unique_ptr also drops
        // each case's portal, and with it the bus name, before the next case starts.
        std::unique_ptr<testing::FakeDesktopPortal> portal;
        if (c.portalPresent) {
            portal = std::make_unique<testing::FakeDesktopPortal>(c.answers);
        }
        ui::GlobalShortcutsKeySource source(QDBusConnection::sessionBus(), QStringLiteral("CTRL+ALT+D"));
        KeyRecorder recorder;
        source.start(recorder.reports());
        ASSERT_TRUE(recorder.waitFor(1));
        EXPECT_EQ(recorder.events, std::vector<std::string>{c.expected});
        EXPECT_FALSE(source.isBound());
    }
}

TEST(GlobalShortcutsKeySource, APortalThatLeavesTheBusReleasesTheHeldKey)
{
    testing::FakeDesktopPortal portal;
    ui::GlobalShortcutsKeySource source(QDBusConnection::sessionBus(), QStringLiteral("CTRL+ALT+D"));
    KeyRecorder recorder;
    source.start(recorder.reports());
    ASSERT_TRUE(recorder.waitFor(1));
    // The key is held, with one "down" recorded, when the portal drops its name.
    portal.activate(true);
    ASSERT_TRUE(recorder.waitFor(2));
    portal.disappear();
    // Four entries are expected: the source emits "up" for the held key before "lost", so nothing
    // downstream is left in the pressed state.
    ASSERT_TRUE(recorder.waitFor(4));
    EXPECT_EQ(recorder.events, (std::vector<std::string>{"bound: Hold Ctrl+Alt+D", "down", "up",
                                   "lost: The desktop offers no global shortcuts portal"}));
}

// Asks the sender to prepare and spins until its callback answers. A missing answer is recorded as
// a test failure and returned as false, so the caller's own check fails too.
bool prepared(ui::RemoteDesktopKeystrokeSender& sender)
{
    std::optional<bool> answer;
    sender.prepare([&](bool ready) { answer = ready; });
    EXPECT_TRUE(testing::spinUntil([&] { return answer.has_value(); }));
    return answer.value_or(false);
}

// Kernel evdev key codes, each paired with a state of 1 for press and 0 for release: Ctrl down, V
// down, V up, Ctrl up. The portal receives keyboard positions, not characters.
const std::vector<std::pair<int, unsigned>> kCtrlV{{KEY_LEFTCTRL, 1}, {KEY_V, 1}, {KEY_V, 0}, {KEY_LEFTCTRL, 0}};

TEST(RemoteDesktopKeystrokeSender, OneConsentServesEveryLaterPasteWithCtrlVByPosition)
{
    testing::FakeDesktopPortal portal;
    ui::RemoteDesktopKeystrokeSender sender(QDBusConnection::sessionBus());
    // Nothing can be delivered before a prepare has succeeded.
    EXPECT_FALSE(sender.canDeliver());
    ASSERT_TRUE(prepared(sender));
    EXPECT_TRUE(sender.canDeliver());
    sender.sendPaste();
    ASSERT_TRUE(testing::spinUntil([&] { return portal.keycodes().size() == 4; }));
    EXPECT_EQ(portal.keycodes(), kCtrlV);

    // The second prepare answers true from the kept session, and the counts below show that no new
    // Start was sent.
    EXPECT_TRUE(prepared(sender));
    sender.sendPaste();
    // Eight codes: the second paste appended another Ctrl+V after the first four.
    ASSERT_TRUE(testing::spinUntil([&] { return portal.keycodes().size() == 8; }));
    EXPECT_EQ(portal.remoteDesktopStarts(), 1) << "the session is kept: one dialog";
    // One SelectDevices call was made, asking for type 1 alone, the keyboard bit of the portal's
    // device mask.
    EXPECT_EQ(portal.requestedDeviceTypes(), std::vector<unsigned>{1}) << "the keyboard, and nothing else";
}

TEST(RemoteDesktopKeystrokeSender, ARefusedConsentDeliversNothing)
{
    struct Case {
        const char* name;
        unsigned response;
        unsigned devices;
        std::string explained;
    };
    // Response 1 is the user's cancel. A grant of 2 answers Start with success, but with a device
    // mask that lacks the keyboard bit 1.
    const Case cases[] = {
        {"the user cancels", 1, 1, "declined"},
        {"the desktop grants no keyboard", 0, 2, "keyboard control was not granted"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::FakeDesktopPortal::Answers answers;
        answers.startResponse = c.response;
        answers.grantedDevices = c.devices;
        testing::FakeDesktopPortal portal(answers);
        ui::RemoteDesktopKeystrokeSender sender(QDBusConnection::sessionBus());
        EXPECT_FALSE(prepared(sender));
        EXPECT_FALSE(sender.canDeliver());
        // explanation() must contain the case's phrase, and the full text is printed when it does
        // not.
        EXPECT_NE(sender.explanation().find(c.explained), std::string::npos) << sender.explanation();
        // After a refusal, sendPaste throws TextInserterError instead of sending keys.
        EXPECT_THROW(sender.sendPaste(), TextInserterError);
        // The session created before Start is closed by the client once consent is refused.
        EXPECT_TRUE(testing::spinUntil([&] { return portal.closedSessions().contains(portal.remoteDesktopSession()); }))
            << "the half-made session is closed";
    }
}

TEST(RemoteDesktopKeystrokeSender, AnEndedSessionOrAVanishedPortalStopsDelivery)
{
    // Delivery can end in two ways: the desktop emits Session.Closed on the session path, or the
    // portal's name leaves the bus.
    for (const bool vanish : {false, true}) {
        SCOPED_TRACE(vanish ? "the portal leaves the bus" : "the desktop closes the session");
        testing::FakeDesktopPortal portal;
        ui::RemoteDesktopKeystrokeSender sender(QDBusConnection::sessionBus());
        int changes = 0;
        // The observer fires when deliverability changes; exactly one change is expected, from
        // able to unable.
        sender.observeDelivery([&] { ++changes; });
        ASSERT_TRUE(prepared(sender));
        if (vanish) {
            portal.disappear();
        } else {
            portal.closeSession(portal.remoteDesktopSession());
        }
        ASSERT_TRUE(testing::spinUntil([&] { return changes == 1; }));
        EXPECT_FALSE(sender.canDeliver());
        EXPECT_THROW(sender.sendPaste(), TextInserterError);
        // No keycode reaches the portal once delivery has stopped.
        EXPECT_TRUE(portal.keycodes().empty());
    }
}

TEST(DBusNotifications, PostsToTheNotificationServerAndReportsWhenThereIsNone)
{
    {
        // The server lives only in this block. Once the block ends, the same kind of post has no
        // service to reach.
        testing::FakeNotificationServer server;
        ui::DBusNotifications notifications(QDBusConnection::sessionBus());
        std::vector<std::string> failures;
        notifications.onFailure = [&](const std::string& error) { failures.push_back(error); };
        notifications.post("Press Ctrl+V to paste your dictation", "Nothing can type for Hushnote here");
        ASSERT_TRUE(testing::spinUntil([&] { return server.notifications().size() == 1; }));
        // Each call is one line of the server's log, where string arguments appear in double
        // quotes. The second search finds the application name sent with the notification.
        const auto call = server.notifications().front();
        EXPECT_NE(call.find("\"Press Ctrl+V to paste your dictation\""), std::string::npos) << call;
        EXPECT_NE(call.find("\"Hushnote\""), std::string::npos) << call;
        EXPECT_TRUE(failures.empty());
    }
    // No notification server is running now, so the post fails and onFailure receives the D-Bus
    // error name.
    ui::DBusNotifications notifications(QDBusConnection::sessionBus());
    std::vector<std::string> failures;
    notifications.onFailure = [&](const std::string& error) { failures.push_back(error); };
    // The empty body is not what fails here; the missing service is.
    notifications.post("Press Ctrl+V to paste your dictation", "");
    ASSERT_TRUE(testing::spinUntil([&] { return !failures.empty(); }));
    EXPECT_EQ(failures.front(), "org.freedesktop.DBus.Error.ServiceUnknown");
}

} // namespace
} // namespace hushnote
