// What the user's vocabulary costs a dictation: the decoder is prompted with <|startofprev|>
// and the vocabulary's tokens, which it reads one decoder step each before the transcript's
// first token. Random weights of openai/whisper-small's shape, a 5 s recording, 25 tokens
// sampled after the prompt (no temperature fallback), with a 100-token prompt against none.
// Reports the decoder step time (prediction only, and the whole loop per step), the steps
// taken, the decoding loop in total and the whole transcription, min / median / max over 5
// timed runs after a warm-up.
//
// Run: build-bench/bin/hushnote_bench --benchmark_filter=VocabularyPrompt
#include "bench/SmallWhisperEngine.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

namespace {

using hushnote::bench::await;

constexpr std::int64_t kSampledTokens = 25;

std::vector<double> sorted(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values;
}

void report(benchmark::State& state, const char* name, std::vector<double> values, double scale)
{
    if (values.empty()) {
        return;
    }
    values = sorted(std::move(values));
    state.counters[std::string(name) + "_min"] = values.front() * scale;
    state.counters[std::string(name) + "_median"] = values[values.size() / 2] * scale;
    state.counters[std::string(name) + "_max"] = values.back() * scale;
}

void BM_VocabularyPrompt(benchmark::State& state)
{
    auto& engine = hushnote::bench::SmallWhisperEngine::instance();
    const auto audio = hushnote::bench::noise(5.0);
    const auto promptLength = state.range(0);

    auralis::DecodingOptionsArguments arguments;
    arguments.temperatureFallbackCount = 0;
    arguments.withoutTimestamps = false;
    // Forced: <|startofprev|> and the prompt, then <|startoftranscript|>, language, task and
    // the first timestamp; the loop bound counts positions, prompt included.
    std::int64_t forced = 4;
    if (promptLength > 0) {
        // Text tokens of the engine's vocabulary, as a word list would give.
        std::vector<std::int64_t> prompt;
        for (std::int64_t k = 0; k < promptLength; ++k) {
            prompt.push_back(1000 + 37 * k % 40000);
        }
        arguments.promptTokens = prompt;
        forced += 1 + promptLength;
    }
    arguments.sampleLength = forced - 1 + kSampledTokens;
    const auralis::DecodingOptions options(arguments);

    std::vector<double> stepSeconds;
    std::vector<double> loopStepSeconds;
    std::vector<double> loopSeconds;
    std::vector<double> fullSeconds;
    double steps = 0;
    bool warm = false;
    for (auto _ : state) {
        engine.clearState();
        const auto results = await(engine.transcribe(audio, options));
        if (!warm) {
            warm = true;
            continue;
        }
        const auto timings = results.at(0)->timings();
        steps = timings.totalDecodingLoops;
        const double loops = std::max(1.0, timings.totalDecodingLoops);
        stepSeconds.push_back(timings.decodingPredictions / loops);
        loopStepSeconds.push_back(timings.decodingLoop / loops);
        loopSeconds.push_back(timings.decodingLoop);
        fullSeconds.push_back(timings.fullPipeline);
    }
    state.counters["prompt_tokens"] = static_cast<double>(promptLength);
    state.counters["steps"] = steps;
    report(state, "prediction_ms_per_step", stepSeconds, 1e3);
    report(state, "loop_ms_per_step", loopStepSeconds, 1e3);
    report(state, "decoding_loop_ms", loopSeconds, 1e3);
    report(state, "full_ms", fullSeconds, 1e3);
}

} // namespace

BENCHMARK(BM_VocabularyPrompt)->Arg(0)->Arg(100)->Unit(benchmark::kMillisecond)->Iterations(6);
