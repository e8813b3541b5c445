/*
 * Drives FunctionKeyMonitor with scripted key sources to check how it merges reports from several
 * sources into one stream of pressed and released edges. Each ScriptedKeySource keeps the
 * KeyReports callbacks the monitor hands it in start and forwards the test's key, other and toggle
 * calls through them, while a counter owned by the test shows whether it is running. The harness
 * adds two sources, sets onEdge to collect edges and starts the monitor, so each test only feeds
 * reports and reads the edges or the monitor's hold state.
 */
#include "HushnoteApp/FunctionKeyMonitor.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace hushnote {
namespace {

// Counts how often it runs, and lets the test report through it.
class ScriptedKeySource final : public KeySource {
public:
    // The counter belongs to the caller and must outlive the source; failing makes start throw.
    explicit ScriptedKeySource(int& running, bool failing = false) : running_(running), failing_(failing) {}
    ~ScriptedKeySource() override { stop(); }

    // Stopping first keeps the counter at one when start is called twice; a failing source throws
    // before storing reports or counting itself.
    void start(KeyReports reports) override
    {
        stop();
        if (failing_) {
            throw std::runtime_error("no such device");
        }
        reports_ = std::move(reports);
        started_ = true;
        ++running_;
    }
    void stop() override
    {
        // Only a started source decrements, so a second stop, or the destructor after stop, leaves
        // the counter alone.
        if (started_) {
            started_ = false;
            --running_;
            // Dropping the callbacks makes later key, other and toggle calls do nothing.
            reports_ = {};
        }
    }

    void key(bool pressed)
    {
        // Each report is forwarded only if the monitor supplied that callback.
        if (reports_.dictationKey) {
            reports_.dictationKey(pressed);
        }
    }
    void other()
    {
        if (reports_.otherKeyPressed) {
            reports_.otherKeyPressed();
        }
    }
    void toggle()
    {
        if (reports_.toggled) {
            reports_.toggled();
        }
    }

private:
    int& running_;
    bool failing_;
    bool started_ = false;
    KeyReports reports_;
};

struct MonitorHarness {
    MonitorHarness()
    {
        auto a = std::make_unique<ScriptedKeySource>(runningA);
        auto b = std::make_unique<ScriptedKeySource>(runningB);
        // Raw pointers are taken before ownership moves into the monitor, so the tests can still
        // feed each source.
        first = a.get();
        second = b.get();
        monitor.addSource(std::move(a));
        monitor.addSource(std::move(b));
        monitor.onEdge = [this](FunctionKeyEdge edge) { edges.push_back(edge); };
        monitor.start();
    }

    // Declared before monitor, so these counters are destroyed after it and the sources'
    // destructors can still decrement them.
    int runningA = 0;
    int runningB = 0;
    ScriptedKeySource* first = nullptr;
    ScriptedKeySource* second = nullptr;
    FunctionKeyMonitor monitor;
    std::vector<FunctionKeyEdge> edges;
};

TEST(FunctionKeyMonitor, ObservationsFromAllSourcesBecomeSingleEdges)
{
    MonitorHarness h;
    h.first->key(true);
    h.second->key(true); // the same hold seen twice
    h.first->key(true);  // auto-repeat
    h.first->other();    // a modifier pressed during the hold changes nothing about the edges
    h.second->key(false);
    h.first->key(false);
    // Repeated downs from either source collapse into one pressed edge, and the first up gives the
    // single released edge.
    EXPECT_EQ(h.edges, (std::vector{FunctionKeyEdge::pressed, FunctionKeyEdge::released}));
}

TEST(FunctionKeyMonitor, AnotherKeyDuringTheHoldMakesItAKeyCombination)
{
    MonitorHarness h;
    h.first->other(); // before the hold: not part of it
    h.first->key(true);
    EXPECT_FALSE(h.monitor.holdIsKeyCombination());
    h.first->other();
    h.first->key(false);
    EXPECT_TRUE(h.monitor.holdIsKeyCombination()) << "still readable at the released edge";

    h.first->key(true);
    EXPECT_FALSE(h.monitor.holdIsKeyCombination()) << "a new hold starts clean";
    h.first->key(false);
    EXPECT_FALSE(h.monitor.holdIsKeyCombination());
}

TEST(FunctionKeyMonitor, TypingDuringAToggledDictationIsNotAKeyCombination)
{
    MonitorHarness h;
    // The desktop shortcut that runs the toggle command is itself seen as other keys.
    h.first->toggle();
    h.second->other();
    h.second->other();
    h.first->toggle();
    // Each toggle flips the state, giving a pressed then a released edge, and the other keys seen
    // between them do not mark the hold as a combination.
    EXPECT_EQ(h.edges, (std::vector{FunctionKeyEdge::pressed, FunctionKeyEdge::released}));
    EXPECT_FALSE(h.monitor.holdIsKeyCombination());

    // A held key afterwards is judged as before.
    h.first->key(true);
    h.second->other();
    h.first->key(false);
    EXPECT_TRUE(h.monitor.holdIsKeyCombination());
}

TEST(FunctionKeyMonitor, ResetWhileHeldMakesTheNextDownAFreshPress)
{
    MonitorHarness h;
    h.first->key(true);
    // Resetting forgets the held state, so the same source's next down counts as a new press
    // rather than a repeat.
    h.monitor.resetEdgeTracker();
    h.first->key(true);
    EXPECT_EQ(h.edges, (std::vector{FunctionKeyEdge::pressed, FunctionKeyEdge::pressed}));
}

TEST(FunctionKeyMonitor, StartingTwiceLeavesOneOfEachSourceAndStopEndsThem)
{
    MonitorHarness h;
    // A second start restarts each source, so each counter stays at one.
    h.monitor.start();
    EXPECT_EQ(h.runningA, 1);
    EXPECT_EQ(h.runningB, 1);
    h.monitor.stop();
    EXPECT_EQ(h.runningA, 0);
    EXPECT_EQ(h.runningB, 0);
    // After stop the sources have dropped their callbacks, so this key reaches nothing.
    h.first->key(true);
    EXPECT_TRUE(h.edges.empty());
}

TEST(FunctionKeyMonitor, WithoutAnEdgeReceiverObservationsStillUpdateTheTracker)
{
    MonitorHarness h;
    h.monitor.onEdge = nullptr;
    h.first->key(true);
    // isPressed still follows the key when no onEdge is set.
    EXPECT_TRUE(h.monitor.isPressed());
}

TEST(FunctionKeyMonitor, ASourceThatCannotStartIsReportedAndTheOthersRun)
{
    int runningGood = 0;
    int runningBad = 0;
    FunctionKeyMonitor monitor;
    monitor.addSource(std::make_unique<ScriptedKeySource>(runningBad, true));
    monitor.addSource(std::make_unique<ScriptedKeySource>(runningGood));
    std::vector<std::string> failures;
    // The failure arrives as an exception_ptr and is rethrown here to read its message.
    monitor.onSourceFailure = [&](std::exception_ptr error) {
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            failures.push_back(e.what());
        }
    };
    monitor.start();
    EXPECT_EQ(failures, std::vector<std::string>{"no such device"});
    // The throwing source was added first, yet the source after it is still started.
    EXPECT_EQ(runningGood, 1);
}

} // namespace
} // namespace hushnote
