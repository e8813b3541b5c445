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
#include "bench/SmallWhisperEngine.h"

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <vector>

namespace {

using hushnote::bench::await;
using hushnote::bench::noise;
using SmallEngine = hushnote::bench::SmallWhisperEngine;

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
