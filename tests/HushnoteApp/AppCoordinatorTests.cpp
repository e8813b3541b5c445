/*
 * Tests for AppCoordinator, the object that turns key edges into dictations: record, finalize
 * audio, transcribe, clean up, then insert. A harness builds one coordinator from a real
 * diagnostics store, metrics store and JSON-lines logger, plus a fake recorder, inserter,
 * clipboard, overlay and clock. Each test spawns coroutines on one asio io_context and advances
 * the fake clock between the pressed and released edges. It then checks the status detail, the
 * overlay states, the timings and the parsed log. Failure, privacy and personal-data cases also
 * check that the coordinator returns to idle and that neither spoken text nor recording paths
 * reach the log, the status or a support bundle.
 */
#include "HushnoteApp/AppCoordinator.h"
#include "HushnoteApp/MicrophoneRecorderError.h"
#include "HushnoteApp/TextInserterError.h"
#include "HushnoteCore/CleanupOrchestrator.h"
#include "HushnoteCore/ManagedOllamaCleanupProvider.h"
#include "Auralis/Core/Audio/AudioProcessor.h"
#include "HushnoteApp/CrashReports.h"
#include "HushnoteCore/WhisperTranscriber.h"
#include "HushnoteCore/WhisperTranscriberError.h"
#include "tests/Fakes/FakeClock.h"
#include "tests/Fakes/FakeOllamaProcess.h"
#include "tests/Fakes/FakePlatform.h"
#include "tests/Support/LoopWait.h"
#include "tests/Support/ScopedEnvironment.h"
#include "tests/Support/SmallFilesystem.h"
#include "tests/Support/TemporaryDirectory.h"
#include "tests/Support/ZipFixture.h"
#include "tests/Support/ZipReader.h"

#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <regex>
#include <sstream>

namespace hushnote {
namespace {

using namespace std::chrono_literals;
using testing::FakeAudioRecorder;

// One parsed line of the JSON-lines log. The metadata is read as a string-to-string map, so a
// metadata value that is not a JSON string makes nlohmann's get throw and fails the test.
struct LoggedEvent {
    std::string level;
    std::string category;
    std::string message;
    std::map<std::string, std::string> metadata;
};

// Everything one coordinator needs, with real logger, metrics store and status store.
class CoordinatorHarness {
public:
    // Members are built in their declaration order, not in the order of this list. The directory
    // and clock come first, so the recorder and logger get real paths and a live clock, and the
    // coordinator comes last, so every component it is handed already exists.
    CoordinatorHarness()
        : recorder(directory.path() / "tmp" / "Hushnote", clock)
        , diagnostics(permissions, SystemFacts{"1.0 (1)", "Debian", 1})
        , metricsStore(directory.path() / "metrics.json", 20)
        , logger(directory.path() / "logs", clock)
        , coordinator(loop.get_executor(),
              CoordinatorComponents{diagnostics, monitor, recorder, inserter, clipboard, metricsStore, logger, clock})
    {
        // With the overlay registered, overlay.states records each DictationState the coordinator
        // shows, in order.
        coordinator.setRecordingToastController(&overlay);
    }

    // Spawns the coroutine and runs the loop until no work is left. The completion handler
    // rethrows, so an exception escaping the coroutine comes out of loop.run() and fails the test
    // instead of being lost. restart() is needed because a loop that has run out of work stays
    // stopped, and the next run() would otherwise return at once.
    void run(asio::awaitable<void> operation)
    {
        asio::co_spawn(loop, std::move(operation), [](std::exception_ptr e) {
            if (e) {
                std::rethrow_exception(e);
            }
        });
        loop.run();
        loop.restart();
    }

    // The hold length comes only from the fake clock, so a 100ms hold counts as a short tap
    // without any real waiting. Each edge is awaited, so the release is handled only after the
    // press has been.
    asio::awaitable<void> dictate(std::chrono::milliseconds hold)
    {
        co_await coordinator.handle(FunctionKeyEdge::pressed);
        clock.advance(hold);
        co_await coordinator.handle(FunctionKeyEdge::released);
    }

    void dictateFor(std::chrono::milliseconds hold) { run(dictate(hold)); }

    // Reads the whole active log file on each call, so the result reflects everything logged so
    // far. A line missing level, category, message or metadata makes at() throw.
    std::vector<LoggedEvent> events()
    {
        std::vector<LoggedEvent> out;
        std::istringstream lines(testing::readFile(logger.activeLogURL()));
        std::string line;
        while (std::getline(lines, line)) {
            const auto json = nlohmann::json::parse(line);
            out.push_back({json.at("level"), json.at("category"), json.at("message"),
                json.at("metadata").get<std::map<std::string, std::string>>()});
        }
        return out;
    }

    std::vector<std::string> messages()
    {
        std::vector<std::string> out;
        for (const auto& event : events()) {
            out.push_back(event.message);
        }
        return out;
    }

    // Returns the first event, in file order, whose message matches exactly. Tests that expect a
    // message logged once per dictation therefore see the earliest one.
    std::optional<LoggedEvent> find(const std::string& message)
    {
        for (auto& event : events()) {
            if (event.message == message) {
                return event;
            }
        }
        return std::nullopt;
    }

    // True when any file the fake recorder produced still exists on disk. Tests use it to show the
    // coordinator deletes the recording after a success, a short tap or a failure alike.
    bool anyAudioFileLeft() const
    {
        for (const auto& file : recorder.producedFiles) {
            if (std::filesystem::exists(file)) {
                return true;
            }
        }
        return false;
    }

    // The declaration order here is the construction order above. Destruction runs in reverse, so
    // the coordinator goes before every component it refers to, and the temporary directory goes
    // last.
    testing::TemporaryDirectory directory;
    testing::FakeClock clock;
    asio::io_context loop;
    testing::FakePermissions permissions;
    FunctionKeyMonitor monitor;
    FakeAudioRecorder recorder;
    testing::FakeTextInsertion inserter;
    testing::FakeClipboard clipboard;
    testing::FakeRecordingOverlay overlay;
    DiagnosticsStore diagnostics;
    FlowMetricsStore metricsStore;
    DiagnosticsLogger logger;
    AppCoordinator coordinator;
};

// Joins the gtest base with the harness so TEST_F bodies reach the harness members directly.
class CoordinatorFixture : public ::testing::Test, public CoordinatorHarness {};

TEST_F(CoordinatorFixture, CompletedDictationCleansPastesTimesAndLogsWithoutText)
{
    // The fake transcriber returns this text. The expected insertion shows the cleaner's result in
    // capitals, with one trailing space added on the way to the inserter.
    auto transcriber = std::make_shared<testing::FakeSpeechTranscriber>();
    transcriber->text = "secret marker words";
    auto cleaner = std::make_shared<testing::FakeTranscriptCleaner>();
    coordinator.setWhisperTranscriber(transcriber);
    coordinator.setCleanupOrchestrator(cleaner);

    // 500ms is well above the short-tap threshold, so this is a full dictation.
    dictateFor(500ms);

    ASSERT_EQ(inserter.inserted, std::vector<std::string>{"SECRET MARKER WORDS "});
    EXPECT_EQ(cleaner->receivedTexts, std::vector<std::string>{"secret marker words"});
    EXPECT_EQ(cleaner->receivedPrompts.at(0), CleanupPrompt::v3());
    EXPECT_EQ(diagnostics.lastTranscript(), "SECRET MARKER WORDS ");
    EXPECT_EQ(diagnostics.detail(), "Ready");
    EXPECT_FALSE(diagnostics.hasError());
    EXPECT_EQ(coordinator.state(), DictationState::idle);
    EXPECT_EQ(coordinator.activeDictationID(), std::nullopt);
    EXPECT_FALSE(monitor.isPressed());
    EXPECT_TRUE(transcriber->audioFileExisted);
    EXPECT_FALSE(anyAudioFileLeft());

    // The exact log order of one dictation: the press is logged before recording starts, the
    // status "Ready" comes just before "Dictation completed", and each model stage logs a
    // triggered and a succeeded event.
    const std::vector<std::string> expected{"fn button pressed", "Recording while fn is held",
        "fn button released", "Finalizing 16 kHz mono audio", "Transcribing locally with Whisper",
        "VAD detector triggered", "VAD detector succeeded", "Speech model triggered", "Speech model succeeded",
        "Cleaning transcript locally", "Language model triggered", "Language model succeeded",
        "Pasting cleaned transcript", "Generated content pasted", "Ready", "Dictation completed"};
    EXPECT_EQ(messages(), expected);

    const auto all = events();
    // The first event carries the dictation ID, which must be an upper-case UUID in the 8-4-4-4-12
    // hex layout. The loop then requires every later event to carry the same ID.
    const auto id = all.front().metadata.at("dictationID");
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}")));
    for (const auto& event : all) {
        SCOPED_TRACE(event.message);
        EXPECT_EQ(event.metadata.at("dictationID"), id);
    }
    // The press is logged with the state from before it took effect (idle), and the release with
    // "recording". So the state field is read before each edge changes it.
    EXPECT_EQ(all.front().metadata.at("edge"), "pressed");
    EXPECT_EQ(all.front().metadata.at("state"), "idle");
    EXPECT_EQ(find("fn button released")->metadata.at("state"), "recording");
    EXPECT_EQ(find("Speech model triggered")->category, "dictation.speech-model");
    EXPECT_EQ(find("VAD detector succeeded")->category, "dictation.vad");
    EXPECT_EQ(find("Language model succeeded")->metadata.at("provider"), "fake-provider");
    EXPECT_EQ(find("Generated content pasted")->metadata.at("destination"), "focusedApplication");
    EXPECT_EQ(find("Pasting cleaned transcript")->metadata.at("state"), "inserting");

    // Overlay followed every stage and the five pipeline stages were timed once each.
    EXPECT_EQ(overlay.states,
        (std::vector<DictationState>{DictationState::recording, DictationState::finalizingAudio,
            DictationState::transcribing, DictationState::cleaning, DictationState::inserting,
            DictationState::idle}));
    // One dictation records each pipeline stage once. The two model-load stages have no summary
    // because the fakes load no model, and the diagnostics store publishes the same snapshot the
    // metrics store holds.
    const auto metrics = metricsStore.snapshot();
    for (const auto stage : {FlowStage::audioFinalization, FlowStage::whisperTranscription, FlowStage::cleanup,
             FlowStage::insertion, FlowStage::total}) {
        ASSERT_TRUE(metrics.summary(stage)) << toString(stage);
        EXPECT_EQ(metrics.summary(stage)->count, 1);
    }
    EXPECT_FALSE(metrics.summary(FlowStage::whisperModelLoad));
    EXPECT_FALSE(metrics.summary(FlowStage::cleanupModelLoad));
    EXPECT_EQ(diagnostics.metrics(), metrics);

    // Nothing the user said reaches the log, in any letter case.
    const auto log = testing::readFile(logger.activeLogURL());
    // Both the lower-case spoken text and the upper-case cleaned text are searched for. The
    // "-whisper.wav" search keeps the recording file name out of the log as well.
    EXPECT_EQ(log.find("marker"), std::string::npos);
    EXPECT_EQ(log.find("MARKER"), std::string::npos);
    EXPECT_EQ(log.find("-whisper.wav"), std::string::npos);
}

// Events lost to a full disk are shown once in the status, however many are lost.
TEST(AppCoordinatorDiskFull, TheStatusSaysOnceThatDiagnosticsAreNotBeingSaved)
{
    // The body runs in a child process on a small file system made under outside, and its string
    // result comes back in run.result. When the environment cannot make such a file system, result
    // is empty and the test is skipped with the reason given.
    testing::TemporaryDirectory outside;
    const auto run = testing::runOnSmallFilesystem(outside.path(), 64 * 1024, [&outside] {
        // Only in the child: the harness's own temporary directory then lies on the small file
        // system.
        ::setenv("TMPDIR", outside.path().c_str(), 1);
        CoordinatorHarness h;
        std::vector<std::string> details;
        // Records every value the status detail takes, so the count below sees repeated notices
        // even if a later message replaces them.
        h.diagnostics.addObserver([&](DiagnosticsStore::Property property) {
            if (property == DiagnosticsStore::Property::detail) {
                details.push_back(h.diagnostics.detail());
            }
        });
        // Fills the small file system so each log write fails from here on.
        testing::fillFilesystem(h.directory.path());
        h.coordinator.setWhisperTranscriber(std::make_shared<testing::FakeSpeechTranscriber>());
        h.dictateFor(500ms);
        h.dictateFor(500ms);
        // Drains any handlers still queued after the second dictation before the notices are
        // counted.
        h.loop.run();
        const auto notices = std::count(details.begin(), details.end(), "Disk full: diagnostics are not being saved");
        // "1 dictated" means the disk-full notice appeared exactly once across two dictations, and
        // both dictations were still inserted although nothing could be logged.
        return std::to_string(notices) + " " + (h.inserter.inserted.size() == 2 ? "dictated" : "not dictated");
    });
    if (!run.result) {
        GTEST_SKIP() << run.skipReason;
    }
    EXPECT_EQ(*run.result, "1 dictated");
}

TEST_F(CoordinatorFixture, ADictationLeftOnTheClipboardIsNotReportedAsPasted)
{
    coordinator.setWhisperTranscriber(std::make_shared<testing::FakeSpeechTranscriber>());
    // The fake inserter now reports that the text went to the clipboard instead of the focused
    // window.
    inserter.destination = InsertionDestination::clipboard;
    dictateFor(500ms);

    ASSERT_EQ(inserter.inserted, std::vector<std::string>{"hello world "});
    EXPECT_FALSE(find("Generated content pasted"));
    // A clipboard delivery logs a warning with destination "clipboard" in place of the "pasted"
    // event, yet the dictation still completes. The status asks the user to paste, and no error is
    // set.
    const auto left = find("Generated content left on clipboard; user notified to paste");
    ASSERT_TRUE(left);
    EXPECT_EQ(left->level, "warning");
    EXPECT_EQ(left->metadata.at("destination"), "clipboard");
    EXPECT_TRUE(find("Dictation completed")) << "the words went somewhere the user can reach";
    EXPECT_EQ(diagnostics.detail(), "Press Ctrl+V to paste your dictation");
    EXPECT_FALSE(diagnostics.hasError());
}

TEST_F(CoordinatorFixture, ShortTapThresholdIsStrictlyBelowOneHundredFiftyMilliseconds)
{
    coordinator.setWhisperTranscriber(std::make_shared<testing::FakeSpeechTranscriber>());
    // A 100ms hold is below the threshold, so nothing is inserted, the recording is deleted and no
    // error is set.
    dictateFor(100ms);
    EXPECT_TRUE(inserter.inserted.empty());
    // The status names the key the user holds; the log keeps its stable "fn" texts.
    EXPECT_EQ(diagnostics.detail(), "Ignored a short Right Ctrl tap");
    EXPECT_FALSE(diagnostics.hasError());
    EXPECT_EQ(coordinator.state(), DictationState::idle);
    EXPECT_FALSE(anyAudioFileLeft());
    // A tap still starts recording, so press, recording and release are logged first. Then the
    // status text "Ignored a short fn tap" is logged, followed by "Short fn tap ignored". All of
    // them share one dictation ID.
    EXPECT_EQ(messages(), (std::vector<std::string>{"fn button pressed", "Recording while fn is held",
                              "fn button released", "Ignored a short fn tap", "Short fn tap ignored"}));
    const auto all = events();
    for (const auto& event : all) {
        EXPECT_EQ(event.metadata.at("dictationID"), all.front().metadata.at("dictationID"));
    }
    // The ignored-tap status is published after the coordinator is already back in idle.
    EXPECT_EQ(find("Ignored a short fn tap")->metadata.at("state"), "idle");

    // Same harness, a new dictation: at exactly 150ms the hold counts, which puts the boundary
    // strictly below 150ms.
    dictateFor(150ms);
    EXPECT_EQ(inserter.inserted, std::vector<std::string>{"hello world "});
    EXPECT_EQ(diagnostics.detail(), "Ready");
}



// One injected failure. arrange sets it up on a fresh harness. expectedDetail is the status text.
// stateAtFailure is the state logged with "Operation failed". errorType is expected as both the
// error type and its domain. producesAudioFile says whether a recording file existed before the
// failure.
struct FailureCase {
    const char* name;
    std::function<void(CoordinatorHarness&)> arrange;
    std::string expectedDetail;
    std::string stateAtFailure;
    std::string errorType;
    bool producesAudioFile;
};

TEST(AppCoordinatorFailures, EveryStageFailureIsReportedClearedAndTheNextPressAccepted)
{
    const std::vector<FailureCase> cases{
        {"microphone refused",
            [](CoordinatorHarness& h) {
                // Start fails, so the recorder produces no file and the failure is logged in the
                // "recording" state.
                h.recorder.startError = std::make_exception_ptr(
                    MicrophoneRecorderError(MicrophoneRecorderError::Kind::permissionDenied));
            },
            "Recording failed: Microphone permission is required", "recording",
            "HushnoteApp.MicrophoneRecorderError", false},
        {"empty recording",
            [](CoordinatorHarness& h) {
                // Stop fails during finalization. The fake reports no produced file here, so the
                // expected count is zero.
                h.recorder.stopError = std::make_exception_ptr(
                    MicrophoneRecorderError(MicrophoneRecorderError::Kind::emptyRecording));
            },
            "Audio finalization failed: Microphone recording did not contain any audio", "finalizingAudio",
            "HushnoteApp.MicrophoneRecorderError", false},
        {"no transcriber", [](CoordinatorHarness& h) { h.coordinator.setWhisperTranscriber(nullptr); },
            "Whisper transcription failed: No speech model is ready. Download one with hushnote-model download (or "
            "import one with hushnote-model import, see the README) and restart Hushnote",
            "transcribing", "HushnoteCore.WhisperTranscriberError", true},
        {"transcriber error",
            [](CoordinatorHarness& h) {
                auto transcriber = std::make_shared<testing::FakeSpeechTranscriber>();
                transcriber->error = std::make_exception_ptr(WhisperTranscriberError::emptyTranscript());
                h.coordinator.setWhisperTranscriber(transcriber);
            },
            "Whisper transcription failed: Whisper returned an empty transcript", "transcribing",
            "HushnoteCore.WhisperTranscriberError", true},
        {"paste refused",
            [](CoordinatorHarness& h) {
                // Insertion fails after transcription and clean-up succeeded, so the recording
                // existed and must still be deleted.
                h.inserter.error = std::make_exception_ptr(
                    TextInserterError(TextInserterError::Kind::eventCreationFailed));
            },
            "Transcript insertion failed: Unable to synthesize Ctrl+V", "inserting",
            "HushnoteApp.TextInserterError", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh harness per case keeps one case's log, files and errors out of the next.
        CoordinatorHarness h;
        // A working transcriber is set before arrange, so each case only changes the one stage it
        // fails.
        h.coordinator.setWhisperTranscriber(std::make_shared<testing::FakeSpeechTranscriber>());
        c.arrange(h);
        // 400ms is above the short-tap threshold, so each case reaches the stage that fails.
        h.dictateFor(400ms);

        EXPECT_EQ(h.diagnostics.detail(), c.expectedDetail);
        EXPECT_TRUE(h.diagnostics.hasError());
        EXPECT_EQ(h.diagnostics.dictationState(), DictationState::idle);
        EXPECT_EQ(h.coordinator.activeDictationID(), std::nullopt);
        EXPECT_FALSE(h.monitor.isPressed());
        // This counts the files ever produced. The next check then proves that none of them is
        // left, even after a failure.
        EXPECT_EQ(h.recorder.producedFiles.size(), c.producesAudioFile ? 1u : 0u);
        EXPECT_FALSE(h.anyAudioFileLeft());
        EXPECT_TRUE(h.inserter.inserted.empty());

        const auto failed = h.find("Operation failed");
        ASSERT_TRUE(failed);
        EXPECT_EQ(failed->level, "error");
        EXPECT_EQ(failed->category, "dictation");
        EXPECT_EQ(failed->metadata.at("state"), c.stateAtFailure);
        EXPECT_EQ(failed->metadata.at("errorType"), c.errorType);
        EXPECT_EQ(failed->metadata.at("errorDomain"), c.errorType);
        // Every failure is logged with a non-empty stack trace and the same dictation ID as the
        // first event.
        EXPECT_FALSE(failed->metadata.at("stackTrace").empty());
        EXPECT_EQ(failed->metadata.at("dictationID"), h.events().front().metadata.at("dictationID"));
        // The failure text is also logged as its own message with state "failed". The overlay's
        // last state is failed, even though the coordinator itself is already idle.
        const auto published = h.find(c.expectedDetail);
        ASSERT_TRUE(published);
        EXPECT_EQ(published->metadata.at("state"), "failed");
        EXPECT_EQ(h.overlay.states.back(), DictationState::failed);

        // The machine is ready again: a clean dictation goes through and clears the error.
        h.recorder.startError = nullptr;
        // Clears every injected error so the follow-up dictation runs clean. It must insert text
        // and clear hasError.
        h.recorder.stopError = nullptr;
        h.inserter.error = nullptr;
        h.coordinator.setWhisperTranscriber(std::make_shared<testing::FakeSpeechTranscriber>());
        h.dictateFor(400ms);
        EXPECT_EQ(h.inserter.inserted, std::vector<std::string>{"hello world "});
        EXPECT_FALSE(h.diagnostics.hasError());
    }
}

// Fails a transcription the way a component does: `failure` builds the error for the
// recording it is given (and may remove or damage the file first), which is reported to the
// diagnostics like the real transcriber does, then thrown.
class FailingTranscriber final : public SpeechTranscriber {
public:
    explicit FailingTranscriber(std::function<std::exception_ptr(const std::filesystem::path&)> failure)
        : failure_(std::move(failure))
    {
    }
    // Calls failure first, which may delete or rewrite the recording, then reports a failed vad
    // diagnostic built from that error, then rethrows it. The co_return makes this function a
    // coroutine; it is never reached, because rethrow_exception always throws.
    asio::awaitable<TranscriptResult> transcribe(std::filesystem::path audioURL, TranscriptionDiagnostics diagnostics) override
    {
        const auto error = failure_(audioURL);
        if (diagnostics) {
            diagnostics({TranscriptionDiagnosticStage::vad, TranscriptionDiagnosticStatus::failed,
                WhisperTranscriber::failureMetadata(error, 1.0)});
        }
        std::rethrow_exception(error);
        co_return TranscriptResult{};
    }

private:
    std::function<std::exception_ptr(const std::filesystem::path&)> failure_;
};

// Removes the recording, then lets the real transcriber find it missing.
class VanishingRecordingTranscriber final : public SpeechTranscriber {
public:
    // Wraps a real WhisperTranscriber whose descriptor points at the given model folder.
    explicit VanishingRecordingTranscriber(std::filesystem::path modelFolder)
        : inner_(std::make_shared<WhisperTranscriber>(WhisperModelDescriptor{"openai_whisper-small", std::move(modelFolder)}))
    {
    }
    asio::awaitable<TranscriptResult> transcribe(std::filesystem::path audioURL, TranscriptionDiagnostics diagnostics) override
    {
        // The recording is deleted before the real transcriber runs, so its own check for a
        // missing file produces the error.
        std::filesystem::remove(audioURL);
        co_return co_await inner_->transcribe(audioURL, std::move(diagnostics));
    }

private:
    std::shared_ptr<WhisperTranscriber> inner_;
};

// Runs operation and returns whatever it throws as an exception_ptr, or nullptr if it returns
// normally. The cases rely on real library calls throwing, so the error text matches what the real
// components would raise.
template <typename F>
std::exception_ptr errorOf(F&& operation)
{
    try {
        operation();
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

// Whatever fails in a dictation, neither the log, nor the status, nor a support bundle made
// afterwards names the recording or the folder's full path.
TEST(AppCoordinatorPrivacy, NoFailureOfADictationRevealsWhereItsRecordingLies)
{
    // A privacy case: arrange gets the harness and the recordings folder. An empty expectedDetail
    // means only the "Whisper transcription failed: " prefix of the status is checked.
    struct Case {
        const char* name;
        std::function<void(CoordinatorHarness&, const std::filesystem::path& folder)> arrange;
        std::string expectedDetail;
    };
    // Builds a recording path inside the folder with a fixed name ending in "-whisper.wav", the
    // suffix every check below searches for.
    const auto recordingIn = [](const std::filesystem::path& folder) {
        return folder / "0D1C2D3E-0000-4000-8000-000000000000-whisper.wav";
    };
    const std::vector<Case> cases{
        {"recordings folder refused",
            [](CoordinatorHarness& h, const std::filesystem::path& folder) {
                // The error carries the folder path. The expected status keeps the error wording
                // but shows "[Hushnote]" where the path would be.
                h.recorder.startError = std::make_exception_ptr(std::filesystem::filesystem_error(
                    "cannot use private directory", folder, std::make_error_code(std::errc::operation_not_permitted)));
            },
            "Recording failed: filesystem error: cannot use private directory: Operation not permitted [Hushnote]"},
        {"recording cannot be created",
            [&](CoordinatorHarness& h, const std::filesystem::path& folder) {
                // This time the error carries the full recording path, and the expected status
                // still shows only "[Hushnote]".
                h.recorder.startError = std::make_exception_ptr(std::filesystem::filesystem_error(
                    "cannot create recording", recordingIn(folder), std::make_error_code(std::errc::permission_denied)));
            },
            "Recording failed: filesystem error: cannot create recording: Permission denied [Hushnote]"},
        {"recording's size cannot be read",
            [&](CoordinatorHarness& h, const std::filesystem::path& folder) {
                // The file does not exist yet, so file_size throws a filesystem_error naming it,
                // which becomes the stop error.
                h.recorder.stopError = errorOf([&] { std::filesystem::file_size(recordingIn(folder)); });
            },
            "Audio finalization failed: filesystem error: cannot get file size: No such file or directory [Hushnote]"},
        {"recording missing at transcription",
            [](CoordinatorHarness& h, const std::filesystem::path&) {
                // The recording is looked for before the model is loaded.
                testing::writeModelFolder(h.directory.path() / "model");
                // The real transcriber needs a model folder on disk, written just above; the
                // recording is removed before it runs.
                h.coordinator.setWhisperTranscriber(
                    std::make_shared<VanishingRecordingTranscriber>(h.directory.path() / "model"));
            },
            "Whisper transcription failed: filesystem error: The recording does not exist: No such file or directory "
            "[Hushnote]"},
        {"engine cannot find the recording",
            [](CoordinatorHarness& h, const std::filesystem::path&) {
                // Deletes the recording and then has the audio library load it, so the error is
                // the library's own. The expected status shows "Hushnote" and no path.
                h.coordinator.setWhisperTranscriber(std::make_shared<FailingTranscriber>([](const std::filesystem::path& file) {
                    std::filesystem::remove(file);
                    return errorOf([&] { auralis::AudioProcessor::loadAudioAsFloatArray(file); });
                }));
            },
            "Whisper transcription failed: Resource path does not exist Hushnote"},
        {"engine cannot read the recording",
            [](CoordinatorHarness& h, const std::filesystem::path&) {
                // Overwrites the recording with text that is not audio. The exact library message
                // is not fixed here, so only the status prefix is compared.
                h.coordinator.setWhisperTranscriber(std::make_shared<FailingTranscriber>([](const std::filesystem::path& file) {
                    testing::writeFile(file, "not a WAV file at all");
                    return errorOf([&] { auralis::AudioProcessor::loadAudioAsFloatArray(file); });
                }));
            },
            ""},
        {"paste refused",
            [](CoordinatorHarness& h, const std::filesystem::path&) {
                // Paste fails after the recording has been transcribed, so the recording's path is
                // also checked along this later route.
                h.inserter.error = std::make_exception_ptr(TextInserterError(TextInserterError::Kind::eventCreationFailed));
            },
            "Transcript insertion failed: Unable to synthesize Ctrl+V"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CoordinatorHarness h;
        const auto folder = h.directory.path() / "tmp" / "Hushnote";
        // The logger is given the recordings folder whose path the checks below must not find
        // anywhere.
        h.logger.setRecordingsDirectory(folder);
        std::vector<std::string> details;
        // Every detail ever published is kept, not just the last, so a path shown briefly in the
        // status is caught too.
        h.diagnostics.addObserver([&](DiagnosticsStore::Property property) {
            if (property == DiagnosticsStore::Property::detail) {
                details.push_back(h.diagnostics.detail());
            }
        });
        // Set before arrange, so cases that do not replace the transcriber fail at a later or
        // earlier stage with a working one in place.
        h.coordinator.setWhisperTranscriber(std::make_shared<testing::FakeSpeechTranscriber>());
        c.arrange(h, folder);
        h.dictateFor(400ms);

        EXPECT_TRUE(h.diagnostics.hasError());
        ASSERT_FALSE(details.empty());
        if (!c.expectedDetail.empty()) {
            EXPECT_EQ(details.back(), c.expectedDetail);
        } else {
            EXPECT_TRUE(details.back().starts_with("Whisper transcription failed: ")) << details.back();
        }
        // The support bundle is written under the test directory. Crash reports are looked for
        // through a path inside it that the test never creates, with a 100ms limit.
        h.logger.setTemporaryDirectory(h.directory.path());
        h.logger.setCrashReportSource(
            std::make_shared<CoredumpCrashReports>((h.directory.path() / "no-coredumpctl").string(), 100ms));
        // Three places are searched: the log file, each status detail and each entry of the
        // support bundle's zip. None may contain the folder path or the recording suffix.
        std::vector<std::pair<std::string, std::string>> places{{"log", testing::readFile(h.logger.activeLogURL())}};
        for (const auto& detail : details) {
            places.emplace_back("status", detail);
        }
        for (const auto& [name, content] : testing::readZipEntries(h.logger.createSupportBundle("1.0 (1)"))) {
            places.emplace_back("bundle " + name, content);
        }
        for (const auto& [place, content] : places) {
            SCOPED_TRACE(place);
            EXPECT_EQ(content.find(folder.string()), std::string::npos) << content;
            EXPECT_EQ(content.find("-whisper.wav"), std::string::npos) << content;
        }
    }
}

TEST_F(CoordinatorFixture, WithoutOrchestratorTheRawTranscriptIsPastedWithAFallbackWarning)
{
    // No cleanup orchestrator is set here, so the raw transcript goes straight to insertion.
    coordinator.setWhisperTranscriber(std::make_shared<testing::FakeSpeechTranscriber>());
    dictateFor(300ms);
    EXPECT_EQ(inserter.inserted, std::vector<std::string>{"hello world "});
    // The fallback is logged as a warning naming the provider "raw-whisper" with zero provider
    // failures, since no provider ran.
    const auto warning = find("Language model failed; using raw speech-model output");
    ASSERT_TRUE(warning);
    EXPECT_EQ(warning->level, "warning");
    EXPECT_EQ(warning->metadata.at("provider"), "raw-whisper");
    EXPECT_EQ(warning->metadata.at("providerFailureCount"), "0");
    EXPECT_TRUE(find("Pasting raw Whisper fallback"));
    // Without an orchestrator no cleanup-provider snapshots exist, so nothing is logged in the
    // "dictation.cleanup" category.
    for (const auto& event : events()) {
        EXPECT_NE(event.category, "dictation.cleanup");
    }
}

TEST_F(CoordinatorFixture, NothingLeftAfterSpokenCorrectionsPastesNothing)
{
    auto transcriber = std::make_shared<testing::FakeSpeechTranscriber>();
    // The spoken correction at the end removes the only sentence, so the cleaned result is empty.
    transcriber->text = "Hello world. Scratch that.";
    coordinator.setWhisperTranscriber(transcriber);
    // A real orchestrator with no providers. The expectations below show it still applies the
    // spoken correction and does not count as a failed language model.
    coordinator.setCleanupOrchestrator(std::make_shared<CleanupOrchestrator>(
        loop.get_executor(), std::vector<std::shared_ptr<CleanupProvider>>{}, CleanupGuard(1.75, 0.35, 0.7)));
    dictateFor(300ms);
    // An empty result pastes nothing and copies nothing. It empties the last transcript and
    // completes the dictation without an error, with a status saying why.
    EXPECT_TRUE(inserter.inserted.empty());
    EXPECT_TRUE(clipboard.contents.empty());
    EXPECT_EQ(diagnostics.lastTranscript(), "");
    EXPECT_EQ(diagnostics.dictationState(), DictationState::idle);
    EXPECT_FALSE(diagnostics.hasError());
    EXPECT_EQ(diagnostics.detail(), "Nothing left to paste after spoken corrections");
    EXPECT_FALSE(find("Language model failed; using raw speech-model output"));
    EXPECT_TRUE(find("Dictation completed"));
    EXPECT_FALSE(anyAudioFileLeft());
}

TEST_F(CoordinatorFixture, EscapeCharactersAreNeverPasted)
{
    auto transcriber = std::make_shared<testing::FakeSpeechTranscriber>();
    // The text holds an escape byte followed by printable characters.
    transcriber->text = "run \x1b[201~ this";
    coordinator.setWhisperTranscriber(transcriber);
    dictateFor(300ms);
    // Only the escape byte is dropped; the printable characters around it are kept, and one
    // trailing space is added.
    EXPECT_EQ(inserter.inserted, std::vector<std::string>{"run [201~ this "});
}

TEST_F(CoordinatorFixture, ProviderFailuresAndSnapshotsAreLoggedOnFallback)
{
    coordinator.setWhisperTranscriber(std::make_shared<testing::FakeSpeechTranscriber>());
    auto cleaner = std::make_shared<testing::FakeTranscriptCleaner>();
    // One provider failure, used twice in the result below, so two failures should be logged.
    CleanupProviderFailure failure;
    failure.provider = "ollama";
    failure.errorType = "HushnoteCore.CleanupGuardFailure";
    failure.errorDomain = "HushnoteCore.CleanupGuardFailure";
    failure.errorCode = 3;
    failure.stackTrace = "frame";
    // A fallback result with the raw text, provider "raw-whisper", a reason and both failures.
    cleaner->result = CleanupResult{"hello world", "raw-whisper", true,
        "No local cleanup provider returned a safe result", {failure, failure}};
    // Two provider snapshots: the first has no detail text and a failed status, and the second is
    // ready with the detail "Model is warm".
    cleaner->snapshotList = {
        CleanupRuntimeSnapshot{"ollama", "http://127.0.0.1:20001", "gemma4:e2b", "0.1", CleanupRuntimeSnapshot::Status::failed, std::nullopt},
        CleanupRuntimeSnapshot{"managed", "http://127.0.0.1:20002", "gemma4:e2b", std::nullopt, CleanupRuntimeSnapshot::Status::ready, "Model is warm"}};
    coordinator.setCleanupOrchestrator(cleaner);
    dictateFor(300ms);

    int providerFailures = 0;
    std::vector<std::string> snapshotMessages;
    // Provider failures are logged as errors tied to the dictation. Snapshots are logged under
    // "dictation.cleanup" without a dictation ID, each with its model.
    for (const auto& event : events()) {
        if (event.message == "Language model provider failed") {
            ++providerFailures;
            EXPECT_EQ(event.level, "error");
            EXPECT_EQ(event.metadata.at("errorCode"), "3");
            EXPECT_EQ(event.metadata.at("errorType"), "HushnoteCore.CleanupGuardFailure");
            EXPECT_TRUE(event.metadata.count("dictationID"));
        }
        if (event.category == "dictation.cleanup") {
            snapshotMessages.push_back(event.message);
            EXPECT_EQ(event.metadata.count("dictationID"), 0u);
            EXPECT_EQ(event.metadata.at("model"), "gemma4:e2b");
        }
    }
    EXPECT_EQ(providerFailures, 2);
    // A snapshot with a detail is logged with that detail as its message. Without one, the message
    // is built from the status, which gives "Cleanup provider is failed".
    EXPECT_EQ(snapshotMessages, (std::vector<std::string>{"Cleanup provider is failed", "Model is warm"}));
    // The fallback warning's providerFailureCount is the number of failures in the result, here 2.
    EXPECT_EQ(find("Language model failed; using raw speech-model output")->metadata.at("providerFailureCount"), "2");
    EXPECT_EQ(inserter.inserted, std::vector<std::string>{"hello world "});
}

// Waits 20ms, then presses and releases with a 300ms hold. The test below times this so the press
// lands while the first dictation sits in the transcriber's 200ms delay.
asio::awaitable<void> pressAndReleaseDuring(AppCoordinator& coordinator, testing::FakeClock& clock)
{
    co_await sleepFor(20ms);
    co_await coordinator.handle(FunctionKeyEdge::pressed);
    clock.advance(300ms);
    co_await coordinator.handle(FunctionKeyEdge::released);
}

// The test expects a busy dictation to refuse a second press and log the refusal against the
// running dictation's ID.
TEST_F(CoordinatorFixture, PressDuringTranscriptionIsRefusedAgainstTheRunningDictation)
{
    auto transcriber = std::make_shared<testing::FakeSpeechTranscriber>();
    transcriber->delay = 200ms;
    coordinator.setWhisperTranscriber(transcriber);
    // Both coroutines are detached and run concurrently on the one loop; run() returns once both
    // have finished.
    asio::co_spawn(loop, dictate(300ms), asio::detached);
    asio::co_spawn(loop, pressAndReleaseDuring(coordinator, clock), asio::detached);
    loop.run();

    EXPECT_EQ(inserter.inserted, std::vector<std::string>{"hello world "});
    const auto all = events();
    const auto id = all.front().metadata.at("dictationID");
    const auto busy = find("fn press ignored because dictation is busy");
    ASSERT_TRUE(busy);
    EXPECT_EQ(busy->level, "warning");
    EXPECT_EQ(busy->metadata.at("dictationID"), id);
    int releases = 0;
    for (const auto& event : all) {
        // The refused press's release is still logged, which gives two releases in all, while only
        // one recording is made.
        releases += event.message == "fn button released";
    }
    EXPECT_EQ(releases, 2);
    EXPECT_EQ(recorder.producedFiles.size(), 1u);
}

TEST_F(CoordinatorFixture, StrayReleaseWhileIdleIsLoggedWithoutDictationID)
{
    // A release with no press before it, while idle.
    run(coordinator.handle(FunctionKeyEdge::released));
    const auto all = events();
    // It produces exactly one log event, with no dictation ID and state "idle", and the recorder
    // is never asked to stop.
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].message, "fn button released");
    EXPECT_EQ(all[0].metadata.count("dictationID"), 0u);
    EXPECT_EQ(all[0].metadata.at("state"), "idle");
    EXPECT_EQ(recorder.stopCount, 0);
}

TEST_F(CoordinatorFixture, FocusedScratchpadReceivesTheTextInsteadOfTheInserter)
{
    coordinator.setWhisperTranscriber(std::make_shared<testing::FakeSpeechTranscriber>());
    // When the practice scratchpad has focus, the text goes into the diagnostics store instead of
    // the inserter.
    diagnostics.setDictationScratchpadFocused(true);
    dictateFor(300ms);
    dictateFor(300ms);
    EXPECT_TRUE(inserter.inserted.empty());
    // The expected text has two spaces between the two dictations. The append revision counts one
    // step per dictation.
    EXPECT_EQ(diagnostics.dictationScratchpad(), "hello world  hello world ");
    EXPECT_EQ(diagnostics.dictationScratchpadAppendRevision(), 2);
    const auto inserted = find("Generated content inserted into practice scratchpad");
    ASSERT_TRUE(inserted);
    EXPECT_EQ(inserted->metadata.at("destination"), "practiceScratchpad");
}

TEST_F(CoordinatorFixture, ExactlyOneTrailingSpaceIsEnsured)
{
    auto transcriber = std::make_shared<testing::FakeSpeechTranscriber>();
    coordinator.setWhisperTranscriber(transcriber);
    // Only a plain space counts as the trailing space. "done." gains one, "done. " is kept, "two
    // " keeps both its spaces, and "tab\t" gains a space after the tab.
    const std::vector<std::pair<std::string, std::string>> table{
        {"done.", "done. "}, {"done. ", "done. "}, {"two  ", "two  "}, {"tab\t", "tab\t "}};
    for (const auto& [text, expected] : table) {
        transcriber->text = text;
        dictateFor(300ms);
        EXPECT_EQ(inserter.inserted.back(), expected);
    }
}

TEST_F(CoordinatorFixture, AReleaseWhileTheMicrophoneStartsIsDiscardedQuietlyAndTheLateRecordingWithIt)
{
    // A release that arrives while the microphone is still starting. keyCombination marks the
    // release as part of a combination, startFails makes the delayed start throw, and detail and
    // logged are the expected status text and log message.
    struct Case {
        const char* name;
        bool keyCombination;
        bool startFails;
        std::string detail;
        std::string logged;
    };
    const Case cases[] = {
        {"a quick tap", false, false, "Ignored a short Right Ctrl tap", "Short fn tap ignored"},
        {"Right Ctrl+C", true, false, "Ignored a key combination", "fn key combination ignored"},
        {"a tap whose start then fails", false, true, "Ignored a short Right Ctrl tap", "Short fn tap ignored"},
    };
    coordinator.setWhisperTranscriber(std::make_shared<testing::FakeSpeechTranscriber>());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The log file is removed for each case, so events() and find() see only this case's
        // events.
        std::filesystem::remove(logger.activeLogURL());
        // Start takes 100ms, and the release below comes after 10ms, so it always arrives before
        // recording has begun.
        recorder.startDelay = 100ms;
        recorder.startError = c.startFails ? std::make_exception_ptr(MicrophoneRecorderError(
                                                 MicrophoneRecorderError::Kind::failedToStart))
                                           : nullptr;
        // Stops are cumulative across cases, so the count is compared against its value before
        // this case.
        const int stopsBefore = recorder.stopCount;
        // The press and the delayed release run as separate coroutines, so the release is handled
        // while the press is still awaiting the start.
        asio::co_spawn(loop, coordinator.handle(FunctionKeyEdge::pressed), asio::detached);
        asio::co_spawn(loop,
            [](AppCoordinator& coordinator, bool combination) -> asio::awaitable<void> {
                co_await sleepFor(10ms);
                co_await coordinator.handle(FunctionKeyEdge::released, combination);
            }(coordinator, c.keyCombination),
            asio::detached);
        loop.run();
        loop.restart();

        EXPECT_EQ(diagnostics.detail(), c.detail);
        EXPECT_FALSE(diagnostics.hasError());
        EXPECT_EQ(coordinator.state(), DictationState::idle);
        EXPECT_TRUE(find(c.logged));
        EXPECT_TRUE(inserter.inserted.empty());
        // A recording that started late was stopped and thrown away, so the recorder is free.
        EXPECT_EQ(recorder.stopCount - stopsBefore, c.startFails ? 0 : 1);
        EXPECT_FALSE(recorder.startedAt());
        EXPECT_FALSE(anyAudioFileLeft());
        // The failed start is in the log once, with its dictation; never shown as an error.
        int failures = 0;
        // The failed start is logged as an error with context "Recording" under the press's
        // dictation ID, yet hasError stays false.
        for (const auto& event : events()) {
            if (event.message == "Operation failed") {
                ++failures;
                EXPECT_EQ(event.level, "error");
                EXPECT_EQ(event.metadata.at("context"), "Recording");
                EXPECT_EQ(event.metadata.at("errorType"), "HushnoteApp.MicrophoneRecorderError");
                EXPECT_EQ(event.metadata.at("dictationID"), find("fn button pressed")->metadata.at("dictationID"));
            }
        }
        EXPECT_EQ(failures, c.startFails ? 1 : 0);
    }

    // With the delay and error cleared, a normal dictation goes through.
    recorder.startDelay = 0ms;
    recorder.startError = nullptr;
    dictateFor(300ms);
    EXPECT_EQ(inserter.inserted, std::vector<std::string>{"hello world "});
}

TEST_F(CoordinatorFixture, AStartThatFailsIsLoggedOnceAndShown)
{
    recorder.startError
        = std::make_exception_ptr(MicrophoneRecorderError(MicrophoneRecorderError::Kind::failedToStart));
    // Only the press is run, so the start failure is shown while the key is still held.
    run(coordinator.handle(FunctionKeyEdge::pressed));
    EXPECT_EQ(diagnostics.detail(), "Recording failed: Microphone recording could not start");
    EXPECT_TRUE(diagnostics.hasError());
    // The release that follows must neither log a second failure nor replace the failure text in
    // the status.
    run(coordinator.handle(FunctionKeyEdge::released));
    int failures = 0;
    for (const auto& event : events()) {
        failures += event.message == "Operation failed" ? 1 : 0;
    }
    EXPECT_EQ(failures, 1);
    EXPECT_EQ(diagnostics.detail(), "Recording failed: Microphone recording could not start");
}

TEST_F(CoordinatorFixture, CopyLastTranscriptOnlyActsWhenThereIsOne)
{
    // No last transcript is stored yet, so nothing is copied. The log is either absent or has no
    // events.
    coordinator.copyLastTranscript();
    EXPECT_TRUE(clipboard.contents.empty());
    EXPECT_FALSE(std::filesystem::exists(logger.activeLogURL()) && !events().empty());

    // The text is copied exactly, trailing space included, and the copy is logged without any
    // metadata.
    diagnostics.setLastTranscript("last words ");
    coordinator.copyLastTranscript();
    EXPECT_EQ(clipboard.contents, std::vector<std::string>{"last words "});
    const auto copied = find("Generated content copied to clipboard");
    ASSERT_TRUE(copied);
    EXPECT_TRUE(copied->metadata.empty());
}

TEST_F(CoordinatorFixture, RefreshPublishesPermissionsMetricsAndProviders)
{
    auto cleaner = std::make_shared<testing::FakeTranscriptCleaner>();
    cleaner->snapshotList = {CleanupRuntimeSnapshot{"ollama", "http://127.0.0.1:1", "gemma4:e2b",
        std::nullopt, CleanupRuntimeSnapshot::Status::ready, std::nullopt}};
    coordinator.setCleanupOrchestrator(cleaner);
    permissions.launchAtLogin = true;
    permissions.microphone = PermissionState::denied;
    metricsStore.record(42, FlowStage::total);
    // refresh's effects are checked only after the loop runs, so the providers' snapshots are
    // published through the loop.
    coordinator.refresh();
    loop.run();
    EXPECT_TRUE(diagnostics.launchAtLogin());
    EXPECT_EQ(diagnostics.microphone(), PermissionState::denied);
    EXPECT_EQ(diagnostics.metrics().summary(FlowStage::total)->latestMilliseconds, 42);
    EXPECT_EQ(diagnostics.cleanupProviders(), cleaner->snapshotList);
}

TEST_F(CoordinatorFixture, ThePeriodicRefreshLogsASnapshotOnlyWhenAPermissionChanged)
{
    // Counts the activation permission snapshots in the log, or returns zero when no log file
    // exists yet.
    const auto snapshots = [&] {
        int count = 0;
        if (!std::filesystem::exists(logger.activeLogURL())) {
            return count;
        }
        for (const auto& event : events()) {
            count += event.message == "Permission snapshot" && event.category == "permissions.activation";
        }
        return count;
    };
    // Refreshes every 10ms, so each 150ms window covers many refreshes.
    coordinator.startPeriodicRefresh(10ms);
    loop.run_for(150ms);
    EXPECT_EQ(snapshots(), 0) << "nothing changed";

    // Coming back from the sound settings with the microphone switched off.
    permissions.microphone = PermissionState::denied;
    // Runs the loop until the change produces one snapshot. A further 150ms of refreshes with
    // nothing new must not add a second.
    ASSERT_TRUE(testing::runLoopUntil(loop, [&] { return snapshots() == 1; }));
    EXPECT_EQ(diagnostics.microphone(), PermissionState::denied);
    EXPECT_EQ(find("Permission snapshot")->metadata.at("microphone"), "denied");
    loop.run_for(150ms);
    EXPECT_EQ(snapshots(), 1);
}

TEST_F(CoordinatorFixture, MonitorEdgesDriveDictationsUntilTheCoordinatorIsGone)
{
    coordinator.setWhisperTranscriber(std::make_shared<testing::FakeSpeechTranscriber>());
    // After this, monitor observations reach the coordinator as key edges through the loop.
    coordinator.connectFunctionKeyMonitor();
    monitor.observe(true);
    loop.run();
    loop.restart();
    clock.advance(300ms);
    // A second pressed observation while held, then the release. One insertion results, so the
    // repeated press does not start another dictation.
    monitor.observe(true);
    monitor.observe(false);
    loop.run();
    loop.restart();
    EXPECT_EQ(inserter.inserted, std::vector<std::string>{"hello world "});
}

// The real clean-up road: orchestrator, managed provider and server, and the fake Ollama
// program started as a child process, all off the coordinator's loop.
class CoordinatorWithLocalCleanup : public CoordinatorFixture {
protected:
    // Runs in the constructor body, after the derived members below (pool, session, models,
    // records, transcriber) are built.
    CoordinatorWithLocalCleanup()
    {
        // Installed, as start-up leaves it: a dictation never waits for a download.
        records.install("gemma4:e2b");
        // The server runs the fake Ollama executable on a free loopback port with the models
        // folder, and both it and the provider post work to the thread pool, not to the
        // coordinator's loop.
        auto server = std::make_shared<ManagedOllamaServer>(pool.get_executor(),
            ManagedOllamaConfiguration(testing::fakeOllamaExecutable(), models, std::nullopt, testing::freeLoopbackPort()),
            session);
        auto provider = std::make_shared<ManagedOllamaCleanupProvider>(pool.get_executor(), server, "gemma4:e2b");
        coordinator.setCleanupOrchestrator(std::make_shared<CleanupOrchestrator>(
            pool.get_executor(), std::vector<std::shared_ptr<CleanupProvider>>{provider}, CleanupGuard(1.75, 0.35, 0.7)));
        transcriber->text = "secret marker words";
        coordinator.setWhisperTranscriber(transcriber);
    }
    // The orchestrator's strands live on the pool, which goes first.
    ~CoordinatorWithLocalCleanup() override { coordinator.setCleanupOrchestrator(nullptr); }

    // How many log events carry exactly this message.
    int count(const std::string& message)
    {
        const auto all = messages();
        return static_cast<int>(std::count(all.begin(), all.end(), message));
    }

    // Searches the log for two letter cases, then every regular file under the test directory
    // except those directly inside the models folder.
    void expectNoTranscriptInLogs()
    {
        const auto log = testing::readFile(logger.activeLogURL());
        EXPECT_EQ(log.find("marker"), std::string::npos);
        EXPECT_EQ(log.find("Marker"), std::string::npos);
        for (const auto& entry : std::filesystem::recursive_directory_iterator(directory.path())) {
            if (entry.is_regular_file() && entry.path().parent_path() != models) {
                EXPECT_EQ(testing::readFile(entry.path()).find("marker"), std::string::npos) << entry.path();
            }
        }
    }

    // Declared before models, records and transcriber, and built before them. Being derived-class
    // members, all of these are destroyed before the base's coordinator.
    asio::thread_pool pool{2};
    std::shared_ptr<LoopbackHttpSession> session = std::make_shared<LoopbackHttpSession>();
    std::filesystem::path models = directory.path() / "models" / "ollama";
    // Uses models, so it must stay declared after it.
    testing::FakeOllamaRecords records{models};
    std::shared_ptr<testing::FakeSpeechTranscriber> transcriber = std::make_shared<testing::FakeSpeechTranscriber>();
};

TEST_F(CoordinatorWithLocalCleanup, DictationIsCleanedByTheLocalModel)
{
    dictateFor(400ms);
    // The local model's answer is capitalised and ends with a period, and the coordinator adds the
    // trailing space. A single chat request is made.
    EXPECT_EQ(inserter.inserted, std::vector<std::string>{"Secret marker words. "});
    const auto succeeded = find("Language model succeeded");
    ASSERT_TRUE(succeeded);
    EXPECT_EQ(succeeded->metadata.at("provider"), "managed-ollama");
    EXPECT_EQ(count("Language model provider failed"), 0);
    EXPECT_EQ(records.requestsTo("/api/chat").size(), 1u);
    expectNoTranscriptInLogs();
}

TEST_F(CoordinatorWithLocalCleanup, MisbehavingServerFallsBackToTheNormalisedTranscript)
{
    // The correction drops the first sentence. The fallback keeps "Secret marker words", with the
    // run of spaces collapsed and the first letter capitalised.
    transcriber->text = "secret marker words. Scratch that. Secret marker   words";
    // The chat route answers with status 500, so the provider fails as a client error.
    records.control({{"routes", {{"api/chat", {{"status", 500}, {"body", "secret marker words"}}}}}});
    dictateFor(400ms);
    EXPECT_EQ(inserter.inserted, std::vector<std::string>{"Secret marker words "});

    // Now the model answers with extra wording around the text, which the guard rejects, and the
    // fallback result is the same.
    records.control({{"chatContent", "Here is your cleaned text: secret marker words, as requested by you today."}});
    dictateFor(400ms);
    EXPECT_EQ(inserter.inserted, (std::vector<std::string>{"Secret marker words ", "Secret marker words "}));

    EXPECT_EQ(count("Language model failed; using raw speech-model output"), 2);
    EXPECT_EQ(count("Language model provider failed"), 2);
    std::vector<std::string> types;
    for (const auto& event : events()) {
        if (event.message == "Language model provider failed") {
            EXPECT_EQ(event.metadata.at("provider"), "managed-ollama");
            EXPECT_FALSE(event.metadata.at("stackTrace").empty());
            types.push_back(event.metadata.at("errorType") + " " + event.metadata.at("errorCode"));
        }
    }
    // The two provider failures come in dictation order: the HTTP error with code 0, then the
    // guard failure with code 2.
    EXPECT_EQ(types, (std::vector<std::string>{"HushnoteCore.OllamaClientError 0", "HushnoteCore.CleanupGuardFailure 2"}));
    // find returns the first fallback warning, and each dictation had one provider failure.
    EXPECT_EQ(find("Language model failed; using raw speech-model output")->metadata.at("providerFailureCount"), "1");
    expectNoTranscriptInLogs();
}

TEST_F(CoordinatorFixture, AHoldWithAnotherKeyPressedIsAKeyCombinationNotADictation)
{
    coordinator.setWhisperTranscriber(std::make_shared<testing::FakeSpeechTranscriber>());
    coordinator.connectFunctionKeyMonitor();
    monitor.observe(true);
    loop.run();
    loop.restart();
    clock.advance(500ms);
    // Another key while the dictation key is held turns the release into a key combination.
    monitor.observeOtherKeyPress(); // Right Ctrl+C
    monitor.observe(false);
    loop.run();
    loop.restart();
    // A combination inserts nothing, deletes the recording, sets no error and is logged under
    // "input.fn".
    EXPECT_TRUE(inserter.inserted.empty());
    EXPECT_EQ(diagnostics.detail(), "Ignored a key combination");
    EXPECT_FALSE(diagnostics.hasError());
    EXPECT_EQ(coordinator.state(), DictationState::idle);
    EXPECT_FALSE(anyAudioFileLeft());
    ASSERT_TRUE(find("fn key combination ignored"));
    EXPECT_EQ(find("fn key combination ignored")->category, "input.fn");

    // The next plain hold dictates again.
    monitor.observe(true);
    loop.run();
    loop.restart();
    clock.advance(500ms);
    monitor.observe(false);
    loop.run();
    loop.restart();
    EXPECT_EQ(inserter.inserted, std::vector<std::string>{"hello world "});
}

struct PermissionActionsHarness : CoordinatorHarness {
    PermissionActionsHarness()
    {
        // Adds the services the permission actions need: the key name used in status texts, the
        // two help addresses that are opened, and the identifier and path reported in permission
        // snapshots.
        coordinator.setPermissionServices(PermissionServices{permissions, launchAtLogin, workspace, "Right Ctrl",
            "file:///help/paste.html", "file:///help/microphone.html", "com.hushnote.app", "/usr/bin/hushnote"});
    }
    // Runs posted work to completion and readies the loop for the next action.
    void drain()
    {
        loop.run();
        loop.restart();
    }

    testing::TemporaryDirectory autostart;
    // Built after autostart, whose path it uses, because members are constructed in declaration
    // order.
    LaunchAtLoginController launchAtLogin{autostart.path() / "autostart", "/usr/bin/hushnote"};
    testing::FakeWorkspace workspace;
};

class PermissionActionsFixture : public ::testing::Test, public PermissionActionsHarness {};

TEST_F(PermissionActionsFixture, MicrophoneRequestReportsTheOutcomeAndOpensHelpWhenRefused)
{
    // From notDetermined, the fake grants on request.
    permissions.microphone = PermissionState::notDetermined;
    coordinator.requestMicrophone();
    drain();
    EXPECT_EQ(diagnostics.detail(), "Microphone access granted - hold Right Ctrl to dictate");
    EXPECT_FALSE(diagnostics.hasError());
    EXPECT_EQ(diagnostics.microphone(), PermissionState::authorized);
    EXPECT_TRUE(workspace.opened.empty());
    // The request is logged with the initial state, and completion is logged with the initial and
    // final states and whether access was granted.
    EXPECT_EQ(find("Requesting microphone access")->metadata.at("initialState"), "notDetermined");
    const auto completed = find("Microphone permission request completed");
    ASSERT_TRUE(completed);
    EXPECT_EQ(completed->metadata, (std::map<std::string, std::string>{
                                       {"initialState", "notDetermined"}, {"finalState", "authorized"}, {"granted", "true"}}));
    const auto snapshot = find("Permission snapshot");
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(snapshot->category, "permissions.microphone");
    EXPECT_EQ(snapshot->metadata.at("bundleIdentifier"), "com.hushnote.app");
    EXPECT_EQ(snapshot->metadata.at("bundlePath"), "/usr/bin/hushnote");

    // Refused this time: the status starts with the requirement text, an error is set, and the
    // microphone help page is opened once. The rfind at position zero is a prefix test.
    permissions.microphoneGrant = false;
    coordinator.requestMicrophone();
    drain();
    EXPECT_EQ(diagnostics.detail().rfind("Microphone access is required", 0), 0u) << diagnostics.detail();
    EXPECT_TRUE(diagnostics.hasError());
    EXPECT_EQ(diagnostics.microphone(), PermissionState::denied);
    EXPECT_EQ(workspace.opened, std::vector<std::string>{"file:///help/microphone.html"});
}

TEST_F(PermissionActionsFixture, MicrophoneGrantedTextSaysWhatTheKeySourceMakesTheUserDo)
{
    // The key text in each case's instructions decides the wording. "Hold Right Ctrl" and "Hold
    // Super+D" become "hold ... to dictate". A portal instruction without a key becomes the
    // generic shortcut wording, and the toggle command becomes "run hushnote --toggle".
    const std::vector<std::pair<InputPaths, std::string>> cases{
        {{"evdev", "Hold Right Ctrl", "uinput"}, "Microphone access granted - hold Right Ctrl to dictate"},
        {{InputPaths::kGlobalShortcutsPortal, "Hold Super+D", "RemoteDesktop portal"},
            "Microphone access granted - hold Super+D to dictate"},
        {{InputPaths::kGlobalShortcutsPortal, "Assign a shortcut in the desktop's settings", "clipboard only"},
            "Microphone access granted - press your dictation shortcut to dictate"},
        {{InputPaths::kToggleCommand, "Run \"hushnote --toggle\" from a desktop shortcut", "XTest"},
            "Microphone access granted - run hushnote --toggle to dictate"},
    };
    for (const auto& [paths, expected] : cases) {
        diagnostics.setInputPaths(paths);
        coordinator.requestMicrophone();
        drain();
        EXPECT_EQ(diagnostics.detail(), expected);
    }
}

TEST_F(PermissionActionsFixture, AccessibilityRequestExplainsWhatStopsThePasteAndOpensHelp)
{
    // Not trusted: the status shows the fake desktop's own reason and opens the paste help.
    permissions.accessibilityTrusted = false;
    coordinator.requestAccessibility();
    drain();
    EXPECT_EQ(diagnostics.detail(), "Fake desktop cannot paste");
    EXPECT_EQ(workspace.opened, std::vector<std::string>{"file:///help/paste.html"});
    EXPECT_EQ(find("Accessibility permission request completed")->metadata,
        (std::map<std::string, std::string>{{"initialState", "denied"}, {"finalState", "denied"}, {"granted", "false"}}));

    // Trusted after the request: granted, and the help page is not opened a second time.
    permissions.accessibilityAfterRequest = true;
    coordinator.requestAccessibility();
    drain();
    EXPECT_EQ(diagnostics.detail(), "Accessibility access granted");
    EXPECT_EQ(diagnostics.accessibility(), PermissionState::authorized);
    EXPECT_EQ(workspace.opened.size(), 1u);
}

TEST_F(PermissionActionsFixture, LaunchAtLoginIsEnabledToggledAndItsFailuresShown)
{
    // Enabling writes the autostart entry file.
    coordinator.enableLaunchAtLogin();
    EXPECT_TRUE(diagnostics.launchAtLogin());
    EXPECT_TRUE(std::filesystem::exists(launchAtLogin.entryFile()));
    // The toggle switches it off by marking the entry Hidden=true instead of deleting it.
    coordinator.toggleLaunchAtLogin();
    EXPECT_FALSE(diagnostics.launchAtLogin());
    // Switched off, not deleted: the next start (which enables it a second after starting)
    // finds the user's choice and keeps it.
    EXPECT_NE(testing::readFile(launchAtLogin.entryFile()).find("\nHidden=true\n"), std::string::npos);
    // Enabling again leaves the user's choice off, with status requiresApproval, while the toggle
    // turns it back on and removes the Hidden line.
    coordinator.enableLaunchAtLogin();
    EXPECT_FALSE(diagnostics.launchAtLogin());
    EXPECT_EQ(launchAtLogin.status(), LoginItemStatus::requiresApproval);
    coordinator.toggleLaunchAtLogin();
    EXPECT_TRUE(diagnostics.launchAtLogin());
    EXPECT_EQ(testing::readFile(launchAtLogin.entryFile()).find("Hidden"), std::string::npos);

    // The autostart folder is replaced by a plain file, so writing the entry fails.
    std::filesystem::remove_all(autostart.path() / "autostart");
    testing::writeFile(autostart.path() / "autostart", "not a folder");
    // The failure is shown as a setup error and logged under "setup.launch-at-login". A toggle
    // then reports an update failure.
    coordinator.enableLaunchAtLogin();
    EXPECT_TRUE(diagnostics.hasError());
    EXPECT_EQ(diagnostics.detail().rfind("Launch at login setup failed", 0), 0u) << diagnostics.detail();
    const auto failure = find("Operation failed");
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->category, "setup.launch-at-login");
    EXPECT_EQ(failure->level, "error");
    coordinator.toggleLaunchAtLogin();
    EXPECT_EQ(diagnostics.detail().rfind("Launch at login update failed", 0), 0u) << diagnostics.detail();
}


// The user's words reach the speech model and the clean-up; the history keeps what was
// delivered only while it is on, for the chosen number of days, and none of it reaches the log.
class PersonalDataFixture : public CoordinatorFixture {
protected:
    // XDG_CONFIG_HOME points into the test directory for the fixture's lifetime, so settings.json
    // and vocabulary.txt are written under config/hushnote there.
    PersonalDataFixture()
        : config("XDG_CONFIG_HOME", (directory.path() / "config").string())
        , history(std::make_shared<DictationHistory>(directory.path() / "support" / DictationHistory::kFileName))
    {
        std::filesystem::create_directories(directory.path() / "support");
        coordinator.setWhisperTranscriber(transcriber);
        coordinator.setCleanupOrchestrator(cleaner);
        coordinator.setDictationHistory(history);
        // The lambda reads the member at each call, so a test can change the focused window class
        // between dictations.
        coordinator.setFocusedWindowClass([this] { return focused; });
        transcriber->text = "secret marker words";
    }

    std::string settingsText() { return testing::readFile(directory.path() / "config" / "hushnote" / "settings.json"); }

    testing::ScopedEnvironment config;
    std::shared_ptr<DictationHistory> history;
    std::shared_ptr<testing::FakeSpeechTranscriber> transcriber = std::make_shared<testing::FakeSpeechTranscriber>();
    std::shared_ptr<testing::FakeTranscriptCleaner> cleaner = std::make_shared<testing::FakeTranscriptCleaner>();
    std::optional<std::string> focused = "kitty";
};

TEST_F(PersonalDataFixture, TheVocabularyGoesToTheSpeechModelAndTheCleanUp)
{
    // Entries are trimmed and empty ones dropped, and the list is saved one word per line.
    ASSERT_TRUE(coordinator.setVocabulary({" Hushnote ", "", "PostgreSQL"}));
    EXPECT_EQ(testing::readFile(directory.path() / "config" / "hushnote" / "vocabulary.txt"), "Hushnote\nPostgreSQL\n");
    dictateFor(500ms);
    const std::vector<std::string> words{"Hushnote", "PostgreSQL"};
    // Both the transcriber and the cleaner's protected words receive the saved list. The system
    // prompt stays the v3 one.
    EXPECT_EQ(transcriber->vocabulary, words);
    ASSERT_EQ(cleaner->receivedPrompts.size(), 1u);
    EXPECT_EQ(cleaner->receivedPrompts[0].protectedWords, words);
    EXPECT_EQ(cleaner->receivedPrompts[0].system, CleanupPrompt::v3().system);

    // Edited by hand while Hushnote runs: read again when the settings are applied.
    testing::writeFile(directory.path() / "config" / "hushnote" / "vocabulary.txt", "k8s\n");
    // Re-reads the hand-edited file, so the next dictation uses "k8s", and the word is never
    // logged.
    coordinator.applyUserSettings();
    dictateFor(500ms);
    EXPECT_EQ(transcriber->vocabulary, std::vector<std::string>{"k8s"});
    EXPECT_EQ(testing::readFile(logger.activeLogURL()).find("k8s"), std::string::npos);
}

TEST_F(PersonalDataFixture, HistoryKeepsDeliveredDictationsOnlyWhileOn)
{
    // History starts off, so a dictation writes no file and the list stays empty.
    EXPECT_FALSE(coordinator.historyEnabled());
    dictateFor(500ms);
    EXPECT_FALSE(std::filesystem::exists(history->file()));
    EXPECT_TRUE(coordinator.recentDictations().empty());

    ASSERT_TRUE(coordinator.setHistoryEnabled(true));
    ASSERT_TRUE(coordinator.setHistoryDays(2));
    // Both choices are saved to settings.json.
    EXPECT_EQ(nlohmann::json::parse(settingsText()), nlohmann::json::parse(R"({"history": true, "historyDays": 2})"));
    dictateFor(500ms);
    // The history stores seconds, so the times are truncated the same way.
    const auto firstTime = std::chrono::time_point_cast<std::chrono::seconds>(clock.now());
    clock.advance(25h);
    // No focused window class for the second dictation, so its entry has none.
    focused.reset();
    transcriber->text = "second marker take";
    dictateFor(500ms);
    const auto secondTime = std::chrono::time_point_cast<std::chrono::seconds>(clock.now());
    // Newest first. Entries hold the delivered text without the trailing space added for
    // insertion.
    const std::vector<DictationHistoryEntry> both{
        {"SECOND MARKER TAKE", secondTime, std::nullopt}, {"SECRET MARKER WORDS", firstTime, "kitty"}};
    EXPECT_EQ(coordinator.recentDictations(), both);

    // "Copy last transcript" does not need the history; a history entry copies its own text.
    coordinator.copyText(both[1].text);
    coordinator.copyLastTranscript();
    // copyText copies the entry's text as given, while copyLastTranscript copies the last
    // transcript with its trailing space.
    EXPECT_EQ(clipboard.contents, (std::vector<std::string>{"SECRET MARKER WORDS", "SECOND MARKER TAKE "}));

    // The first entry expires after two days: gone from the list at once, from the file at
    // the next dictation or start.
    clock.advance(24h);
    EXPECT_EQ(coordinator.recentDictations(), std::vector<DictationHistoryEntry>{both[0]});
    EXPECT_EQ(history->entries().size(), 2u);
    // Applying the settings prunes the file to the entries still within the limit.
    coordinator.applyUserSettings();
    EXPECT_EQ(history->entries(), std::vector<DictationHistoryEntry>{both[0]});

    // Clearing deletes the file, and the next dictation starts a new one with one entry.
    ASSERT_TRUE(coordinator.clearHistory());
    EXPECT_FALSE(std::filesystem::exists(history->file()));
    dictateFor(500ms);
    EXPECT_EQ(coordinator.recentDictations().size(), 1u);
    // Turning it off deletes what it kept.
    ASSERT_TRUE(coordinator.setHistoryEnabled(false));
    EXPECT_FALSE(std::filesystem::exists(history->file()));
    EXPECT_TRUE(coordinator.recentDictations().empty());
    // With history off, a dictation writes no file.
    dictateFor(500ms);
    EXPECT_FALSE(std::filesystem::exists(history->file()));

    const auto log = testing::readFile(logger.activeLogURL());
    EXPECT_EQ(log.find("MARKER"), std::string::npos);
    EXPECT_EQ(log.find("marker"), std::string::npos);
    EXPECT_NE(log.find("Dictation history turned on"), std::string::npos);
}

TEST_F(PersonalDataFixture, StartUpAppliesTheStoredChoices)
{
    const auto settings = directory.path() / "config" / "hushnote" / "settings.json";
    // A 24h-old entry, inside the three days set below.
    const DictationHistoryEntry recent{"recent", std::chrono::time_point_cast<std::chrono::seconds>(clock.now() - 24h), "code"};
    // A 100h-old entry, beyond three days (72h), so applying the settings removes it.
    history->append({"old", std::chrono::time_point_cast<std::chrono::seconds>(clock.now() - 100h), std::nullopt});
    history->append(recent);
    testing::writeFile(settings, R"({"history": true, "historyDays": 3})");
    testing::writeFile(settings.parent_path() / "vocabulary.txt", "Hushnote\n");
    // One call reads history, days and vocabulary from the files and prunes the stored history.
    coordinator.applyUserSettings();
    EXPECT_TRUE(coordinator.historyEnabled());
    EXPECT_EQ(coordinator.historyDays(), 3);
    EXPECT_EQ(coordinator.vocabulary(), std::vector<std::string>{"Hushnote"});
    EXPECT_EQ(history->entries(), std::vector<DictationHistoryEntry>{recent});

    // History off (or a settings file that cannot say): what an earlier run kept is deleted.
    for (const char* content : {R"({"history": false})", R"({"history": "maybe"})"}) {
        SCOPED_TRACE(content);
        // Re-adds an entry so each content has something to delete. A non-boolean "history" value
        // counts as off, which deletes the file.
        history->append(recent);
        testing::writeFile(settings, content);
        coordinator.applyUserSettings();
        EXPECT_FALSE(coordinator.historyEnabled());
        EXPECT_FALSE(std::filesystem::exists(history->file()));
    }
}

} // namespace
} // namespace hushnote
