// The clean-up step's own work on every dictation: the spoken-correction rules, the chat
// request Hushnote builds, and the guard that judges the answer. The language model's time is
// not ours; the second family runs the whole orchestrated step against the fake Ollama server
// over loopback to show what the HTTP exchange adds around it.
#include "HushnoteCore/CleanupGuard.h"
#include "HushnoteCore/CleanupOrchestrator.h"
#include "HushnoteCore/OllamaCleanupProvider.h"
#include "HushnoteCore/OllamaRecords.h"
#include "HushnoteCore/SpokenCorrectionNormalizer.h"
#include "tests/Fakes/FakeOllamaProcess.h"
#include "tests/Support/AsyncTesting.h"

#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <string>

namespace {

// A dictation of `words` words in sentences of ten, with the tokens the guard protects.
std::string transcript(int words)
{
    static const char* const pool[] = {"so", "we", "should", "send", "the", "report", "to", "anna", "by", "friday",
        "and", "meet", "at", "10:30", "about", "config.yaml", "then", "mail", "bob@example.org", "please"};
    std::string text;
    for (int i = 0; i < words; ++i) {
        text += pool[i % 20];
        text += (i % 10 == 9) ? ". " : " ";
    }
    return text;
}

// What a good model answers: the same words, the first capitalised, ending with a full stop.
std::string cleaned(std::string text)
{
    while (!text.empty() && text.back() == ' ') {
        text.pop_back();
    }
    text[0] = 'S';
    if (text.back() != '.') {
        text += '.';
    }
    return text;
}

void BM_CleanupOwnWork(benchmark::State& state)
{
    const std::string raw = transcript(static_cast<int>(state.range(0)));
    const std::string answer = cleaned(raw);
    const hushnote::CleanupGuard guard(1.75, 0.35, 0.7);
    const auto prompt = hushnote::CleanupPrompt::v3();
    for (auto _ : state) {
        const std::string normalised = hushnote::SpokenCorrectionNormalizer::normalize(raw);
        hushnote::OllamaChatRequest request;
        request.model = "gemma4:e2b";
        request.stream = true;
        request.messages = {{"system", prompt.system},
            {"user", "Reformat only the literal transcript inside <transcript>. Return only the edited transcript "
                     "text without tags.\n<transcript>\n"
                    + normalised + "\n</transcript>"}};
        const std::string body = nlohmann::json(request).dump();
        const std::string accepted = guard.validate(normalised, answer);
        benchmark::DoNotOptimize(body);
        benchmark::DoNotOptimize(accepted);
    }
    state.SetLabel(std::to_string(state.range(0)) + " words");
}
BENCHMARK(BM_CleanupOwnWork)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

void BM_CleanupGuardOnly(benchmark::State& state)
{
    const std::string raw = transcript(static_cast<int>(state.range(0)));
    const std::string answer = cleaned(raw);
    const hushnote::CleanupGuard guard(1.75, 0.35, 0.7);
    for (auto _ : state) {
        benchmark::DoNotOptimize(guard.validate(raw, answer));
    }
}
BENCHMARK(BM_CleanupGuardOnly)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

void BM_CleanupNormalizerOnly(benchmark::State& state)
{
    const std::string raw = transcript(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(hushnote::SpokenCorrectionNormalizer::normalize(raw));
    }
}
BENCHMARK(BM_CleanupNormalizerOnly)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

// The whole step as a dictation runs it: prepare (version, tags, loaded models), the streamed
// chat over loopback, the guard. The fake answers at once, so this is Hushnote's side plus the
// loopback exchanges.
void BM_CleanupAgainstFakeServer(benchmark::State& state)
{
    hushnote::testing::FakeOllamaProcess fake(nlohmann::json{{"quiet", true}, {"loadedModels", {"gemma4:e2b"}}});
    fake.records().install("gemma4:e2b");
    asio::io_context loop;
    asio::thread_pool pool{2};
    const auto session = std::make_shared<hushnote::LoopbackHttpSession>();
    auto provider = std::make_shared<hushnote::OllamaCleanupProvider>(
        pool.get_executor(), hushnote::OllamaClient(fake.baseURL(), session), "gemma4:e2b", "ollama");
    hushnote::CleanupOrchestrator orchestrator(pool.get_executor(), {provider}, hushnote::CleanupGuard(1.75, 0.35, 0.7));
    const std::string raw = transcript(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        const auto result = hushnote::testing::runToCompletion(loop, orchestrator.clean(raw, hushnote::CleanupPrompt::v3()));
        if (result.usedRawFallback) {
            state.SkipWithError("the fake's answer was refused");
            break;
        }
    }
    state.SetLabel(std::to_string(state.range(0)) + " words");
}
BENCHMARK(BM_CleanupAgainstFakeServer)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
