// The live preview's price on whisper-small-shaped weights (random, with the decoder steered
// to say a fixed transcript of about three tokens a second, so every pass decodes as much as
// real speech would): a real coordinator, the real transcriber and a microphone that hears a
// tone in real time.
//
// - LivePreviewCpuShare: the process's CPU time while a 10 s dictation is held, with the
//   preview on and off, as a share of the wall time (cpu_cores: 1.0 is one core busy) and of
//   the machine (cpu_share_pct, all cores); passes started and ticks skipped.
// - LivePreviewReleaseToPaste/{seconds}/{preview}: from the key's release to the paste, for
//   5 s and 20 s dictations with the preview off (0) and on (1, a pass every second; the pass
//   under way at the release is stopped). Target: no slower with the preview.
// - LivePreviewWindowPass: the start-up estimate of a pass over a full 30 s window (which
//   decides the preview's default) against a real pass over 30 s.
//
// Run alone, it holds the key in real time: build-bench/bin/hushnote_bench --benchmark_filter=LivePreview
#include "Auralis/Core/Text/BPETokenizer.h"
#include "HushnoteApp/AppCoordinator.h"
#include "HushnoteApp/LivePreview.h"
#include "HushnoteCore/WhisperTranscriber.h"

#include "tests/Fakes/FakePlatform.h"
#include "tests/Support/LoopWait.h"
#include "tests/Support/ScriptedWhisperModel.h"
#include "tests/Support/TemporaryDirectory.h"
#include "tests/Support/WhisperCheckpoint.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <numbers>

namespace {

using namespace std::chrono_literals;
using namespace hushnote;

std::vector<float> tone(std::size_t count)
{
    std::vector<float> samples(count);
    for (std::size_t n = 0; n < samples.size(); ++n) {
        samples[n] = 0.3f * static_cast<float>(std::sin(2 * std::numbers::pi * 330 * static_cast<double>(n) / 16000));
    }
    return samples;
}

// Hears a tone in real time from its start: 16 samples a millisecond.
class ToneMicrophone final : public AudioRecorder {
public:
    explicit ToneMicrophone(std::filesystem::path directory) : directory_(std::move(directory)) {}

    asio::awaitable<void> start() override
    {
        startedAt_ = clock_.now();
        realStart_ = std::chrono::steady_clock::now();
        co_return;
    }
    std::optional<WallTime> startedAt() const override { return startedAt_; }
    std::filesystem::path stop() override
    {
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
        if (!startedAt_ || !keepsSamples_) {
            return {};
        }
        const auto all = heard();
        Samples result;
        result.total = all.size();
        if (from < all.size()) {
            result.samples.assign(all.begin() + static_cast<std::ptrdiff_t>(from), all.end());
        }
        return result;
    }

private:
    std::vector<float> heard() const
    {
        const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - realStart_);
        return tone(static_cast<std::size_t>(elapsed.count()) * 16);
    }

    std::filesystem::path directory_;
    SystemClock clock_;
    bool keepsSamples_ = false;
    std::optional<WallTime> startedAt_;
    std::chrono::steady_clock::time_point realStart_;
};

// A whisper-small-shaped model saying about `seconds` worth of words (3.2 tokens a second).
const testing::ScriptedWhisperModel& smallModel(int seconds)
{
    static std::map<int, std::unique_ptr<testing::ScriptedWhisperModel>> models;
    auto& model = models[seconds];
    if (!model) {
        const auto sentence = auralis::BPETokenizer::fromJson(testing::whisperTestTokenizerJson(51865))
                                  ->encode(" the cat sat on the mat and looked at the garden");
        std::vector<std::int64_t> text;
        const auto count = static_cast<std::size_t>(std::lround(3.2 * seconds));
        while (text.size() < count) {
            text.push_back(sentence[text.size() % sentence.size()]);
        }
        testing::WhisperCheckpointLayout layout;
        layout.dModel = 768;
        layout.encoderLayers = 12;
        layout.decoderLayers = 12;
        layout.heads = 12;
        layout.ffnDim = 3072;
        layout.alignmentHeads = {{5, 3}, {5, 9}, {8, 0}, {8, 4}, {8, 7}, {8, 8}, {9, 0}, {9, 7}, {9, 9}, {10, 5}};
        model = std::make_unique<testing::ScriptedWhisperModel>(
            testing::ScriptedWhisperModel::englishTranscript(text, static_cast<double>(seconds)), layout);
    }
    return *model;
}

struct Dictation {
    explicit Dictation(const testing::ScriptedWhisperModel& model, bool preview)
        : microphone(directory.path() / "tmp")
        , diagnostics(permissions, SystemFacts{"1.0 (1)", "Debian", 1})
        , metricsStore(directory.path() / "metrics.json", 20)
        , logger(directory.path() / "logs", clock)
        , coordinator(loop.get_executor(),
              CoordinatorComponents{diagnostics, monitor, microphone, inserter, clipboard, metricsStore, logger, clock})
    {
        auto transcriber = std::make_shared<WhisperTranscriber>(WhisperModelDescriptor{"openai_whisper-small", model.modelFolder()});
        auto warm = asio::co_spawn(loop, transcriber->warmup(), asio::use_future);
        testing::runLoopUntil(loop, [&] { return warm.wait_for(0s) == std::future_status::ready; }, 600s);
        warm.get();
        coordinator.setWhisperTranscriber(transcriber);
        coordinator.setRecordingToastController(&overlay);
        coordinator.setLivePreviewEnabled(preview);
    }

    // Holds the key for `hold`, releases it and returns the seconds from the release to the
    // paste; `whileHeld` sees the CPU seconds the process spent while the key was held.
    double dictate(std::chrono::milliseconds hold, double* cpuWhileHeld = nullptr)
    {
        // The waits below sleep in the loop instead of spinning when it has nothing to do.
        auto guard = asio::make_work_guard(loop);
        const auto cpuBefore = cpuSeconds();
        asio::co_spawn(loop, coordinator.handle(FunctionKeyEdge::pressed), asio::detached);
        const auto pressed = std::chrono::steady_clock::now();
        testing::runLoopUntil(loop, [&] { return std::chrono::steady_clock::now() - pressed >= hold; }, hold + 10s);
        if (cpuWhileHeld) {
            *cpuWhileHeld = cpuSeconds() - cpuBefore;
        }
        inserter.inserted.clear();
        const auto released = std::chrono::steady_clock::now();
        asio::co_spawn(loop, coordinator.handle(FunctionKeyEdge::released), asio::detached);
        testing::runLoopUntil(loop, [&] { return !inserter.inserted.empty(); }, 600s);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - released).count();
        pastedCharacters = inserter.inserted.empty() ? 0 : inserter.inserted.front().size();
        speechModelMilliseconds = lastSpeechModelMilliseconds();
        // Lets a stopped pass leave the transcriber before the next dictation.
        testing::runLoopUntil(loop, [] { return false; }, 300ms);
        return seconds;
    }

    // The last dictation's "Speech model succeeded" duration from the log.
    double lastSpeechModelMilliseconds()
    {
        double milliseconds = 0;
        std::ifstream lines(logger.activeLogURL());
        for (std::string line; std::getline(lines, line);) {
            const auto json = nlohmann::json::parse(line);
            if (json.at("message") == "Speech model succeeded") {
                milliseconds = std::stod(json.at("metadata").at("durationMilliseconds").get<std::string>());
            }
        }
        return milliseconds;
    }

    static double cpuSeconds()
    {
        rusage usage{};
        ::getrusage(RUSAGE_SELF, &usage);
        const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
        return seconds(usage.ru_utime) + seconds(usage.ru_stime);
    }

    std::size_t pastedCharacters = 0;
    double speechModelMilliseconds = 0;
    testing::TemporaryDirectory directory;
    SystemClock clock;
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

void setLoadAverage(benchmark::State& state)
{
    double load[1] = {0};
    if (::getloadavg(load, 1) == 1) {
        state.counters["load_average"] = load[0];
    }
}

void BM_LivePreviewCpuShare(benchmark::State& state)
{
    const bool preview = state.range(0) != 0;
    Dictation dictation(smallModel(10), preview);
    for (auto _ : state) {
        double cpu = 0;
        const double release = dictation.dictate(10s, &cpu);
        state.counters["cpu_cores"] = cpu / 10.0;
        state.counters["cpu_share_pct"] = 100.0 * cpu / (10.0 * static_cast<double>(::sysconf(_SC_NPROCESSORS_ONLN)));
        state.counters["release_to_paste_ms"] = release * 1e3;
        state.counters["pasted_characters"] = static_cast<double>(dictation.pastedCharacters);
        state.counters["speech_model_ms"] = dictation.speechModelMilliseconds;
        if (const auto& live = dictation.coordinator.livePreview()) {
            state.counters["passes"] = live->figures().started;
            state.counters["shown"] = live->figures().shown;
            state.counters["skipped_ticks"] = live->figures().skipped;
        }
    }
    setLoadAverage(state);
}

void BM_LivePreviewReleaseToPaste(benchmark::State& state)
{
    const int seconds = static_cast<int>(state.range(0));
    const bool preview = state.range(1) != 0;
    Dictation dictation(smallModel(seconds), preview);
    std::vector<double> times;
    std::vector<double> speechModel;
    std::vector<double> rest;
    for (auto _ : state) {
        const double taken = dictation.dictate(std::chrono::seconds(seconds));
        times.push_back(taken * 1e3);
        speechModel.push_back(dictation.speechModelMilliseconds);
        rest.push_back(taken * 1e3 - dictation.speechModelMilliseconds);
    }
    const auto median = [](std::vector<double> values) {
        std::sort(values.begin(), values.end());
        return values[values.size() / 2];
    };
    state.counters["pasted_characters"] = static_cast<double>(dictation.pastedCharacters);
    state.counters["min_ms"] = *std::min_element(times.begin(), times.end());
    state.counters["median_ms"] = median(times);
    state.counters["max_ms"] = *std::max_element(times.begin(), times.end());
    // The engine's own time for the recording, and everything else from the release to the
    // paste (the recorder's stop, waiting for a stopped pass, the voice-activity stage, the
    // paste): the preview's price lies in the second.
    state.counters["speech_model_median_ms"] = median(speechModel);
    state.counters["rest_median_ms"] = median(rest);
    state.counters["rest_max_ms"] = *std::max_element(rest.begin(), rest.end());
    if (const auto& live = dictation.coordinator.livePreview()) {
        state.counters["stopped_at_release"] = live->figures().cancelled;
    }
    setLoadAverage(state);
}

// The start-up estimate of a preview pass over a full 30 s window against such a pass (30 s
// of tone, 96 tokens said).
void BM_LivePreviewWindowPass(benchmark::State& state)
{
    const auto& model = smallModel(30);
    WhisperTranscriber transcriber(WhisperModelDescriptor{"openai_whisper-small", model.modelFolder()});
    asio::io_context loop;
    const auto run = [&](auto operation) {
        auto future = asio::co_spawn(loop, std::move(operation), asio::use_future);
        loop.restart();
        loop.run();
        return future.get();
    };
    run(transcriber.warmup());
    for (auto _ : state) {
        state.counters["estimate_ms"] = run(transcriber.measurePreviewPass()) * 1e3;
        const auto start = std::chrono::steady_clock::now();
        const auto text = run(transcriber.preview(tone(30 * 16000), std::make_shared<std::atomic<bool>>(false)));
        state.counters["pass_ms"] = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        state.counters["pass_characters"] = text ? static_cast<double>(text->size()) : 0.0;
    }
    setLoadAverage(state);
}

} // namespace

BENCHMARK(BM_LivePreviewWindowPass)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_LivePreviewCpuShare)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1);
// {seconds held, preview}
BENCHMARK(BM_LivePreviewReleaseToPaste)
    ->Args({5, 0})->Args({5, 1})->Args({20, 0})->Args({20, 1})
    ->Unit(benchmark::kMillisecond)->Iterations(3);
