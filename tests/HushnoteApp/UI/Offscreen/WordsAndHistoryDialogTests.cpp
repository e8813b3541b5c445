/*
 * Exercises the words-and-history dialog against a real AppCoordinator whose recorder, inserter,
 * clipboard, transcriber and cleaner are fakes, with XDG_CONFIG_HOME pointed into a temporary
 * directory so the vocabulary and settings files land there. The helpers find widgets by object
 * name, considering only those visible under the root, and click them with QTest before flushing
 * events. dictate runs one press and release on the asio loop and then lets Qt update, so the
 * history shows in an open dialog. The single test goes from the main window's button through
 * saving words, turning history on, dictating, copying, clearing and reopening.
 */
#include "HushnoteApp/AppCoordinator.h"
#include "HushnoteApp/UI/DiagnosticsView.h"
#include "HushnoteApp/UI/WordsAndHistoryDialog.h"
#include "tests/Fakes/FakeClock.h"
#include "tests/Fakes/FakePlatform.h"
#include "tests/Support/ScopedEnvironment.h"
#include "tests/Support/TemporaryDirectory.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTest>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>

namespace hushnote::ui {
namespace {

using namespace std::chrono_literals;

// Returns the first descendant with the name that is visible relative to root, or null. A hidden
// widget with the same name is skipped, so tests see only what a user would.
template <typename T>
T* shown(const QWidget& root, const char* name)
{
    for (auto* child : root.findChildren<T*>(name)) {
        if (child->isVisibleTo(&root)) {
            return child;
        }
    }
    return nullptr;
}

// Collects the texts of every visible label with the name, in findChildren order; an empty result
// means none is shown.
std::vector<std::string> shownTexts(const QWidget& root, const char* name)
{
    std::vector<std::string> texts;
    for (auto* child : root.findChildren<QLabel*>(name)) {
        if (child->isVisibleTo(&root)) {
            texts.push_back(child->text().toStdString());
        }
    }
    return texts;
}

// ASSERT in a void helper returns only from the helper, so the calling test records the failure
// and goes on. Events are processed after the click so its effects reach the widgets before the
// next check.
void click(QWidget& root, const char* name)
{
    auto* button = shown<QAbstractButton>(root, name);
    ASSERT_NE(button, nullptr) << name;
    QTest::mouseClick(button, Qt::LeftButton);
    QApplication::processEvents();
}

// The window with a real coordinator over fake devices: what the dialog changes lands in the
// user's files, and what a dictation keeps shows in the dialog.
class WordsAndHistoryDialogTest : public ::testing::Test {
protected:
    // The history, transcriber, cleaner and window-class source are all attached before
    // applyUserSettings is called.
    WordsAndHistoryDialogTest()
    {
        std::filesystem::create_directories(directory.path() / "support");
        coordinator.setDictationHistory(history);
        coordinator.setWhisperTranscriber(transcriber);
        coordinator.setCleanupOrchestrator(cleaner);
        coordinator.setFocusedWindowClass([] { return std::optional<std::string>("kitty"); });
        coordinator.applyUserSettings();
        transcriber->text = "ship the Hushnote build";
    }

    // Press, 500 ms on the fake clock, then release, all in one coroutine. run returns once that
    // coroutine ends, and an exception from it is rethrown out of run into the test. restart lets
    // the loop run again for the next dictation.
    void dictate()
    {
        asio::co_spawn(loop, [this]() -> asio::awaitable<void> {
            co_await coordinator.handle(FunctionKeyEdge::pressed);
            clock.advance(500ms);
            co_await coordinator.handle(FunctionKeyEdge::released);
        }, [](std::exception_ptr error) {
            if (error) {
                std::rethrow_exception(error);
            }
        });
        loop.run();
        loop.restart();
        QApplication::processEvents();
    }

    std::filesystem::path configFile(const char* name) const { return directory.path() / "config" / "hushnote" / name; }

    testing::TemporaryDirectory directory;
    // Declared after directory, whose path it uses.
    testing::ScopedEnvironment config{"XDG_CONFIG_HOME", (directory.path() / "config").string()};
    testing::FakeClock clock;
    asio::io_context loop;
    testing::FakePermissions permissions;
    FunctionKeyMonitor monitor;
    testing::FakeAudioRecorder recorder{directory.path() / "recordings", clock};
    testing::FakeTextInsertion inserter;
    testing::FakeClipboard clipboard;
    DiagnosticsStore store{permissions, SystemFacts{"1.0 (1)", "Debian", 1}};
    FlowMetricsStore metricsStore{directory.path() / "support" / "metrics.json", 20};
    DiagnosticsLogger logger{directory.path() / "support" / "logs", clock};
    // Declared after every component it references, so they are built before it and destroyed
    // after it.
    AppCoordinator coordinator{loop.get_executor(),
        CoordinatorComponents{store, monitor, recorder, inserter, clipboard, metricsStore, logger, clock}};
    std::shared_ptr<DictationHistory> history
        = std::make_shared<DictationHistory>(directory.path() / "support" / DictationHistory::kFileName);
    std::shared_ptr<testing::FakeSpeechTranscriber> transcriber = std::make_shared<testing::FakeSpeechTranscriber>();
    std::shared_ptr<testing::FakeTranscriptCleaner> cleaner = std::make_shared<testing::FakeTranscriptCleaner>();
};

TEST_F(WordsAndHistoryDialogTest, VocabularyAndHistoryRoundTripThroughTheWindow)
{
    // Opened from the window's tools.
    std::unique_ptr<WordsAndHistoryDialog> dialog;
    DiagnosticsViewActions actions;
    actions.openWordsAndHistory = [&] {
        dialog = std::make_unique<WordsAndHistoryDialog>(coordinator, store);
        dialog->show();
    };
    actions.copyLastTranscript = [&] { coordinator.copyLastTranscript(); };
    DiagnosticsView view(store, actions, "Right Ctrl");
    view.setDetailsExpanded(true);
    view.show();
    click(view, "wordsAndHistoryButton");
    ASSERT_NE(dialog, nullptr);
    ASSERT_TRUE(dialog->isVisible());
    EXPECT_EQ(shownTexts(*dialog, "historyEmpty"), std::vector<std::string>{"History is off"});
    EXPECT_FALSE(shown<QSpinBox>(*dialog, "historyDaysSpin")->isEnabled());

    // Words typed in the editor are saved one per line and used by the next dictation.
    auto* editor = shown<QPlainTextEdit>(*dialog, "vocabularyEditor");
    ASSERT_NE(editor, nullptr);
    editor->setFocus();
    // The second line has spaces around it and the third is blank; the saved file shows both
    // trimmed away, so 2 words remain.
    for (const char* line : {"Hushnote", "  PostgreSQL ", ""}) {
        QTest::keyClicks(editor, line);
        QTest::keyClick(editor, Qt::Key_Return);
    }
    click(*dialog, "saveVocabularyButton");
    EXPECT_EQ(testing::readFile(configFile("vocabulary.txt")), "Hushnote\nPostgreSQL\n");
    EXPECT_EQ(shownTexts(*dialog, "vocabularyStatus"), std::vector<std::string>{"Saved 2 words"});
    EXPECT_EQ(editor->toPlainText().toStdString(), "Hushnote\nPostgreSQL\n");

    // History on, kept 12 days.
    click(*dialog, "historyToggle");
    auto* days = shown<QSpinBox>(*dialog, "historyDaysSpin");
    ASSERT_TRUE(days->isEnabled());
    // History starts at 7 days. Setting 12 is written to settings.json at once, with no save step.
    EXPECT_EQ(days->value(), 7);
    days->setValue(12);
    EXPECT_EQ(nlohmann::json::parse(testing::readFile(configFile("settings.json"))),
        nlohmann::json::parse(R"({"history": true, "historyDays": 12})"));
    EXPECT_EQ(shownTexts(*dialog, "historyEmpty"), std::vector<std::string>{"No dictations kept yet"});

    // A dictation finishes while the dialog is open: it is listed, and its button copies it.
    dictate();
    // The dictation received the saved words as its vocabulary, and the kept entry is the
    // upper-cased processed text, not the raw transcript.
    EXPECT_EQ(transcriber->vocabulary, (std::vector<std::string>{"Hushnote", "PostgreSQL"}));
    EXPECT_EQ(shownTexts(*dialog, "historyEntryText"), std::vector<std::string>{"SHIP THE HUSHNOTE BUILD"});
    click(*dialog, "copyHistoryEntryButton");
    EXPECT_EQ(clipboard.contents, std::vector<std::string>{"SHIP THE HUSHNOTE BUILD"});
    dialog->grab().save(QString(HUSHNOTE_TEST_OUTPUT_DIR) + "/WordsAndHistoryDialog.png");

    // A second dialog (the next opening) reads it all back from the files.
    {
        WordsAndHistoryDialog reopened(coordinator, store);
        reopened.show();
        EXPECT_EQ(shown<QPlainTextEdit>(reopened, "vocabularyEditor")->toPlainText().toStdString(), "Hushnote\nPostgreSQL\n");
        EXPECT_TRUE(shown<QCheckBox>(reopened, "historyToggle")->isChecked());
        EXPECT_EQ(shown<QSpinBox>(reopened, "historyDaysSpin")->value(), 12);
        EXPECT_EQ(shownTexts(reopened, "historyEntryText"), std::vector<std::string>{"SHIP THE HUSHNOTE BUILD"});
    }

    click(*dialog, "clearHistoryButton");
    // Clearing deletes the history file itself.
    EXPECT_FALSE(std::filesystem::exists(history->file()));
    EXPECT_TRUE(shownTexts(*dialog, "historyEntryText").empty());
    EXPECT_EQ(shownTexts(*dialog, "historyStatus"), std::vector<std::string>{"History cleared"});

    // With the history off nothing is kept, and "Copy last transcript" still copies.
    click(*dialog, "historyToggle");
    EXPECT_FALSE(coordinator.historyEnabled());
    transcriber->text = "second take";
    dictate();
    EXPECT_FALSE(std::filesystem::exists(history->file()));
    EXPECT_EQ(shownTexts(*dialog, "historyEmpty"), std::vector<std::string>{"History is off"});
    click(view, "copyLastTranscriptButton");
    // The last transcript is copied, trailing space included, even though history kept nothing.
    EXPECT_EQ(clipboard.contents.back(), "SECOND TAKE ");

    // Edited by hand meanwhile: the next opening shows the file as it is now.
    dialog->hide();
    // The same button replaces dialog with a new instance that rereads the file, and the
    // coordinator's vocabulary follows the edit too.
    testing::writeFile(configFile("vocabulary.txt"), "Hushnote\nk8s\n");
    click(view, "wordsAndHistoryButton");
    EXPECT_EQ(shown<QPlainTextEdit>(*dialog, "vocabularyEditor")->toPlainText().toStdString(), "Hushnote\nk8s\n");
    EXPECT_EQ(coordinator.vocabulary(), (std::vector<std::string>{"Hushnote", "k8s"}));
}

} // namespace
} // namespace hushnote::ui
