/*
 * Tests the XInput2 dictation key source against an Xvfb server whose physical keys and buttons
 * are pressed by the test. KeySourceHarness builds a source for one keycode, hands it to a
 * FunctionKeyMonitor, records the monitor's edges and starts at once. waitForEdges() then drives
 * the loop until enough edges arrived. The tests check that repeats and other keys give no edges,
 * and that another key, click or scroll during a hold marks a key combination. They also check
 * that the app's own XTest paste is ignored, that a second start() adds no listener, that stop()
 * silences the source, and that bad displays or keycodes are reported.
 */
#include "HushnoteApp/Platform/KeySourceError.h"
#include "HushnoteApp/Platform/TerminalWindowClasses.h"
#include "HushnoteApp/Platform/XInput2KeySource.h"
#include "HushnoteApp/Platform/XTestKeystrokeSender.h"
#include "tests/Support/LoopWait.h"
#include "tests/Support/XvfbServer.h"

#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include <X11/extensions/XInput2.h>

#include <set>

namespace hushnote {
namespace {

constexpr int kRightControl = 105;
constexpr int kLeftControl = 37;
constexpr int kLetterC = 54;
constexpr int kLetterA = 38;

struct KeySourceHarness {
    explicit KeySourceHarness(int dictationKeycode = kRightControl)
    {
        // source keeps a raw pointer; the monitor owns the object and outlives every use in the
        // test.
        auto owned = std::make_unique<XInput2KeySource>(loop.get_executor(), dictationKeycode, x.displayName());
        source = owned.get();
        monitor.addSource(std::move(owned));
        monitor.onEdge = [this](FunctionKeyEdge edge) { edges.push_back(edge); };
        // Starting in the constructor lets each test press keys right away.
        monitor.start();
    }

    bool waitForEdges(std::size_t count)
    {
        // At least count, so a surplus edge shows up in the following EXPECT_EQ instead of making
        // the wait time out.
        return testing::runLoopUntil(loop, [&] { return edges.size() >= count; });
    }
    void tap(int keycode)
    {
        x.pressPhysicalKey(keycode);
        x.releasePhysicalKey(keycode);
    }

    testing::XvfbServer x;
    asio::io_context loop;
    FunctionKeyMonitor monitor;
    XInput2KeySource* source = nullptr;
    std::vector<FunctionKeyEdge> edges;
};

const std::vector<FunctionKeyEdge> kOneHold{FunctionKeyEdge::pressed, FunctionKeyEdge::released};

TEST(XInput2KeySource, TheDictationKeyGivesOneEdgeEachWayAndRepeatsAndOtherKeysNone)
{
    KeySourceHarness h;
    h.x.pressPhysicalKey(kRightControl);
    h.x.pressPhysicalKey(kRightControl); // what auto-repeat looks like to raw events
    h.x.pressPhysicalKey(kRightControl);
    h.x.releasePhysicalKey(kRightControl);
    ASSERT_TRUE(h.waitForEdges(2));
    // Three presses and one release give exactly pressed, released: the repeated presses are
    // dropped.
    EXPECT_EQ(h.edges, kOneHold);
    EXPECT_FALSE(h.monitor.holdIsKeyCombination());

    // Other keys alone produce nothing: the hold after them is the next thing seen.
    h.tap(kLetterA);
    h.tap(kLeftControl);
    h.tap(kRightControl);
    ASSERT_TRUE(h.waitForEdges(4));
    // Only the last two edges are compared. The taps of A and Left Ctrl added none, so the Right
    // Ctrl tap gives edges three and four.
    EXPECT_EQ(std::vector<FunctionKeyEdge>(h.edges.begin() + 2, h.edges.end()), kOneHold);
}

TEST(XInput2KeySource, AnotherKeyDuringTheHoldMarksAKeyCombination)
{
    KeySourceHarness h;
    h.x.pressPhysicalKey(kRightControl);
    h.tap(kLetterC);
    h.x.releasePhysicalKey(kRightControl);
    ASSERT_TRUE(h.waitForEdges(2));
    EXPECT_EQ(h.edges, kOneHold);
    EXPECT_TRUE(h.monitor.holdIsKeyCombination());
}

TEST(XInput2KeySource, AClickOrAScrollDuringTheHoldMarksAKeyCombination)
{
    KeySourceHarness h;
    // Outside a hold they mean nothing.
    h.x.clickPhysicalButton(1);
    h.x.pressPhysicalKey(kRightControl);
    h.x.releasePhysicalKey(kRightControl);
    ASSERT_TRUE(h.waitForEdges(2));
    EXPECT_FALSE(h.monitor.holdIsKeyCombination());
    // Right Ctrl+click and Right Ctrl+right click. (Xvfb's own mouse has three buttons and no
    // scroll axes, so a scroll is checked below on the events themselves.)
    for (const int button : {1, 3}) {
        SCOPED_TRACE(button);
        // Edge count before this round, so the wait targets exactly this press and release.
        const auto seen = h.edges.size();
        h.x.pressPhysicalKey(kRightControl);
        h.x.clickPhysicalButton(button);
        h.x.releasePhysicalKey(kRightControl);
        ASSERT_TRUE(h.waitForEdges(seen + 2));
        EXPECT_TRUE(h.monitor.holdIsKeyCombination());
    }
}

TEST(XInput2KeySource, ScrollsAreWheelButtonsOrMotionAlongAScrollAxis)
{
    // Axes 2 and 3 count as scroll axes. Mask bits 0 and 1 mark motion on the other axes, so the
    // first call reports no scroll.
    const std::set<int> scrollAxes{2, 3};
    // Two mask bytes hold bits for axes 0 to 15, enough for the axes set here.
    unsigned char mask[2] = {};
    XISetMask(mask, 0);
    XISetMask(mask, 1);
    EXPECT_FALSE(XInput2KeySource::isClickOrScroll(XI_RawMotion, &scrollAxes, mask, sizeof mask)) << "plain motion";
    // Axis 3 is a scroll axis, so the same motion now counts.
    XISetMask(mask, 3);
    EXPECT_TRUE(XInput2KeySource::isClickOrScroll(XI_RawMotion, &scrollAxes, mask, sizeof mask)) << "smooth scroll";
    EXPECT_FALSE(XInput2KeySource::isClickOrScroll(XI_RawMotion, nullptr, mask, sizeof mask)) << "no scroll axes";
    const unsigned char none[1] = {};
    // A button press counts whatever the mask holds.
    EXPECT_TRUE(XInput2KeySource::isClickOrScroll(XI_RawButtonPress, nullptr, none, sizeof none))
        << "a button or a wheel notch";
    // A release never counts, even with a scroll-axis bit set.
    EXPECT_FALSE(XInput2KeySource::isClickOrScroll(XI_RawButtonRelease, &scrollAxes, mask, sizeof mask));
}

TEST(XInput2KeySource, OurOwnSyntheticPasteIsIgnored)
{
    // With Left Ctrl as the dictation key, the paste's own Ctrl would otherwise count.
    KeySourceHarness h(kLeftControl);
    // An empty class list; the paste goes to the same server the source watches.
    XTestKeystrokeSender paste(TerminalWindowClasses({}), h.x.displayName());
    paste.sendPaste();
    h.tap(kLeftControl);
    ASSERT_TRUE(h.waitForEdges(2));
    // Only the tap's edges appear, so the paste's Ctrl press and release produced none.
    EXPECT_EQ(h.edges, kOneHold);

    // Nor does it turn a physical hold into a key combination.
    h.x.pressPhysicalKey(kLeftControl);
    paste.sendPaste();
    h.x.releasePhysicalKey(kLeftControl);
    ASSERT_TRUE(h.waitForEdges(4));
    // The paste inside the hold sends V with Ctrl, yet the hold stays a plain one.
    EXPECT_FALSE(h.monitor.holdIsKeyCombination());
}

TEST(XInput2KeySource, StartingTwiceListensOnceAndStopSilencesIt)
{
    testing::XvfbServer x;
    asio::io_context loop;
    XInput2KeySource source(loop.get_executor(), kRightControl, x.displayName());
    int reports = 0;
    KeyReports counting;
    counting.dictationKey = [&](bool) { ++reports; };
    source.start(counting);
    // The second start() must not add a second listener; the final count of 2 would then be
    // higher.
    source.start(counting);

    // A second, independent source tells when the server's events have been handled.
    XInput2KeySource witness(loop.get_executor(), kRightControl, x.displayName());
    int witnessed = 0;
    KeyReports witnessing;
    witnessing.dictationKey = [&](bool) { ++witnessed; };
    witness.start(witnessing);

    x.pressPhysicalKey(kRightControl);
    // At least one report so far; any extra would break the exact count checked at the end.
    ASSERT_TRUE(testing::runLoopUntil(loop, [&] { return witnessed == 1 && reports >= 1; }));
    x.releasePhysicalKey(kRightControl);
    ASSERT_TRUE(testing::runLoopUntil(loop, [&] { return witnessed == 2 && reports >= 2; }));

    // stop() joins the reader, so whatever it posted is queued before the witness's next report.
    source.stop();
    EXPECT_FALSE(source.isRunning());
    x.pressPhysicalKey(kRightControl);
    // When the witness has seen the third press, anything the stopped source posted has already
    // run.
    ASSERT_TRUE(testing::runLoopUntil(loop, [&] { return witnessed == 3; }));
    EXPECT_EQ(reports, 2) << "one report per edge while started, none after stop";
}

TEST(XInput2KeySource, UnusableSetupsAreReported)
{
    asio::io_context loop;
    struct Case {
        const char* name;
        int keycode;
        const char* display;
        KeySourceError::Kind expected;
    };
    // Both cases name an unreachable display. The second still expects keyNotVisible, so a keycode
    // above X11's limit of 255 is rejected before any connection attempt.
    const Case cases[] = {
        {"no such display", kRightControl, ":65000", KeySourceError::Kind::displayUnavailable},
        {"key beyond X11's range", 300, ":65000", KeySourceError::Kind::keyNotVisible},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        XInput2KeySource source(loop.get_executor(), c.keycode, std::string(c.display));
        try {
            // Empty KeyReports: start() is expected to throw before any report could be made.
            source.start({});
            ADD_FAILURE() << "started";
        } catch (const KeySourceError& error) {
            EXPECT_EQ(error.kind(), c.expected);
        }
        // A failed start() leaves the source stopped.
        EXPECT_FALSE(source.isRunning());
    }
}

} // namespace
} // namespace hushnote
