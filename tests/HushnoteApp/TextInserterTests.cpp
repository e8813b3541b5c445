/*
 * Tests TextInserter. It offers the dictated text on the clipboard, sends a paste keystroke, and
 * later restores on its executor whatever the clipboard held before. InserterHarness joins a loop,
 * a FakeClipboard and a FakeKeystrokeSender whose onPaste reads the clipboard the way a focused
 * application would, appending to pasted. waitForRestore runs the loop until no restore is
 * pending. The cases cover foreign clipboard writes, late readers, back-to-back dictations,
 * failures, keystroke-less sessions and restoreNow.
 */
#include "HushnoteApp/TextInserter.h"
#include "HushnoteApp/TextInserterError.h"
#include "tests/Fakes/FakePlatform.h"
#include "tests/Support/LoopWait.h"

#include <asio/io_context.hpp>
#include <gtest/gtest.h>

namespace hushnote {
namespace {

using namespace std::chrono_literals;

// Two MIME types, so a restore that kept only plain text would fail the equality checks.
const ClipboardContents kRichText{{{"text/html", "<b>before</b>"}, {"text/plain", "before"}}};

struct InserterHarness {
    InserterHarness()
    {
        clipboard.current = kRichText;
        // The focused application pastes as soon as the keystroke arrives.
        keystrokes.onPaste = [this] { pasted.push_back(clipboard.read()); };
    }

    // Runs the loop until the restore is done; the returned bool is what the tests ASSERT on.
    bool waitForRestore() { return testing::runLoopUntil(loop, [&] { return !inserter.restorePending(); }); }

    asio::io_context loop;
    testing::FakeClipboard clipboard;
    testing::FakeKeystrokeSender keystrokes;
    // Declared after the loop, clipboard and sender it refers to, so they exist when it is built.
    TextInserter inserter{loop.get_executor(), clipboard, keystrokes};
    std::vector<std::string> pasted;
};

TEST(TextInserter, PastesTheTextThenPutsEveryTypeOfThePreviousClipboardBack)
{
    InserterHarness h;
    h.inserter.insert("hello world ");
    EXPECT_EQ(h.pasted, std::vector<std::string>{"hello world "});
    EXPECT_EQ(h.clipboard.offered, std::vector<std::string>{"hello world "});
    ASSERT_TRUE(h.waitForRestore());
    EXPECT_EQ(h.clipboard.current, kRichText);
}

TEST(TextInserter, AnEmptyClipboardIsLeftEmpty)
{
    InserterHarness h;
    h.clipboard.current = {};
    h.inserter.insert("text ");
    ASSERT_TRUE(h.waitForRestore());
    EXPECT_TRUE(h.clipboard.current.empty());
    // An empty previous clipboard is still restored, exactly once.
    EXPECT_EQ(h.clipboard.restoreCount, 1);
}

TEST(TextInserter, ContentAnotherApplicationWroteMeanwhileStays)
{
    InserterHarness h;
    h.inserter.insert("text ");
    const ClipboardContents copied{{{"text/plain", "copied later"}}};
    h.clipboard.writeByOtherApplication(copied);
    ASSERT_TRUE(h.waitForRestore());
    EXPECT_EQ(h.clipboard.current, copied);
    // Zero restores: another application's write cancels the restore instead of being overwritten.
    EXPECT_EQ(h.clipboard.restoreCount, 0);
}

TEST(TextInserter, ATargetThatReadsLateStillGetsTheDictation)
{
    InserterHarness h;
    h.keystrokes.onPaste = nullptr;
    h.inserter.insert("late text ");
    // A slow application reads a second after the keystroke: long past the old fixed 250 ms.
    asio::steady_timer slowTarget(h.loop, 1s);
    // The reader fires one second in; the restore has to wait past it, or the reader would get the
    // old clipboard.
    slowTarget.async_wait([&](std::error_code) { h.pasted.push_back(h.clipboard.read()); });
    ASSERT_TRUE(h.waitForRestore());
    EXPECT_EQ(h.pasted, std::vector<std::string>{"late text "});
    EXPECT_EQ(h.clipboard.current, kRichText);
}

TEST(TextInserter, AQuickSecondDictationKeepsTheUsersClipboardNotTheFirstDictation)
{
    InserterHarness h;
    h.inserter.insert("first ");
    h.inserter.insert("second ");
    EXPECT_EQ(h.pasted, (std::vector<std::string>{"first ", "second "}));
    ASSERT_TRUE(h.waitForRestore());
    EXPECT_EQ(h.clipboard.current, kRichText);
    // Two inserts lead to one restore, and it brings back the first saved content, not "first ".
    EXPECT_EQ(h.clipboard.restoreCount, 1);
}

TEST(TextInserter, FailuresPutTheClipboardBackBeforeReporting)
{
    struct Case {
        const char* name;
        bool refuseWrite;
        bool failKeystroke;
        TextInserterError::Kind expected;
    };
    const Case cases[] = {
        {"clipboard refuses the text", true, false, TextInserterError::Kind::pasteboardWriteFailed},
        {"keystroke cannot be sent", false, true, TextInserterError::Kind::eventCreationFailed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        InserterHarness h;
        h.clipboard.refuseWrites = c.refuseWrite;
        if (c.failKeystroke) {
            // The sender throws this error when asked to paste.
            h.keystrokes.error = std::make_exception_ptr(TextInserterError(TextInserterError::Kind::eventCreationFailed));
        }
        try {
            h.inserter.insert("lost? ");
            ADD_FAILURE() << "insert succeeded";
        } catch (const TextInserterError& error) {
            EXPECT_EQ(error.kind(), c.expected);
        }
        EXPECT_EQ(h.clipboard.current, kRichText);
        EXPECT_FALSE(h.inserter.restorePending());
        // Nothing was pasted, and no restore is left scheduled after the failure.
        EXPECT_TRUE(h.pasted.empty());
    }
}

TEST(TextInserter, WithoutAKeystrokeTheTextStaysOnTheClipboardAndTheUserIsToldOnce)
{
    InserterHarness h;
    testing::FakeUserNotifications notifications;
    // A second inserter sharing the harness's clipboard and sender, this one with notifications.
    TextInserter inserter{h.loop.get_executor(), h.clipboard, h.keystrokes, &notifications};
    // An earlier dictation still waits for its restore when the sender goes away.
    inserter.insert("earlier ");
    EXPECT_EQ(h.pasted, std::vector<std::string>{"earlier "});

    h.keystrokes.deliverable = false;
    EXPECT_EQ(inserter.insert("only on the clipboard "), InsertionDestination::clipboard);
    // The count of 1 is the earlier insert's paste; the clipboard-only insert sent none.
    EXPECT_EQ(h.keystrokes.pasteCount, 1) << "no keystroke is attempted";
    ASSERT_EQ(notifications.posted.size(), 1u);
    EXPECT_EQ(notifications.posted[0].first, "Press Ctrl+V to paste your dictation");
    EXPECT_EQ(notifications.posted[0].second, "Fake keystrokes cannot be delivered");
    EXPECT_FALSE(inserter.restorePending());
    // Past the moment the earlier restore was due.
    h.loop.run_for(300ms);
    EXPECT_EQ(h.clipboard.read(), "only on the clipboard ") << "nothing restores over the dictation";
    EXPECT_EQ(h.clipboard.restoreCount, 0);
}

TEST(TextInserter, RestoreNowPutsTheClipboardBackAtOnce)
{
    InserterHarness h;
    h.keystrokes.onPaste = nullptr;
    h.inserter.insert("pending ");
    ASSERT_TRUE(h.inserter.restorePending());
    h.inserter.restoreNow();
    EXPECT_FALSE(h.inserter.restorePending());
    EXPECT_EQ(h.clipboard.current, kRichText);
    // Running the loop gives any still-scheduled restore its chance; the count staying 1 shows
    // restoreNow replaced it.
    h.loop.run_for(10ms);
    EXPECT_EQ(h.clipboard.restoreCount, 1);
}

} // namespace
} // namespace hushnote
