/*
 * Runs clean-up, snapshot and warm-up requests on one strand: each public coroutine spawns its
 * private OnStrand twin there and awaits it, so the caller resumes on its own executor. Cleaning
 * first normalises spoken corrections, then walks the providers in order, preparing, asking and
 * validating each. The first accepted answer wins, and each failure before it is recorded with the
 * provider's name and a stack trace. If all fail, the normalised transcript is returned as the raw
 * fallback.
 */
#include "HushnoteCore/CleanupOrchestrator.h"

#include "Foundation/StackTrace.h"
#include "HushnoteCore/SpokenCorrectionNormalizer.h"
#include "HushnoteCore/UnicodeText.h"

namespace hushnote {

CleanupOrchestrator::CleanupOrchestrator(
    Executor executor, std::vector<std::shared_ptr<CleanupProvider>> providers, CleanupGuard guardrail)
    : strand_(asio::make_strand(std::move(executor)))
    , providers_(std::move(providers))
    , guardrail_(guardrail)
{
}

asio::awaitable<CleanupResult> CleanupOrchestrator::clean(std::string text, CleanupPrompt prompt)
{
    co_return co_await asio::co_spawn(
        strand_, cleanOnStrand(std::move(text), std::move(prompt)), asio::use_awaitable);
}

asio::awaitable<std::vector<CleanupRuntimeSnapshot>> CleanupOrchestrator::snapshots()
{
    co_return co_await asio::co_spawn(strand_, snapshotsOnStrand(), asio::use_awaitable);
}

asio::awaitable<std::optional<CleanupRuntimeSnapshot>> CleanupOrchestrator::prepareFirstAvailable()
{
    co_return co_await asio::co_spawn(strand_, prepareFirstAvailableOnStrand(), asio::use_awaitable);
}

asio::awaitable<CleanupResult> CleanupOrchestrator::cleanOnStrand(std::string text, CleanupPrompt prompt)
{
    // Providers and the guardrail both see this normalised text, so the words a spoken correction
    // withdrew are already gone.
    const std::string transcript = SpokenCorrectionNormalizer::normalize(text);
    if (transcript.empty()) {
        // A model asked about nothing can only make something up.
        co_return CleanupResult{"", kRawProvider, true, std::string(kNothingToClean), {}};
    }
    std::vector<CleanupProviderFailure> failures;
    for (const auto& provider : providers_) {
        // The error is caught into a pointer and handled after the try block, because co_await,
        // needed for the snapshot below, may not appear inside a catch handler.
        std::exception_ptr error;
        std::string accepted;
        try {
            co_await provider->prepare();
            const std::string answer = co_await provider->clean(transcript, prompt);
            // validate throws CleanupGuardFailure, so a rejected answer takes the same failure
            // path as a provider error, and the next provider is tried.
            accepted = guardrail_.validate(transcript, answer, prompt.protectedWords);
        } catch (...) {
            error = std::current_exception();
        }
        if (!error) {
            const auto snapshot = co_await provider->snapshot();
            co_return CleanupResult{
                removingEscapeCharacters(accepted), snapshot.provider, false, std::nullopt, std::move(failures)};
        }
        auto stackTrace = currentStackTrace();
        const auto snapshot = co_await provider->snapshot();
        failures.emplace_back(snapshot.provider, error, std::move(stackTrace));
    }
    // Every provider failed, so the normalised transcript is returned, not the caller's original
    // text, with all failures in provider order.
    co_return CleanupResult{
        removingEscapeCharacters(transcript), kRawProvider, true, std::string(kFallbackReason), std::move(failures)};
}

asio::awaitable<std::vector<CleanupRuntimeSnapshot>> CleanupOrchestrator::snapshotsOnStrand()
{
    std::vector<CleanupRuntimeSnapshot> list;
    list.reserve(providers_.size());
    for (const auto& provider : providers_) {
        list.push_back(co_await provider->snapshot());
    }
    co_return list;
}

asio::awaitable<std::optional<CleanupRuntimeSnapshot>> CleanupOrchestrator::prepareFirstAvailableOnStrand()
{
    for (const auto& provider : providers_) {
        bool prepared = false;
        try {
            // Uses warm() rather than prepare(), so this may wait for a model download; the first
            // success ends the loop, and later providers are not warmed.
            co_await provider->warm();
            prepared = true;
        } catch (...) {
            // Dropped on purpose: the provider records why in its snapshot.
        }
        if (prepared) {
            co_return co_await provider->snapshot();
        }
    }
    co_return std::nullopt;
}

} // namespace hushnote
