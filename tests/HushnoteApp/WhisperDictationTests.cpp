/*
 * Drives whole dictations through an AppCoordinator wired to fake platform pieces and a scripted
 * Whisper model, then checks what was pasted, logged and measured. Each test builds its components
 * on a fresh asio io_context, spawns one coroutine that presses the function key, advances the
 * fake clock by 800 ms and releases it, and runs the loop until that coroutine and the work it
 * starts are done. ToneRecorder stands in for the microphone: the WAV it writes on stop is what
 * the transcriber reads, so the test picks the audio, not the length of the key hold. Results are
 * read back from the fake inserter and clipboard, the diagnostics and metrics stores, and the
 * JSON-lines log file.
 */
#include "Auralis/Core/Text/BPETokenizer.h"
#include "HushnoteApp/AppCoordinator.h"
#include "HushnoteCore/WhisperTranscriber.h"
#include "tests/Fakes/FakeClock.h"
#include "tests/Fakes/FakePlatform.h"
#include "tests/Support/ScriptedWhisperModel.h"
#include "tests/Support/TemporaryDirectory.h"
#include "tests/Support/WhisperCheckpoint.h"

#include <asio/io_context.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <numbers>
#include <sstream>

namespace hushnote {
namespace {

using namespace std::chrono_literals;

// Builds a 330 Hz sine of amplitude 0.3 sampled at 16 kHz, so count / 16000 gives its length in
// seconds: 24000 samples are 1.5 s, 8000 are 0.5 s.
std::vector<float> tone(std::size_t count)
{
    std::vector<float> samples(count);
    for (std::size_t n = 0; n < samples.size(); ++n) {
        samples[n] = 0.3f * static_cast<float>(std::sin(2 * std::numbers::pi * 330 * static_cast<double>(n) / 16000));
    }
    return samples;
}

// A recorder whose recordings are real 16 kHz WAV files of the given samples (a tone of
// 1.5 s unless told otherwise).
class ToneRecorder final : public AudioRecorder {
public:
    // The default argument is evaluated on each construction, so every recorder gets its own 1.5 s
    // tone unless the test passes other samples.
    ToneRecorder(std::filesystem::path directory, const Clock& clock, std::vector<float> samples = tone(24000))
        : directory_(std::move(directory)), clock_(clock), samples_(std::move(samples))
    {
    }

    asio::awaitable<void> start() override
    {
        // Only the start time is kept; nothing is captured, since stop writes the fixed samples
        // instead.
        startedAt_ = clock_.now();
        co_return;
    }
    std::optional<WallTime> startedAt() const override { return startedAt_; }
    std::filesystem::path stop() override
    {
        // Clearing the start time makes startedAt report that no recording is in progress once
        // stop has run.
        startedAt_.reset();
        std::filesystem::create_directories(directory_);
        // Every stop writes to the same file name; the silence case checks this path to see that
        // the coordinator removed the recording.
        const auto file = directory_ / "take-whisper.wav";
        testing::writeWav16kMono(file, samples_);
        return file;
    }

private:
    std::filesystem::path directory_;
    const Clock& clock_;
    std::vector<float> samples_;
    std::optional<WallTime> startedAt_;
};

TEST(WhisperDictation, ACoordinatorDictationWithAGeneratedModelPastesItsTranscript)
{
    // The leading space is part of the encoded text; the pasted result checked below has it
    // dropped and a trailing space added.
    const auto text = auralis::BPETokenizer::fromJson(testing::whisperTestTokenizerJson(51865))->encode(" the cat");
    const testing::ScriptedWhisperModel model(testing::ScriptedWhisperModel::englishTranscript(text, 1.0));

    testing::TemporaryDirectory directory;
    testing::FakeClock clock;
    asio::io_context loop;
    testing::FakePermissions permissions;
    FunctionKeyMonitor monitor;
    ToneRecorder recorder(directory.path() / "tmp", clock);
    testing::FakeTextInsertion inserter;
    testing::FakeClipboard clipboard;
    testing::FakeRecordingOverlay overlay;
    DiagnosticsStore diagnostics(permissions, SystemFacts{"1.0 (1)", "Debian", 1});
    FlowMetricsStore metricsStore(directory.path() / "metrics.json", 20);
    DiagnosticsLogger logger(directory.path() / "logs", clock);
    AppCoordinator coordinator(loop.get_executor(),
        CoordinatorComponents{diagnostics, monitor, recorder, inserter, clipboard, metricsStore, logger, clock});
    coordinator.setRecordingToastController(&overlay);
    // The descriptor's name is what the success log entry reports as its model.
    coordinator.setWhisperTranscriber(
        std::make_shared<WhisperTranscriber>(WhisperModelDescriptor{"openai_whisper-small", model.modelFolder()}));

    const auto dictate = [&]() -> asio::awaitable<void> {
        co_await coordinator.handle(FunctionKeyEdge::pressed);
        // Advancing the fake clock between the two edges stands for holding the key 800 ms without
        // real waiting; the recorder's samples, not this span, set the audio length.
        clock.advance(800ms);
        co_await coordinator.handle(FunctionKeyEdge::released);
    };
    // Rethrowing in the completion handler makes an exception inside the coroutine escape
    // loop.run() and fail the test instead of being dropped.
    asio::co_spawn(loop, dictate(), [](std::exception_ptr e) {
        if (e) {
            std::rethrow_exception(e);
        }
    });
    loop.run();

    ASSERT_EQ(inserter.inserted, std::vector<std::string>{"the cat "});
    EXPECT_FALSE(diagnostics.hasError());

    std::optional<std::map<std::string, std::string>> succeeded;
    std::vector<std::string> speechMessages;
    // Each log line is a separate JSON object; only the voice-activity and speech-model categories
    // are collected, in file order.
    std::istringstream lines(testing::readFile(logger.activeLogURL()));
    for (std::string line; std::getline(lines, line);) {
        const auto json = nlohmann::json::parse(line);
        if (json.at("category") == "dictation.speech-model" || json.at("category") == "dictation.vad") {
            speechMessages.push_back(json.at("message"));
        }
        if (json.at("message") == "Speech model succeeded") {
            succeeded = json.at("metadata").get<std::map<std::string, std::string>>();
        }
    }
    // The order shows the voice-activity check started and finished before the speech model was
    // triggered.
    EXPECT_EQ(speechMessages, (std::vector<std::string>{"VAD detector triggered", "VAD detector succeeded",
                                  "Speech model triggered", "Speech model succeeded"}));
    ASSERT_TRUE(succeeded);
    EXPECT_EQ(succeeded->at("model"), "openai_whisper-small");
    // Metadata values are strings, so counts compare as text: one result and one segment for the
    // single scripted transcript.
    EXPECT_EQ(succeeded->at("resultCount"), "1");
    EXPECT_EQ(succeeded->at("segmentCount"), "1");
    // Duration and dictation ID vary between runs, so only their presence is checked.
    EXPECT_TRUE(succeeded->contains("durationMilliseconds"));
    EXPECT_TRUE(succeeded->contains("dictationID"));
}

TEST(WhisperDictation, SilenceIsNotPastedButShortSpeechAndConfidentWordsAre)
{
    const auto theCat = auralis::BPETokenizer::fromJson(testing::whisperTestTokenizerJson(51865))->encode(" the cat");
    // Sure of silence after <|startoftranscript|>, then guessing (log-probability -2.9 a word),
    // or then sure of its words.
    const testing::ScriptedWhisperModel doubtful(testing::ScriptedWhisperModel::heardAsSilence(theCat, 1.0, 8.0f));
    const testing::ScriptedWhisperModel confident(testing::ScriptedWhisperModel::heardAsSilence(theCat, 1.0, std::nullopt));
    const testing::ScriptedWhisperModel speaking(testing::ScriptedWhisperModel::englishTranscript(theCat, 0.4));
    // Each case refers to its model by reference, so the three models above must outlive the loop;
    // pasted is nullopt when the dictation must be dropped as silence.
    struct Case {
        const char* name;
        const testing::ScriptedWhisperModel& model;
        std::vector<float> recording;
        std::optional<std::string> pasted;
    };
    const Case cases[] = {
        {"two seconds of silence", doubtful, std::vector<float>(32000, 0.0f), std::nullopt},
        {"the same silence, words the model is sure of", confident, std::vector<float>(32000, 0.0f), "the cat "},
        {"half a second of speech", speaking, tone(8000), "the cat "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TemporaryDirectory directory;
        testing::FakeClock clock;
        asio::io_context loop;
        testing::FakePermissions permissions;
        FunctionKeyMonitor monitor;
        ToneRecorder recorder(directory.path() / "tmp", clock, c.recording);
        testing::FakeTextInsertion inserter;
        testing::FakeClipboard clipboard;
        // The clipboard starts with known text so the silence case can show it was left untouched.
        clipboard.current = ClipboardContents{{{"text/plain", "kept"}}};
        testing::FakeRecordingOverlay overlay;
        DiagnosticsStore diagnostics(permissions, SystemFacts{"1.0 (1)", "Debian", 1});
        FlowMetricsStore metricsStore(directory.path() / "metrics.json", 20);
        DiagnosticsLogger logger(directory.path() / "logs", clock);
        AppCoordinator coordinator(loop.get_executor(),
            CoordinatorComponents{diagnostics, monitor, recorder, inserter, clipboard, metricsStore, logger, clock});
        coordinator.setRecordingToastController(&overlay);
        coordinator.setWhisperTranscriber(
            std::make_shared<WhisperTranscriber>(WhisperModelDescriptor{"openai_whisper-small", c.model.modelFolder()}));
        asio::co_spawn(
            loop,
            [&]() -> asio::awaitable<void> {
                co_await coordinator.handle(FunctionKeyEdge::pressed);
                clock.advance(800ms);
                co_await coordinator.handle(FunctionKeyEdge::released);
            },
            [](std::exception_ptr e) {
                if (e) {
                    std::rethrow_exception(e);
                }
            });
        loop.run();

        EXPECT_FALSE(diagnostics.hasError());
        EXPECT_EQ(diagnostics.dictationState(), DictationState::idle);
        std::vector<std::string> warnings;
        std::istringstream lines(testing::readFile(logger.activeLogURL()));
        for (std::string line; std::getline(lines, line);) {
            const auto json = nlohmann::json::parse(line);
            if (json.at("level") == "warning") {
                warnings.push_back(json.at("message"));
            }
        }
        if (c.pasted) {
            EXPECT_EQ(inserter.inserted, std::vector<std::string>{*c.pasted});
            // A pasted dictation records exactly one total-stage latency sample; value_or gives a
            // count of zero when that summary is missing, which fails the check.
            EXPECT_EQ(metricsStore.snapshot().summary(FlowStage::total).value_or(MetricSummary{}).count, 1);
            continue;
        }
        // Only the silence case gets here: it must end as a warning and not an error, which is why
        // hasError was checked false above for every case.
        EXPECT_TRUE(inserter.inserted.empty());
        EXPECT_EQ(clipboard.current, (ClipboardContents{{{"text/plain", "kept"}}}));
        EXPECT_TRUE(clipboard.contents.empty());
        EXPECT_EQ(diagnostics.detail(), "No speech detected");
        EXPECT_EQ(diagnostics.lastTranscript(), "");
        EXPECT_EQ(warnings, std::vector<std::string>{"No speech detected"});
        // Neither a dictation nor a failure: no latency sample of any stage.
        EXPECT_TRUE(metricsStore.snapshot().allSummaries().empty());
        EXPECT_FALSE(std::filesystem::exists(directory.path() / "tmp" / "take-whisper.wav"));
    }
}

} // namespace
} // namespace hushnote
