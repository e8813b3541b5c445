/*
 * Exercises the recording overlay on the suite's X display: how a dictation state picks a toast
 * mode, how the controller shows, places, fades and hides its frameless panel, what the view draws
 * into an image, how the live preview line is cut to fit, and when the panel gets a shape mask.
 * Timers and fades advance only while Qt's event loop runs, so each test waits on visible results
 * through testing::spinUntil rather than sleeping. The controllers take a label chooser, fixed
 * here so the sparkle labels are known in advance.
 */
#include "HushnoteApp/UI/RecordingToast.h"
#include "HushnoteApp/UI/X11Compositing.h"

#include "tests/HushnoteApp/UI/QtTestSupport.h"

#include <QGuiApplication>
#include <QImage>
#include <QScreen>
#include <QTimer>

#include <gtest/gtest.h>

#include <cmath>
#include <string>

// Xlib's macros clash with Qt's names; it comes last.
#include <X11/Xlib.h>

namespace hushnote::ui {
namespace {

using Mode = RecordingToastMode;
using namespace std::chrono_literals;

TEST(RecordingToastMode, FollowsTheDictationState)
{
    // Counts calls to the chooser and hands out 0, 1, 2 and so on in turn; every call must offer
    // ten choices.
    int picks = 0;
    const auto pick = [&picks](int count) {
        EXPECT_EQ(count, 10);
        return picks++ % count;
    };
    // Only the two sparkle states consult the chooser, in table order: cleaning gets pick 0 and
    // expects "Cleaning", inserting gets pick 1 and expects "Polishing".
    const std::vector<std::pair<DictationState, Mode>> cases{
        {DictationState::recording, Mode::waveform("Listening")},
        {DictationState::finalizingAudio, Mode::waveform("Working")},
        {DictationState::transcribing, Mode::waveform("Working")},
        {DictationState::cleaning, Mode::sparkle("Cleaning")},
        {DictationState::inserting, Mode::sparkle("Polishing")},
        {DictationState::idle, Mode::hidden()},
        {DictationState::failed, Mode::hidden()},
    };
    for (const auto& [state, expected] : cases) {
        SCOPED_TRACE(std::string(toString(state)));
        EXPECT_EQ(Mode::forState(state, pick), expected);
    }
    EXPECT_EQ(picks, 2) << "one new choice per sparkle state";
    // A chooser returning the last index, 9, gives "Finishing" for the cleaning state, so the
    // label follows the pick and not the state alone.
    EXPECT_EQ(Mode::forState(DictationState::cleaning, [](int) { return 9; }), Mode::sparkle("Finishing"));
    // Equality compares the kind of mode as well as its label.
    EXPECT_NE(Mode::waveform("Working"), Mode::sparkle("Working"));
}

TEST(RecordingToastController, ShowsAFocuslessPillAboveTheBottomAndAnimatesWithOneTimer)
{
    RecordingToastController toast([](int) { return 0; });
    auto& panel = toast.panel();
    // Read before the first update, so these flags and the attribute are set when the controller
    // is built.
    const auto flags = panel.windowFlags();
    EXPECT_TRUE(flags.testFlag(Qt::WindowDoesNotAcceptFocus));
    EXPECT_TRUE(flags.testFlag(Qt::WindowTransparentForInput));
    EXPECT_TRUE(flags.testFlag(Qt::WindowStaysOnTopHint));
    EXPECT_TRUE(flags.testFlag(Qt::FramelessWindowHint));
    EXPECT_TRUE(panel.testAttribute(Qt::WA_ShowWithoutActivating));
    EXPECT_FALSE(panel.isVisible());

    toast.update(DictationState::recording);
    EXPECT_TRUE(toast.isVisible());
    EXPECT_TRUE(panel.isVisible());
    // The pill is 148 by 40 and centred horizontally, 74 being half its width; its bottom sits 42
    // pixels above the bottom of the available area. For an available area starting at x 0 and
    // 1000 wide, x is 500 - 74 = 426.
    EXPECT_EQ(panel.size(), QSize(148, 40));
    const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
    EXPECT_EQ(panel.x(), available.x() + available.width() / 2 - 74);
    EXPECT_EQ(panel.y() + panel.height(), available.y() + available.height() - 42);
    EXPECT_EQ(toast.contentView().mode(), Mode::waveform("Listening"));
    const QTimer* timer = toast.contentView().timer();
    ASSERT_NE(timer, nullptr);
    // 1000 / 24 is 41 in integer arithmetic, one frame about every 41 ms.
    EXPECT_EQ(timer->interval(), 1000 / 24);
    ASSERT_TRUE(testing::spinUntil([&] { return panel.windowOpacity() == 1.0; }));

    // Waits for at least two ticks; the small tolerance absorbs floating-point sums, and the
    // remainder check shows the phase moved in whole steps of 0.28.
    const double phase = toast.contentView().phase();
    ASSERT_TRUE(testing::spinUntil([&] { return toast.contentView().phase() >= phase + 2 * 0.28 - 1e-9; }));
    EXPECT_NEAR(std::remainder(toast.contentView().phase() - phase, 0.28), 0.0, 1e-9) << "steps of 0.28";

    // Repeated and changing states while shown must reuse the one timer instead of adding new
    // ones; with the chooser always 0, the inserting state ends on the "Cleaning" label.
    toast.update(DictationState::recording);
    toast.update(DictationState::transcribing);
    toast.update(DictationState::cleaning);
    toast.update(DictationState::inserting);
    EXPECT_EQ(toast.contentView().mode(), Mode::sparkle("Cleaning"));
    EXPECT_EQ(toast.contentView().timer(), timer) << "repeated updates keep the one timer";
    EXPECT_EQ(toast.contentView().findChildren<QTimer*>().size(), 1);
    EXPECT_FALSE(panel.isActiveWindow()) << "the overlay never takes the focus";

    // Going idle clears isVisible and deletes the timer at once, while the panel itself stays on
    // screen until its fade-out reaches opacity 0.
    toast.update(DictationState::idle);
    EXPECT_FALSE(toast.isVisible());
    EXPECT_EQ(toast.contentView().timer(), nullptr);
    EXPECT_TRUE(toast.contentView().findChildren<QTimer*>().isEmpty());
    ASSERT_TRUE(testing::spinUntil([&] { return !panel.isVisible(); })) << "ordered out after the fade";
    EXPECT_EQ(panel.windowOpacity(), 0.0);
}

TEST(RecordingToastController, ANewDictationDuringTheFadeOutKeepsThePanelShown)
{
    RecordingToastController toast([](int) { return 3; });
    auto& panel = toast.panel();
    toast.update(DictationState::recording);
    ASSERT_TRUE(testing::spinUntil([&] { return panel.windowOpacity() == 1.0; }));
    // Failure starts the fade-out; 60 ms into it a new recording must cancel the fade and bring
    // the panel back to full opacity instead of letting the pending hide run.
    toast.update(DictationState::failed);
    testing::spinUntil([] { return false; }, 60ms);
    toast.update(DictationState::recording);
    // Long past both fades.
    testing::spinUntil([] { return false; }, 600ms);
    EXPECT_TRUE(panel.isVisible());
    EXPECT_EQ(panel.windowOpacity(), 1.0);
    EXPECT_TRUE(toast.isVisible());
    EXPECT_NE(toast.contentView().timer(), nullptr);
}

// The view's drawing alone, on a transparent image.
QImage drawn(RecordingToastView& view)
{
    // Premultiplied ARGB filled with transparency, so any pixel the view does not paint keeps
    // alpha 0.
    QImage image(view.size(), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    view.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    return image;
}

// Colour of a pixel in the drawing's own coordinates (origin bottom-left).
QColor pixel(const QImage& image, int x, int yFromBottom)
{
    // Flips the row: in a 40 high image, yFromBottom 0 is row 39 and 20 is row 19.
    return image.pixelColor(x, image.height() - 1 - yFromBottom);
}

TEST(RecordingToastView, DrawsThePillTheBarsAndTheSparkles)
{
    RecordingToastView view;
    view.setMode(Mode::waveform("Listening"));
    view.setPhase(0);
    QImage image = drawn(view);
    ASSERT_EQ(image.size(), QSize(148, 40));
    // Outside the rounded pill nothing is painted; inside it the background is nearly opaque
    // black, about 86 percent alpha.
    EXPECT_EQ(pixel(image, 0, 0).alpha(), 0) << "the corners are outside the pill";
    const QColor background = pixel(image, 10, 20);
    EXPECT_NEAR(background.alphaF(), 0.86, 0.02);
    EXPECT_LT(background.red(), 10);
    // Bar 0 at phase 0 is 4 high, centred: rows 18 to 21. Bar 3 is |sin 2.4|*12+4 = 12.1 high.
    EXPECT_GT(pixel(image, 20, 20).red(), 240);
    // Row 24 lies above bar 0's top, so it stays dark there.
    EXPECT_LT(pixel(image, 20, 24).red(), 100);
    // Bar 3 at x 38 spans about rows 14 to 26 around the centre, so row 24 is lit and row 28 is
    // not.
    EXPECT_GT(pixel(image, 38, 24).red(), 240);
    EXPECT_LT(pixel(image, 38, 28).red(), 100);
    EXPECT_LT(pixel(image, 23, 20).red(), 100) << "a gap between the bars";

    view.setMode(Mode::sparkle("Refining"));
    view.setPhase(0);
    image = drawn(view);
    // The first sparkle's arms reach 8 points out from (39, 20) at phase 0.
    EXPECT_GT(pixel(image, 39, 27).red(), 150);
    EXPECT_GT(pixel(image, 32, 20).red(), 150);
    EXPECT_LT(pixel(image, 33, 26).red(), 100) << "a cross, not a box";
    EXPECT_LT(pixel(image, 20, 20).red(), 100) << "no bars";
    // Any bright pixel in columns 72 to 139 and heights 13 to 26 counts as label text; the loops
    // stop at the first one found.
    bool labelDrawn = false;
    for (int x = 72; x < 140 && !labelDrawn; ++x) {
        for (int y = 13; y < 27 && !labelDrawn; ++y) {
            labelDrawn = pixel(image, x, y).red() > 200;
        }
    }
    EXPECT_TRUE(labelDrawn) << "the label sits right of the sparkles, above 13 points";

    view.setMode(Mode::hidden());
    EXPECT_EQ(view.timer(), nullptr);
}

TEST(RecordingToastController, WhileRecordingTheOverlayShowsThePreviewOnOneLineNewestWordsFirstToGo)
{
    RecordingToastController toast([](int) { return 0; });
    auto& panel = toast.panel();
    auto& view = toast.contentView();
    // Not recording: nothing to show it in.
    toast.showPreview("early", "");
    EXPECT_FALSE(view.hasPreview());

    // The preview only shows once recording has started and the panel has faded in.
    toast.update(DictationState::recording);
    ASSERT_TRUE(testing::spinUntil([&] { return panel.windowOpacity() == 1.0; }));
    const std::string settled = "so the first thing we should talk about this morning is the budget for next year and";
    // The settled and tentative parts together are too wide for one line at kPreviewWidth.
    toast.showPreview(settled, "then the hiring plan");
    // The panel widens to kPreviewWidth while staying centred and 42 above the bottom.
    EXPECT_EQ(panel.size(), QSize(RecordingToastView::kPreviewWidth, 40));
    const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
    EXPECT_EQ(panel.x(), available.x() + available.width() / 2 - RecordingToastView::kPreviewWidth / 2);
    EXPECT_EQ(panel.y() + panel.height(), available.y() + available.height() - 42);

    // One line: the newest words whole, the start given up for an ellipsis.
    const QString line = view.previewLine();
    // The oldest words are dropped for U+2026, the horizontal ellipsis; the newest words,
    // including the whole tentative tail, must survive.
    EXPECT_TRUE(line.startsWith(QChar(0x2026))) << line.toStdString();
    EXPECT_TRUE(line.endsWith("next year and then the hiring plan")) << line.toStdString();
    EXPECT_FALSE(line.contains("so the first"));
    EXPECT_FALSE(line.contains('\n'));
    // previewSettledLength counts from the start of the shown line, ellipsis included, up to the
    // end of the settled text, so its last character is the "d" of "and".
    EXPECT_EQ(line.left(view.previewSettledLength()).back(), QChar('d')) << "settled up to \"and\"";

    // Drawn in the pill: bright settled words, dimmer tentative ones, all inside the line's box.
    const QImage image = drawn(view);
    ASSERT_EQ(image.width(), RecordingToastView::kPreviewWidth);
    const QRectF box = view.previewRect();
    int bright = 0;
    int dim = 0;
    int outside = 0;
    // Lightness is red times alpha, the brightness the pixel would have over black; above 230
    // counts as settled text, 120 to 230 as tentative text, and columns left of 60 are not
    // counted. Any lit pixel outside previewRect fails the test.
    for (int x = 60; x < image.width(); ++x) {
        for (int y = 0; y < image.height(); ++y) {
            // As over a black desktop.
            const QColor colour = image.pixelColor(x, y);
            const double light = colour.red() * colour.alphaF();
            if (light > 230) {
                ++bright;
            } else if (light > 120) {
                ++dim;
            }
            if (light > 120 && !box.contains(QPointF(x, y))) {
                ++outside;
            }
        }
    }
    EXPECT_GT(bright, 50);
    EXPECT_GT(dim, 20);
    EXPECT_EQ(outside, 0);

    // A short preview needs no ellipsis; the next stage takes the line away.
    toast.showPreview("", "hello");
    EXPECT_EQ(view.previewLine(), "hello");
    EXPECT_EQ(view.previewSettledLength(), 0);
    // Leaving recording removes the preview and shrinks the panel back to the plain 148 by 40
    // pill.
    toast.update(DictationState::finalizingAudio);
    EXPECT_FALSE(view.hasPreview());
    EXPECT_EQ(panel.size(), QSize(148, 40));
    EXPECT_EQ(view.mode(), Mode::waveform("Working"));
}

TEST(RecordingToastController, WithoutACompositorThePillIsCutToItsShape)
{
    // The test display runs no compositing manager until another client takes the selection.
    EXPECT_FALSE(desktopComposites());
    // A second client claims the _NET_WM_CM_S selection for its screen, the usual sign of a
    // compositing manager; XSync makes the server process the claim before the check runs.
    Display* other = XOpenDisplay(testing::testDisplay().displayName().c_str());
    ASSERT_NE(other, nullptr);
    const Window owner = XCreateSimpleWindow(other, DefaultRootWindow(other), 0, 0, 1, 1, 0, 0, 0);
    const std::string name = "_NET_WM_CM_S" + std::to_string(DefaultScreen(other));
    XSetSelectionOwner(other, XInternAtom(other, name.c_str(), False), owner, CurrentTime);
    XSync(other, False);
    EXPECT_TRUE(desktopComposites());
    // Closing that connection releases the selection; the wait lasts until the check no longer
    // sees an owner.
    XCloseDisplay(other);
    ASSERT_TRUE(testing::spinUntil([] { return !desktopComposites(); })) << "the compositor left";

    RecordingToastController toast([](int) { return 0; });
    bool composites = false;
    // Replaces the real check with a flag the test controls.
    toast.setCompositingCheck([&] { return composites; });
    toast.update(DictationState::recording);
    // Without compositing the panel gets a mask of the rounded pill: the middle, a point on the
    // top edge and one inside a round end are in it, and the four corner pixels are not.
    const QRegion mask = toast.panel().mask();
    EXPECT_FALSE(mask.isEmpty());
    EXPECT_TRUE(mask.contains(QPoint(74, 20))) << "the middle";
    EXPECT_TRUE(mask.contains(QPoint(74, 1))) << "the top edge";
    EXPECT_TRUE(mask.contains(QPoint(2, 20))) << "the round end";
    for (const QPoint corner : {QPoint(0, 0), QPoint(147, 0), QPoint(0, 39), QPoint(147, 39)}) {
        EXPECT_FALSE(mask.contains(corner)) << corner.x() << "," << corner.y();
    }
    // Fully hidden before the flag flips, so the next recording shows the panel anew and consults
    // the check again.
    toast.update(DictationState::idle);
    ASSERT_TRUE(testing::spinUntil([&] { return !toast.panel().isVisible(); }));

    // With a compositor the clear corners blend by themselves: no mask, smooth edges.
    composites = true;
    toast.update(DictationState::recording);
    EXPECT_TRUE(toast.panel().mask().isEmpty());
}

} // namespace
} // namespace hushnote::ui
