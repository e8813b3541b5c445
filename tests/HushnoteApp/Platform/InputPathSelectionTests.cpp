/*
 * Tests how input and output paths are chosen, using test doubles in place of real desktop
 * facilities. KeySourceChain tries key-source candidates in order. It never creates unavailable
 * ones and reports those whose start throws. It waits for a source that binds later and leaves it
 * when it is lost. When nothing works it falls back to its named fallback. KeystrokeSenderChain
 * does the same for paste senders, ending at clipboard-only. It keeps a granted sender, moves on
 * when delivery stops, and asks the first candidate again on an explicit prepare(). The last test
 * shows DesktopPermissions waiting on the sender chain's answer.
 */
#include "HushnoteApp/Platform/DesktopPermissions.h"
#include "HushnoteApp/Platform/InputPathSelection.h"
#include "HushnoteApp/Platform/KeySourceError.h"
#include "HushnoteApp/TextInserterError.h"
#include "tests/Support/LoopWait.h"
#include "tests/Support/TemporaryDirectory.h"

#include <asio/io_context.hpp>
#include <gtest/gtest.h>

namespace hushnote {
namespace {

// A key source whose facility the test plays: it may refuse to start, or bind later.
class ScriptedKeySource final : public KeySource {
public:
    // The script outlives the source so the test can read counts afterwards. `reports` points at
    // the source's stored KeyReports while it is started and is null otherwise, which lets the
    // test fire its callbacks.
    struct Script {
        bool throwsOnStart = false;
        bool bindsLater = false;
        KeyReports* reports = nullptr;
        int starts = 0;
        int stops = 0;
    };
    explicit ScriptedKeySource(Script& script) : script_(script) {}
    bool bindsLater() const override { return script_.bindsLater; }
    // The throw comes before the reports are stored, so a refused start leaves script.reports
    // null.
    void start(KeyReports reports) override
    {
        ++script_.starts;
        if (script_.throwsOnStart) {
            throw KeySourceError(KeySourceError::Kind::inputDevicesUnreadable);
        }
        reports_ = std::move(reports);
        script_.reports = &reports_;
    }
    void stop() override
    {
        ++script_.stops;
        script_.reports = nullptr;
    }

private:
    Script& script_;
    KeyReports reports_;
};

struct ChainHarness {
    // Availability is fixed when the candidate is built. The factory captures the script by
    // reference, so the script must outlive the chain.
    KeySourceCandidate candidate(const std::string& name, ScriptedKeySource::Script& script, bool available = true)
    {
        return KeySourceCandidate{name, [available] { return available; },
            [&script] { return std::make_unique<ScriptedKeySource>(script); }, "Hold Right Ctrl"};
    }

    // The monitor takes ownership of the chain, and the raw pointer is kept only to attach
    // callbacks. These are set before monitor.start(). The first test sees the choice right after
    // install() without running the loop, so the initial choice happens inside start().
    void install(std::vector<KeySourceCandidate> candidates)
    {
        auto owned = std::make_unique<KeySourceChain>(loop.get_executor(), std::move(candidates), "toggle command",
            "Run the toggle command");
        chain = owned.get();
        chain->onChosen = [this](const std::string& name, const std::string& detail) {
            chosen.push_back(name + ": " + detail);
        };
        // Only candidate names are kept. The exception carried with a failure is ignored.
        chain->onCandidateFailed = [this](const std::string& name, std::exception_ptr) { failed.push_back(name); };
        monitor.addSource(std::move(owned));
        monitor.onEdge = [this](FunctionKeyEdge edge) { edges.push_back(edge); };
        monitor.start();
    }

    asio::io_context loop;
    FunctionKeyMonitor monitor;
    KeySourceChain* chain = nullptr;
    std::vector<std::string> chosen;
    std::vector<std::string> failed;
    std::vector<FunctionKeyEdge> edges;
};

TEST(KeySourceChain, TakesTheFirstAvailableSourceThatStarts)
{
    ScriptedKeySource::Script x11, portal, evdev;
    portal.throwsOnStart = true;
    ChainHarness h;
    h.install({h.candidate("XInput2", x11, false), h.candidate("GlobalShortcuts portal", portal),
        h.candidate("evdev", evdev)});
    // The portal throws on start and appears in `failed`. evdev then starts and is reported with
    // its candidate's detail.
    EXPECT_EQ(x11.starts, 0) << "an unavailable source is not even created";
    EXPECT_EQ(portal.starts, 1);
    EXPECT_EQ(h.failed, std::vector<std::string>{"GlobalShortcuts portal"});
    EXPECT_EQ(h.chosen, std::vector<std::string>{"evdev: Hold Right Ctrl"});
    ASSERT_NE(evdev.reports, nullptr);
    // Reports from the chosen source reach the monitor as press and release edges.
    evdev.reports->dictationKey(true);
    evdev.reports->dictationKey(false);
    EXPECT_EQ(h.edges, (std::vector<FunctionKeyEdge>{FunctionKeyEdge::pressed, FunctionKeyEdge::released}));
}

TEST(KeySourceChain, ASourceThatBindsLaterIsChosenWhenBoundAndLeftWhenLost)
{
    ScriptedKeySource::Script portal, evdev;
    portal.bindsLater = true;
    ChainHarness h;
    h.install({h.candidate("GlobalShortcuts portal", portal), h.candidate("evdev", evdev, false)});
    // A binding source is started at once, but it is chosen only when it calls bound() with its
    // own detail.
    EXPECT_TRUE(h.chosen.empty()) << "nothing is chosen while the desktop has not answered";
    ASSERT_NE(portal.reports, nullptr);
    auto* reports = portal.reports;
    reports->bound("Hold Ctrl+Alt+D");
    EXPECT_EQ(h.chosen, std::vector<std::string>{"GlobalShortcuts portal: Hold Ctrl+Alt+D"});
    reports->dictationKey(true);

    // The desktop goes away: the hold ends, and with evdev unavailable the fallback is chosen.
    reports->dictationKey(false);
    reports->lost(std::make_exception_ptr(KeySourceError(KeySourceError::Kind::portalUnavailable)));
    // lost() alone does not switch paths. The chain moves on only when the loop runs, so the
    // source is not replaced from inside its own callback.
    EXPECT_EQ(h.chosen.size(), 1u) << "the fallback comes from the loop, not from inside the source";
    h.loop.run();
    EXPECT_EQ(h.failed, std::vector<std::string>{"GlobalShortcuts portal"});
    // evdev is unavailable, so the fallback is chosen and the lost portal is listed as failed.
    EXPECT_EQ(h.chosen.back(), "toggle command: Run the toggle command");
    EXPECT_EQ(portal.stops, 1) << "stopped once it was lost";
    EXPECT_EQ(h.edges, (std::vector<FunctionKeyEdge>{FunctionKeyEdge::pressed, FunctionKeyEdge::released}));
}

// A keystroke sender whose desktop the test plays.
class ScriptedSender final : public KeystrokeSender {
public:
    // The script outlives the sender, so the test can read counts and answer later.
    struct Script {
        // Answer prepare() at once with this; nullopt: hold the answer until the test gives it.
        std::optional<bool> answer = true;
        std::function<void(bool)> pendingAnswer;
        std::function<void()> changed;
        bool delivering = false;
        int prepares = 0;
        int pastes = 0;
    };
    explicit ScriptedSender(Script& script) : script_(script) {}
    bool canDeliver() override { return script_.delivering; }
    void sendPaste() override { ++script_.pastes; }
    std::string explanation() override { return "scripted"; }
    // The answer sets `delivering` before calling done, so canDeliver() already agrees with the
    // answer inside the callback.
    void prepare(std::function<void(bool)> done) override
    {
        ++script_.prepares;
        auto answer = [this, done](bool ready) {
            script_.delivering = ready;
            done(ready);
        };
        if (script_.answer) {
            answer(*script_.answer);
        } else {
            script_.pendingAnswer = answer;
        }
    }
    // The callback is stored so the test can announce a delivery change itself.
    void observeDelivery(std::function<void()> changed) override { script_.changed = std::move(changed); }

private:
    Script& script_;
};

struct SenderHarness {
    KeystrokeSenderCandidate candidate(const std::string& name, ScriptedSender::Script& script, bool available = true)
    {
        return KeystrokeSenderCandidate{
            name, [available] { return available; }, [&script] { return std::make_unique<ScriptedSender>(script); }};
    }
    void make(std::vector<KeystrokeSenderCandidate> candidates)
    {
        // "only the clipboard" is the fallback's explanation. The fallback is chosen under the
        // name "clipboard only".
        chain = std::make_unique<KeystrokeSenderChain>(loop.get_executor(), std::move(candidates), "only the clipboard");
        chain->onChosen = [this](const std::string& name) { chosen.push_back(name); };
    }

    asio::io_context loop;
    std::unique_ptr<KeystrokeSenderChain> chain;
    std::vector<std::string> chosen;
};

TEST(KeystrokeSenderChain, FallsPastRefusalsToTheClipboardAndNeverClaimsDelivery)
{
    ScriptedSender::Script xtest, portal, uinput;
    portal.answer = false;
    SenderHarness h;
    // Only the portal is available. It refuses, so the chain ends on the clipboard and reports
    // false to start's callback.
    h.make({h.candidate("XTest", xtest, false), h.candidate("RemoteDesktop portal", portal),
        h.candidate("uinput", uinput, false)});
    std::optional<bool> ready;
    h.chain->start([&](bool answer) { ready = answer; });
    // The choice happens on the loop, so before run() nothing delivers.
    EXPECT_FALSE(h.chain->canDeliver()) << "still choosing";
    h.loop.run();
    EXPECT_EQ(ready, false);
    EXPECT_EQ(h.chosen, std::vector<std::string>{"clipboard only"});
    EXPECT_FALSE(h.chain->canDeliver());
    EXPECT_EQ(h.chain->explanation(), "only the clipboard");
    // With no sender, a paste request throws TextInserterError instead of claiming delivery.
    EXPECT_THROW(h.chain->sendPaste(), TextInserterError);
    EXPECT_EQ(xtest.prepares + uinput.prepares, 0);
}

TEST(KeystrokeSenderChain, KeepsAGrantedSessionAndAsksAgainOnlyWhenTheUserRequests)
{
    ScriptedSender::Script portal, uinput;
    portal.answer = std::nullopt;
    SenderHarness h;
    h.make({h.candidate("RemoteDesktop portal", portal), h.candidate("uinput", uinput)});
    int deliveryChanges = 0;
    h.chain->observeDelivery([&] { ++deliveryChanges; });
    h.chain->start();
    // The answer is held, as if a consent dialog were waiting on the user.
    ASSERT_TRUE(portal.pendingAnswer) << "the consent dialog is up";
    // Answering picks the portal at once, without a loop run.
    portal.pendingAnswer(true);
    EXPECT_EQ(h.chosen, std::vector<std::string>{"RemoteDesktop portal"});
    EXPECT_TRUE(h.chain->canDeliver());
    h.chain->sendPaste();
    h.chain->sendPaste();
    EXPECT_EQ(portal.pastes, 2);

    // Asking again while granted asks nobody.
    bool answered = false;
    // While the portal delivers, prepare() answers true right away without calling the sender's
    // prepare() again.
    h.chain->prepare([&](bool ready) { answered = ready; });
    EXPECT_TRUE(answered);
    EXPECT_EQ(portal.prepares, 1);

    // The desktop ends the session: the next sender takes over without a new dialog.
    portal.delivering = false;
    // The portal reports it no longer delivers. On the loop the chain moves to uinput, whose
    // default answer is true, with no new prepare() on the portal.
    portal.changed();
    h.loop.run();
    EXPECT_EQ(h.chosen.back(), "uinput");
    EXPECT_TRUE(h.chain->canDeliver());
    EXPECT_EQ(portal.prepares, 1);
    // The chain forwards delivery changes to its own observer, which must fire at least twice
    // across the grant and the takeover.
    EXPECT_GE(deliveryChanges, 2);

    // The user asks for the permission: the first candidate is asked anew.
    portal.answer = true;
    // With uinput no longer delivering, prepare() starts again from the first candidate, so the
    // portal is asked a second time.
    uinput.delivering = false;
    bool granted = false;
    h.chain->prepare([&](bool ready) { granted = ready; });
    h.loop.run();
    EXPECT_TRUE(granted);
    EXPECT_EQ(portal.prepares, 2);
    EXPECT_EQ(h.chosen.back(), "RemoteDesktop portal");
}

TEST(DesktopPermissions, TheAccessibilityRequestWaitsForTheSendersAnswer)
{
    ScriptedSender::Script portal;
    portal.answer = std::nullopt;
    SenderHarness h;
    h.make({h.candidate("RemoteDesktop portal", portal)});
    // A microphone that never opens. DesktopPermissions needs one, but this test does not record.
    struct NoMicrophone final : AudioCaptureSource {
        std::unique_ptr<AudioCaptureStream> open() override { return nullptr; }
    } microphone;
    testing::TemporaryDirectory home;
    LaunchAtLoginController login(home.path() / "autostart", "/usr/bin/hushnote");
    // Accessibility is judged through the sender chain: untrusted until a sender can deliver.
    DesktopPermissions permissions(h.loop.get_executor(), *h.chain, microphone, login);
    EXPECT_FALSE(permissions.isAccessibilityTrusted());

    bool completed = false;
    asio::co_spawn(h.loop, permissions.requestAccessibility(), [&](std::exception_ptr) { completed = true; });
    h.loop.run_for(std::chrono::milliseconds(5));
    // run_for may leave the loop stopped once it runs out of work. restart() lets runLoopUntil run
    // it again.
    h.loop.restart();
    EXPECT_FALSE(completed) << "the dialog has not been answered";
    ASSERT_TRUE(portal.pendingAnswer);
    // Only the sender's answer lets the coroutine finish, and it then reports trust.
    portal.pendingAnswer(true);
    ASSERT_TRUE(testing::runLoopUntil(h.loop, [&] { return completed; }));
    EXPECT_TRUE(permissions.isAccessibilityTrusted());
}

} // namespace
} // namespace hushnote
