/*
 * Tests the live preview that shows words while a dictation key is held. On each timer tick, the
 * coordinator runs a pass over the samples recorded so far and hands the overlay a pair: the
 * prefix agreed with the previous pass and the newer tail. The pasted text still comes from one
 * transcription of the whole file. ToneMicrophone produces audio at a real-time rate, and
 * ScriptedPreviewTranscriber replays scripted texts with a set duration and honours cancellation.
 * PreviewHarness wires these into an AppCoordinator on an asio loop, and dictateUntil drives one
 * press and release.
 */
#include "Auralis/Core/Text/BPETokenizer.h"
#include "HushnoteApp/AppCoordinator.h"
#include "HushnoteApp/LivePreview.h"
#include "HushnoteCore/WhisperTranscriber.h"
#include "tests/Fakes/FakeClock.h"
#include "tests/Fakes/FakePlatform.h"
#include "tests/Support/LoopWait.h"
#include "tests/Support/ScopedEnvironment.h"
#include "tests/Support/ScriptedWhisperModel.h"
#include "tests/Support/TemporaryDirectory.h"
#include "tests/Support/WhisperCheckpoint.h"

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <numbers>
#include <sstream>

namespace hushnote {
namespace {

using namespace std::chrono_literals;
using Preview = std::pair<std::string, std::string>;

// Makes a 330 Hz sine at a 16 kHz rate with amplitude 0.3; for example, 16000 samples are one
// second.
std::vector<float> tone(std::size_t count)
{
    std::vector<float> samples(count);
    for (std::size_t n = 0; n < samples.size(); ++n) {
        samples[n] = 0.3f * static_cast<float>(std::sin(2 * std::numbers::pi * 330 * static_cast<double>(n) / 16000));
    }
    return samples;
}

// A microphone that hears a tone: while recording, 16 samples a millisecond of real time
// have arrived (the preview reads them), and the file holds all of them at the stop.
class ToneMicrophone final : public AudioRecorder {
public:
    ToneMicrophone(std::filesystem::path directory, const Clock& clock) : directory_(std::move(directory)), clock_(clock) {}

    asio::awaitable<void> start() override
    {
        // Records whether samples were to be kept before each start, so tests can see whether the
        // coordinator asked for them.
        keptSamplesAtStart.push_back(keepsSamples_);
        // startedAt follows the fake clock, while the amount heard follows the real steady clock,
        // because the preview's passes and ticks run on real timers.
        startedAt_ = clock_.now();
        realStart_ = std::chrono::steady_clock::now();
        co_return;
    }
    std::optional<WallTime> startedAt() const override { return startedAt_; }
    std::filesystem::path stop() override
    {
        // Writes everything heard up to now, so the final transcription sees the whole recording.
        const auto all = heard();
        startedAt_.reset();
        std::filesystem::create_directories(directory_);
        const auto file = directory_ / "take-whisper.wav";
        testing::writeWav16kMono(file, all);
        return file;
    }
    void setKeepsSamples(bool keeps) override { keepsSamples_ = keeps; }
    Samples samplesSoFar(std::size_t from) const override
    {
        // Nothing is returned before start, after stop, or when keeping samples was not asked for.
        if (!startedAt_ || !keepsSamples_) {
            return {};
        }
        auto all = heard();
        Samples result;
        // total is the full length heard even when `from` lies past it, so the caller learns how
        // long the recording is.
        result.total = all.size();
        if (from < all.size()) {
            result.samples.assign(all.begin() + static_cast<std::ptrdiff_t>(from), all.end());
        }
        return result;
    }

    std::vector<bool> keptSamplesAtStart;

private:
    std::vector<float> heard() const
    {
        const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - realStart_);
        // 16 samples per elapsed millisecond matches 16 kHz; 250 ms gives 4000 samples.
        return tone(static_cast<std::size_t>(elapsed.count()) * 16);
    }

    std::filesystem::path directory_;
    const Clock& clock_;
    bool keepsSamples_ = false;
    std::optional<WallTime> startedAt_;
    std::chrono::steady_clock::time_point realStart_;
};

// Says the next of `passes` (the last one again once they run out) after `passDuration`, and
// "final words" for the recording. A pass looks at its flag every millisecond.
class ScriptedPreviewTranscriber final : public SpeechTranscriber, public PreviewTranscriber {
public:
    asio::awaitable<std::optional<std::string>> preview(
        std::vector<float> samples, std::shared_ptr<std::atomic<bool>> cancellation) override
    {
        sampleCounts.push_back(samples.size());
        // next_ grows with each call, and min clamps to the last entry. With {"a", "b"}, the third
        // and later calls say "b". An empty list makes at() throw.
        const auto text = passes.at(std::min(next_++, passes.size() - 1));
        // Shares the pass's flag so transcribe can see whether a pass is still under way and not
        // yet told to stop.
        running_ = cancellation;
        asio::steady_timer timer(co_await asio::this_coro::executor);
        const auto end = std::chrono::steady_clock::now() + passDuration;
        // Polls every millisecond, so a cancellation ends the pass within about a millisecond
        // instead of after passDuration.
        while (std::chrono::steady_clock::now() < end && !cancellation->load()) {
            timer.expires_after(1ms);
            co_await timer.async_wait(asio::use_awaitable);
        }
        running_.reset();
        // A cancelled pass yields nullopt, which the preview must not show.
        if (cancellation->load()) {
            ++cancelledPasses;
            co_return std::nullopt;
        }
        co_return text;
    }

    asio::awaitable<TranscriptResult> transcribe(std::filesystem::path, TranscriptionDiagnostics) override
    {
        // True only when a pass was running and its flag was not yet set at the moment the final
        // transcription began.
        passUnstoppedAtTranscribe = running_ && !running_->load();
        ++transcriptions;
        co_return TranscriptResult{"final words", "fake-model"};
    }

    std::vector<std::string> passes;
    std::chrono::milliseconds passDuration{0};
    std::vector<std::size_t> sampleCounts;
    int cancelledPasses = 0;
    int transcriptions = 0;
    bool passUnstoppedAtTranscribe = false;

private:
    std::size_t next_ = 0;
    std::shared_ptr<std::atomic<bool>> running_;
};

// Members are initialised in declaration order, so directory, clock, loop and the platform pieces
// all exist before the microphone, logger and coordinator that take them.
struct PreviewHarness {
    PreviewHarness()
        : microphone(directory.path() / "tmp", clock)
        , diagnostics(permissions, SystemFacts{"1.0 (1)", "Debian", 1})
        , metricsStore(directory.path() / "metrics.json", 20)
        , logger(directory.path() / "logs", clock)
        , coordinator(loop.get_executor(),
              CoordinatorComponents{diagnostics, monitor, microphone, inserter, clipboard, metricsStore, logger, clock})
    {
        coordinator.setRecordingToastController(&overlay);
        // 20 ms ticks let several passes happen within a short hold.
        coordinator.setLivePreviewInterval(20ms);
    }

    // Presses, holds until `held` is true, releases and runs the dictation to its end.
    void dictateUntil(const std::function<bool()>& held)
    {
        bool pressed = false;
        // The completion handler marks the press handled; the loop then runs until `held` also
        // holds.
        asio::co_spawn(loop, coordinator.handle(FunctionKeyEdge::pressed), [&](std::exception_ptr) { pressed = true; });
        ASSERT_TRUE(testing::runLoopUntil(loop, [&] { return pressed && held(); }));
        // The fake clock moves two seconds between press and release, so anything in the
        // coordinator that reads this clock sees a two-second hold, whatever real time elapsed.
        clock.advance(2s);
        bool released = false;
        asio::co_spawn(loop, coordinator.handle(FunctionKeyEdge::released), [&](std::exception_ptr) { released = true; });
        ASSERT_TRUE(testing::runLoopUntil(loop, [&] { return released; }));
        // Whatever the preview still had running ends too.
        testing::runLoopUntil(loop, [] { return false; }, 100ms);
    }

    // Reads the active log so tests can check that preview words never reach it.
    std::string log() { return testing::readFile(logger.activeLogURL()); }

    testing::TemporaryDirectory directory;
    testing::FakeClock clock;
    asio::io_context loop;
    testing::FakePermissions permissions;
    FunctionKeyMonitor monitor;
    ToneMicrophone microphone;
    testing::FakeTextInsertion inserter;
    testing::FakeClipboard clipboard;
    testing::FakeRecordingOverlay overlay;
    DiagnosticsStore diagnostics;
    FlowMetricsStore metricsStore;
    DiagnosticsLogger logger;
    AppCoordinator coordinator;
};

TEST(LivePreview, TheOverlayShowsTheWordsSoFarWithTheAgreedPrefixSettledAndTheLogNeverSeesThem)
{
    PreviewHarness h;
    auto transcriber = std::make_shared<ScriptedPreviewTranscriber>();
    // Each pass extends the previous one, so each shown prefix is the text of the pass before.
    transcriber->passes = {"secret one", "secret one two", "secret one two three"};
    h.coordinator.setWhisperTranscriber(transcriber);
    h.coordinator.setLivePreviewEnabled(true);
    EXPECT_TRUE(h.diagnostics.livePreview());

    h.dictateUntil([&] { return h.overlay.previews.size() >= 3; });

    ASSERT_GE(h.overlay.previews.size(), 3u);
    EXPECT_EQ(std::vector<Preview>(h.overlay.previews.begin(), h.overlay.previews.begin() + 3),
        (std::vector<Preview>{{"", "secret one"}, {"secret one", "two"}, {"secret one two", "three"}}));
    // Exactly one start happened, and it kept samples for the preview.
    EXPECT_EQ(h.microphone.keptSamplesAtStart, std::vector<bool>{true});
    // Each pass had the audio so far: more of it every time.
    ASSERT_GE(transcriber->sampleCounts.size(), 2u);
    // The first pass waited until at least kMinimumSamples had been recorded.
    EXPECT_GE(transcriber->sampleCounts.front(), LivePreview::kMinimumSamples);
    EXPECT_LT(transcriber->sampleCounts[0], transcriber->sampleCounts[1]);

    // The result comes from the whole recording, as without the preview.
    EXPECT_EQ(h.inserter.inserted, std::vector<std::string>{"final words "});
    EXPECT_EQ(transcriber->transcriptions, 1);
    EXPECT_EQ(h.overlay.states.back(), DictationState::idle);
    const auto log = h.log();
    // The preview words begin with "secret", so their absence from the log shows that no preview
    // text was logged.
    EXPECT_EQ(log.find("secret"), std::string::npos);
    EXPECT_NE(log.find("Dictation completed"), std::string::npos);
}

TEST(LivePreview, PassesSlowerThanTheIntervalAreSkippedNotQueuedAndTheReleaseStopsTheOneUnderWay)
{
    PreviewHarness h;
    auto transcriber = std::make_shared<ScriptedPreviewTranscriber>();
    transcriber->passes = {"slow words"};
    // Each pass takes 150 ms against 20 ms ticks, so about seven ticks fall inside each pass.
    transcriber->passDuration = 150ms;
    h.coordinator.setWhisperTranscriber(transcriber);
    h.coordinator.setLivePreviewEnabled(true);

    const auto pressed = std::chrono::steady_clock::now();
    // Held while the second pass computes.
    h.dictateUntil([&] { return transcriber->sampleCounts.size() == 2; });
    const auto held = std::chrono::steady_clock::now() - pressed;

    const auto preview = h.coordinator.livePreview();
    ASSERT_TRUE(preview);
    // The release stops the preview.
    EXPECT_FALSE(preview->isRunning());
    const auto& figures = preview->figures();
    EXPECT_EQ(figures.started, 2);
    // One pass at a time: every tick during a pass was dropped, none waited for its turn.
    EXPECT_GE(figures.skipped, 5);
    // Bounds the passes to the first one plus one per 150 ms of the hold.
    EXPECT_LE(figures.started, 1 + held / 150ms);
    // The second pass, still under way at the release, is cancelled exactly once, before the final
    // transcription starts.
    EXPECT_EQ(figures.cancelled, 1);
    EXPECT_EQ(transcriber->cancelledPasses, 1);
    EXPECT_FALSE(transcriber->passUnstoppedAtTranscribe);
    // Only the first pass's words appear; the cancelled pass shows nothing.
    EXPECT_EQ(h.overlay.previews, (std::vector<Preview>{{"", "slow words"}}));
    EXPECT_EQ(h.inserter.inserted, std::vector<std::string>{"final words "});
    EXPECT_EQ(h.log().find("slow words"), std::string::npos);
}

TEST(LivePreview, SwitchedOffOrWithoutAnOverlayNothingIsPreviewed)
{
    {
        PreviewHarness h;
        auto transcriber = std::make_shared<ScriptedPreviewTranscriber>();
        transcriber->passes = {"words"};
        h.coordinator.setWhisperTranscriber(transcriber);

        const auto pressed = std::chrono::steady_clock::now();
        // Holds for 200 ms of real time, about ten ticks, so a preview would have had time to run.
        h.dictateUntil([&] { return std::chrono::steady_clock::now() - pressed > 200ms; });

        EXPECT_TRUE(transcriber->sampleCounts.empty());
        EXPECT_TRUE(h.overlay.previews.empty());
        EXPECT_EQ(h.microphone.keptSamplesAtStart, std::vector<bool>{false});
        EXPECT_FALSE(h.coordinator.livePreview());
        EXPECT_EQ(h.inserter.inserted, std::vector<std::string>{"final words "});
    }
    // A session without a display has no overlay to show the words in.
    PreviewHarness h;
    auto transcriber = std::make_shared<ScriptedPreviewTranscriber>();
    transcriber->passes = {"words"};
    h.coordinator.setWhisperTranscriber(transcriber);
    // The preview is enabled but has no overlay, and no preview object is made.
    h.coordinator.setRecordingToastController(nullptr);
    h.coordinator.setLivePreviewEnabled(true);
    const auto pressed = std::chrono::steady_clock::now();
    h.dictateUntil([&] { return std::chrono::steady_clock::now() - pressed > 200ms; });
    EXPECT_TRUE(transcriber->sampleCounts.empty());
    EXPECT_FALSE(h.coordinator.livePreview());
    EXPECT_EQ(h.inserter.inserted, std::vector<std::string>{"final words "});
}

TEST(LivePreview, WithTheRealEngineThePreviewSettlesOnWhatTheDictationPastes)
{
    // The tokenizer encodes " the cat", and the model is scripted to produce exactly those tokens.
    const auto text = auralis::BPETokenizer::fromJson(testing::whisperTestTokenizerJson(51865))->encode(" the cat");
    const testing::ScriptedWhisperModel model(testing::ScriptedWhisperModel::englishTranscript(text, 1.0));
    PreviewHarness h;
    h.coordinator.setWhisperTranscriber(
        std::make_shared<WhisperTranscriber>(WhisperModelDescriptor{"openai_whisper-small", model.modelFolder()}));
    // A longer interval gives the real engine time between ticks.
    h.coordinator.setLivePreviewInterval(50ms);
    h.coordinator.setLivePreviewEnabled(true);

    h.dictateUntil([&] { return h.overlay.previews.size() >= 2; });

    ASSERT_GE(h.overlay.previews.size(), 2u);
    EXPECT_EQ(h.overlay.previews[0], (Preview{"", "the cat"}));
    // The second pass agrees fully with the first, so every word settles and the new tail is
    // empty.
    EXPECT_EQ(h.overlay.previews[1], (Preview{"the cat", ""}));
    EXPECT_EQ(h.inserter.inserted, std::vector<std::string>{"the cat "});
    EXPECT_EQ(h.log().find("the cat"), std::string::npos);
}

// A recording of `total` samples of silence, set by the test.
class SilentRecording final : public AudioRecorder {
public:
    asio::awaitable<void> start() override { co_return; }
    std::optional<WallTime> startedAt() const override { return std::nullopt; }
    std::filesystem::path stop() override { return {}; }
    Samples samplesSoFar(std::size_t from) const override
    {
        // Returns total minus from zeros, or none when from is at or past total, and always
        // reports total.
        return {std::vector<float>(from < total ? total - from : 0, 0.0f), total};
    }
    std::size_t total = 0;
};

TEST(LivePreview, BeyondOneWindowThePreviewMovesOnInStepsAndStartsAgreeingAfresh)
{
    asio::io_context loop;
    SilentRecording recording;
    testing::FakeRecordingOverlay overlay;
    auto transcriber = std::make_shared<ScriptedPreviewTranscriber>();
    transcriber->passes = {"a b", "a b c", "a b c d", "a b c d e"};
    // Sample count of one second at 16 kHz.
    constexpr std::size_t second = 16000;
    // Ticks far apart next to the test's 5 ms slices of the loop: each step's length is set
    // before the next tick.
    auto preview = std::make_shared<LivePreview>(loop.get_executor(), transcriber, recording, &overlay, 100ms);
    // Each step: the recording's length when a pass starts and what the pass is given.
    struct Step {
        std::size_t total;
        std::size_t given;
    };
    // The window holds at most 30 s and its start moves in 10 s steps. At 40 s the start moves
    // from 0 to 10 s, giving 30 s. At 41 s the start at 10 s would give 31 s, so it moves to 20 s,
    // giving 21 s. At 45 s the start stays at 20 s, giving 25 s.
    const Step steps[] = {
        {second / 4, 0},        // too short for a pass
        {12 * second, 12 * second},
        {40 * second, 30 * second},  // moved on by 10 s: [10 s, 40 s)
        {41 * second, 21 * second},  // longer than a window again: [20 s, 41 s)
        {45 * second, 25 * second},  // the same window
    };
    preview->start();
    std::size_t passes = 0;
    for (const auto& step : steps) {
        recording.total = step.total;
        if (step.given == 0) {
            // A quarter second covers only a couple of 100 ms ticks, and no pass must start on
            // that little audio.
            testing::runLoopUntil(loop, [] { return false; }, 250ms);
            EXPECT_TRUE(transcriber->sampleCounts.empty());
            continue;
        }
        ++passes;
        // Each step with audio must yield one more preview before the length changes again.
        ASSERT_TRUE(testing::runLoopUntil(loop, [&] { return overlay.previews.size() == passes; }));
        EXPECT_EQ(transcriber->sampleCounts.back(), step.given);
    }
    preview->stop();
    // Each move starts the agreement afresh; two passes in the same window settle.
    EXPECT_EQ(overlay.previews, (std::vector<Preview>{{"", "a b"}, {"", "a b c"}, {"", "a b c d"}, {"a b c d", "e"}}));
}

TEST(LivePreview, TheSettingsFileDecidesElseAMeasuredPassOverAFullWindowDoesAndTheSwitchIsStored)
{
    const auto text = auralis::BPETokenizer::fromJson(testing::whisperTestTokenizerJson(51865))->encode(" the cat");
    const testing::ScriptedWhisperModel model(testing::ScriptedWhisperModel::englishTranscript(text, 1.0));
    struct Case {
        const char* name;
        std::optional<std::string> settings;
        std::optional<bool> chosen;
    };
    // A string value is not a boolean, so it counts as not chosen and the decision falls to
    // measurement.
    const Case cases[] = {
        {"turned off", R"({"livePreview": false})", false},
        {"turned on", R"({"livePreview": true})", true},
        {"not chosen: measured", std::nullopt, std::nullopt},
        {"unreadable: measured", R"({"livePreview": "yes"})", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PreviewHarness h;
        testing::ScopedEnvironment config("XDG_CONFIG_HOME", h.directory.path().string());
        const auto file = h.directory.path() / "hushnote" / "settings.json";
        if (c.settings) {
            std::filesystem::create_directories(file.parent_path());
            testing::writeFile(file, *c.settings);
        }
        h.coordinator.setWhisperTranscriber(
            std::make_shared<WhisperTranscriber>(WhisperModelDescriptor{"openai_whisper-small", model.modelFolder()}));
        // Warming the runtimes leads to the decision, which is logged asynchronously; the loop
        // polls the log until the line appears.
        h.coordinator.warmLocalRuntimes();
        std::optional<std::map<std::string, std::string>> decision;
        std::string message;
        ASSERT_TRUE(testing::runLoopUntil(h.loop, [&] {
            std::istringstream lines(h.log());
            for (std::string line; std::getline(lines, line);) {
                // Every log line is one JSON object; the last matching line wins.
                const auto json = nlohmann::json::parse(line);
                if (json.at("category") == "setup.preview" && json.at("message").get<std::string>().starts_with("Live preview is")) {
                    message = json.at("message");
                    decision = json.at("metadata").get<std::map<std::string, std::string>>();
                }
            }
            return decision.has_value();
        }));
        EXPECT_EQ(message, h.coordinator.livePreviewEnabled() ? "Live preview is on" : "Live preview is off");
        EXPECT_EQ(h.diagnostics.livePreview(), h.coordinator.livePreviewEnabled());
        if (c.chosen) {
            EXPECT_EQ(decision->at("source"), "settings");
            EXPECT_EQ(h.coordinator.livePreviewEnabled(), *c.chosen);
        } else {
            EXPECT_EQ(decision->at("source"), "measured");
            const double milliseconds = std::stod(decision->at("windowPassMilliseconds"));
            EXPECT_GT(milliseconds, 0);
            // When measured, the preview turns on only if a pass over a full window took under
            // 1000 ms.
            EXPECT_EQ(h.coordinator.livePreviewEnabled(), milliseconds < 1000);
        }
    }

    // The window's switch applies at once and is remembered beside the other keys.
    PreviewHarness h;
    testing::ScopedEnvironment config("XDG_CONFIG_HOME", h.directory.path().string());
    const auto file = h.directory.path() / "hushnote" / "settings.json";
    std::filesystem::create_directories(file.parent_path());
    // An existing key that must survive the write.
    testing::writeFile(file, R"({"speechModel": "small"})");
    h.coordinator.chooseLivePreview(true);
    EXPECT_TRUE(h.coordinator.livePreviewEnabled());
    EXPECT_TRUE(h.diagnostics.livePreview());
    // Compares parsed JSON, so key order and whitespace in the file do not matter.
    EXPECT_EQ(nlohmann::json::parse(testing::readFile(file)), nlohmann::json::parse(R"({"speechModel": "small", "livePreview": true})"));
    h.coordinator.chooseLivePreview(false);
    EXPECT_FALSE(h.coordinator.livePreviewEnabled());
    EXPECT_EQ(nlohmann::json::parse(testing::readFile(file)).at("livePreview"), false);
}

} // namespace
} // namespace hushnote
