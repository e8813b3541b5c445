// End-to-end transcription through the Auralis facade on random weights of
// openai/whisper-small's shape, with decoding capped at a fixed number of tokens per window
// (sample length 32, no temperature fallback). Reports where the decoding loop's time goes:
// model predictions against everything else the loop does per step (filters, sampling,
// key/value cache updates, bookkeeping), and that remainder as a share of a decoder step.
// Target: the non-prediction share stays under 5 % of a step.
//
// The engine runs with the default compute units (the fast path: bfloat16 matrix products
// where the processor has AVX512_BF16). Targets for the 5 s recording, decoding capped at 25
// tokens, model loaded beforehand: at most 2.5 s end to end; peak memory (max_rss_MiB, the
// process's high-water mark: run this benchmark alone) at most 1.2 GiB. load_s is the time
// to load the three stages.
//
// Run: build-bench/bin/hushnote_bench --benchmark_filter=Transcription
#include "Auralis/Core/Auralis.h"
#include "Auralis/Runtime/ModelImporter.h"

#include "tests/Support/WhisperCheckpoint.h"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <vector>

namespace {

namespace fs = std::filesystem;

template <typename T>
T await(asio::awaitable<T> operation)
{
    asio::io_context context;
    auto future = asio::co_spawn(context, std::move(operation), asio::use_future);
    context.run();
    return future.get();
}

// The whisper-small-shaped engine, generated, imported and loaded once per run.
class SmallEngine {
public:
    static auralis::Auralis& instance()
    {
        return *shared().engine_;
    }
    static double loadSeconds() { return shared().loadSeconds_; }

private:
    static SmallEngine& shared()
    {
        static SmallEngine engine;
        return engine;
    }

    SmallEngine()
    {
        std::string pattern = (fs::temp_directory_path() / "hushnote-bench-engine-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            std::abort();
        }
        const fs::path root = pattern;
        hushnote::testing::WhisperCheckpointLayout layout;
        layout.dModel = 768;
        layout.encoderLayers = 12;
        layout.decoderLayers = 12;
        layout.heads = 12;
        layout.ffnDim = 3072;
        layout.alignmentHeads = { { 5, 3 }, { 5, 9 }, { 8, 0 }, { 8, 4 }, { 8, 7 }, { 8, 8 }, { 9, 0 }, { 9, 7 }, { 9, 9 }, { 10, 5 } };
        hushnote::testing::writeWhisperCheckpoint(root / "checkpoint", layout);
        auralis::runtime::importCheckpoint(root / "checkpoint", root / "model");
        fs::remove_all(root / "checkpoint");
        auralis::AuralisConfig config;
        config.modelFolder = (root / "model").string();
        const auto start = std::chrono::steady_clock::now();
        engine_ = await(auralis::Auralis::create(config));
        loadSeconds_ = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        fs::remove_all(root);
    }

    std::unique_ptr<auralis::Auralis> engine_;
    double loadSeconds_ = 0;
};

std::vector<float> noise(double seconds)
{
    std::vector<float> samples(static_cast<std::size_t>(seconds * 16000));
    std::mt19937 random(11);
    std::normal_distribution<float> distribution(0.0f, 0.1f);
    for (auto& sample : samples) {
        sample = distribution(random);
    }
    return samples;
}

void BM_TranscriptionEndToEnd(benchmark::State& state)
{
    auto& engine = SmallEngine::instance();
    const auto audio = noise(static_cast<double>(state.range(0)));
    auralis::DecodingOptionsArguments arguments;
    arguments.sampleLength = static_cast<int>(state.range(1));
    arguments.temperatureFallbackCount = 0;
    arguments.withoutTimestamps = false;
    const auralis::DecodingOptions options(arguments);

    auralis::TranscriptionTimings fastest;
    fastest.fullPipeline = 0;
    // The first iteration warms up; the others give min / median / max.
    std::vector<double> wallSeconds;
    bool warm = false;
    for (auto _ : state) {
        engine.clearState();
        const auto start = std::chrono::steady_clock::now();
        const auto results = await(engine.transcribe(audio, options));
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (!warm) {
            warm = true;
            continue;
        }
        wallSeconds.push_back(wall);
        const auto timings = results.at(0)->timings();
        if (fastest.fullPipeline == 0 || timings.fullPipeline < fastest.fullPipeline) {
            fastest = timings;
        }
    }
    std::sort(wallSeconds.begin(), wallSeconds.end());
    if (!wallSeconds.empty()) {
        state.counters["wall_min_ms"] = wallSeconds.front() * 1e3;
        state.counters["wall_median_ms"] = wallSeconds[wallSeconds.size() / 2] * 1e3;
        state.counters["wall_max_ms"] = wallSeconds.back() * 1e3;
    }
    const double steps = std::max(1.0, fastest.totalDecodingLoops);
    const double predictionPerStep = fastest.decodingPredictions / steps;
    const double nonPredictionPerStep = fastest.decodingNonPrediction / steps;
    rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    state.counters["load_s"] = SmallEngine::loadSeconds();
    state.counters["max_rss_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
    state.counters["full_ms"] = fastest.fullPipeline * 1e3;
    state.counters["mel_ms"] = fastest.logmels * 1e3;
    state.counters["encoder_ms"] = fastest.encoding * 1e3;
    state.counters["steps"] = fastest.totalDecodingLoops;
    state.counters["prediction_ms_per_step"] = predictionPerStep * 1e3;
    state.counters["non_prediction_us_per_step"] = nonPredictionPerStep * 1e6;
    state.counters["filtering_us_per_step"] = fastest.decodingFiltering / steps * 1e6;
    state.counters["sampling_us_per_step"] = fastest.decodingSampling / steps * 1e6;
    state.counters["kv_caching_us_per_step"] = fastest.decodingKvCaching / steps * 1e6;
    state.counters["non_prediction_share_pct"] = predictionPerStep > 0 ? 100.0 * nonPredictionPerStep / predictionPerStep : 0;
}

} // namespace

// {seconds of audio, tokens per window}
BENCHMARK(BM_TranscriptionEndToEnd)->Args({ 5, 25 })->Args({ 30, 32 })->Unit(benchmark::kMillisecond)->Iterations(6);
