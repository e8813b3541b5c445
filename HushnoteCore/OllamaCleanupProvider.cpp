/*
 * Every clean-up call runs on one strand, so the runtime snapshot and the pull record are touched
 * by one coroutine at a time. prepare() checks the version, the installed list and the loaded
 * list, then preloads, writing each stage into the snapshot. A missing model starts one background
 * pull, and prepare() fails at once. warm() loops over prepare() and waits on the pull's timer
 * until runPull marks the pull finished and cancels the timer. Pull progress arrives on another
 * thread and is posted back onto the strand before it touches the snapshot.
 */
#include "HushnoteCore/OllamaCleanupProvider.h"

#include "HushnoteCore/OllamaClientError.h"

#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>

namespace hushnote {

using Status = CleanupRuntimeSnapshot::Status;

// The snapshot starts unavailable, with no version or detail, until the first prepare() writes it.
OllamaCleanupProvider::OllamaCleanupProvider(
    Executor executor, OllamaClient client, std::string model, std::string providerName)
    : strand_(asio::make_strand(std::move(executor)))
    , client_(std::move(client))
    , model_(std::move(model))
    , providerName_(std::move(providerName))
    , runtime_{providerName_, client_.endpoint().url(), model_, std::nullopt, Status::unavailable, std::nullopt}
{
}

asio::awaitable<CleanupRuntimeSnapshot> OllamaCleanupProvider::snapshot()
{
    // Each public call hops onto the strand and runs there, then resumes the caller on its own
    // executor, so calls from different threads never interleave inside the provider.
    co_return co_await asio::co_spawn(strand_, snapshotOnStrand(), asio::use_awaitable);
}

asio::awaitable<void> OllamaCleanupProvider::prepare()
{
    co_await asio::co_spawn(strand_, prepareOnStrand(), asio::use_awaitable);
}

asio::awaitable<std::string> OllamaCleanupProvider::clean(std::string text, CleanupPrompt prompt)
{
    co_return co_await asio::co_spawn(strand_, cleanOnStrand(std::move(text), std::move(prompt)), asio::use_awaitable);
}

asio::awaitable<void> OllamaCleanupProvider::warm()
{
    co_await asio::co_spawn(strand_, warmOnStrand(), asio::use_awaitable);
}

asio::awaitable<CleanupRuntimeSnapshot> OllamaCleanupProvider::snapshotOnStrand() { co_return runtime_; }

void OllamaCleanupProvider::setRuntime(
    Status status, std::optional<std::string> version, std::optional<std::string> detail)
{
    runtime_.status = status;
    runtime_.version = std::move(version);
    runtime_.detail = std::move(detail);
    // Every status change drops the download progress; recordProgress sets it again only while a
    // pull is still recorded.
    runtime_.download.reset();
}

asio::awaitable<void> OllamaCleanupProvider::prepareOnStrand()
{
    // A dictation never waits for a download: it pastes the raw text meanwhile.
    if (pulling_) {
        // Thrown before the snapshot is touched, so it keeps showing the pull's status and
        // progress.
        throw OllamaClientError::modelNotInstalled(model_);
    }
    setRuntime(Status::preparing, std::nullopt, std::nullopt);
    std::optional<std::string> version;
    std::exception_ptr error;
    try {
        version = (co_await client_.version()).version;
        if (!co_await client_.isModelInstalled(model_)) {
            setRuntime(Status::preparing, version, "Downloading local model");
            // pulling_ is set from here on, so the error branch below keeps this detail and does
            // not mark the provider failed.
            startPull();
            throw OllamaClientError::modelNotInstalled(model_);
        }
        if (!co_await client_.isModelInstalled(model_)) {
            throw OllamaClientError::modelNotInstalled(model_);
        }
        bool loaded = false;
        try {
            const auto running = co_await client_.runningModels();
            for (const auto& model : running.models) {
                loaded = loaded || model.name == model_ || model.model == model_;
            }
        } catch (const std::exception&) {
            // Not knowing what is loaded only costs a preload.
        }
        if (loaded) {
            setRuntime(Status::ready, version, "Model is loaded");
            co_return;
        }
        co_await client_.preload(model_, kKeepAlive);
        setRuntime(Status::ready, version, "Model was preloaded for fast cleanup");
    } catch (...) {
        error = std::current_exception();
    }
    if (error) {
        // While a pull runs the snapshot shows it, not this refusal.
        if (!pulling_) {
            setRuntime(Status::failed, version, describeError(error).description);
        }
        std::rethrow_exception(error);
    }
}

asio::awaitable<void> OllamaCleanupProvider::warmOnStrand()
{
    for (;;) {
        if (const auto pull = pulling_) {
            if (!pull->finished) {
                // The timer expires at time_point::max, so the wait ends only when it is
                // cancelled; as_tuple turns that cancellation into a plain return rather than an
                // exception.
                co_await pull->done.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
            }
            // The wait ended while the pull was still unfinished, so something other than runPull
            // cancelled it.
            if (!pull->finished) {
                throw std::system_error(asio::error::operation_aborted);
            }
            if (pull->error) {
                std::rethrow_exception(pull->error);
            }
        }
        std::exception_ptr error;
        try {
            co_await prepareOnStrand();
        } catch (...) {
            error = std::current_exception();
        }
        if (!error) {
            break;
        }
        // The preparation found the model missing and started its download: wait for it.
        if (!pulling_) {
            // A second pass happens only when this prepare() started a new pull; any other failure
            // ends warm().
            std::rethrow_exception(error);
        }
    }
    // The model reads the prompt once now rather than during the first dictation; the answer
    // and any failure of this extra step do not matter.
    try {
        co_await client_.chat(model_, CleanupPrompt::v3(), "Ready.");
    } catch (const std::exception&) {
    }
}

void OllamaCleanupProvider::startPull()
{
    pulling_ = std::make_shared<Pull>(strand_);
    // shared_from_this needs the provider to be owned by a std::shared_ptr; the pull coroutine
    // then keeps it alive until the download ends.
    asio::co_spawn(strand_, runPull(shared_from_this(), pulling_), [](std::exception_ptr) {
        // runPull records every failure itself.
    });
}

asio::awaitable<void> OllamaCleanupProvider::runPull(std::shared_ptr<OllamaCleanupProvider> self, std::shared_ptr<Pull> pull)
{
    std::weak_ptr<OllamaCleanupProvider> weak = self;
    auto strand = self->strand_;
    // Progress is reported off the strand, so each record is posted back to it; the weak pointer
    // makes queued posts do nothing once the provider is gone.
    auto onProgress = [weak, strand](const OllamaPullProgress& progress) {
        asio::post(strand, [weak, progress] {
            if (const auto live = weak.lock()) {
                live->recordProgress(progress);
            }
        });
    };
    try {
        co_await self->client_.pull(self->model_, onProgress);
        // A pull that ends without error still fails unless the server now lists the model.
        if (!co_await self->client_.isModelInstalled(self->model_)) {
            throw OllamaClientError::modelNotInstalled(self->model_);
        }
    } catch (...) {
        pull->error = std::current_exception();
    }
    // finished is set before the cancel so that a woken warm() sees it and does not treat the wake
    // as an abort.
    pull->finished = true;
    pull->done.cancel();
    if (self->pulling_ == pull) {
        self->pulling_.reset();
    }
    if (pull->error) {
        self->setRuntime(Status::failed, self->runtime_.version, describeError(pull->error).description);
    } else {
        // Left preparing, not ready: the model is on disk but not yet loaded, which the next
        // prepare() does.
        self->setRuntime(Status::preparing, self->runtime_.version, "Local model downloaded");
    }
}

void OllamaCleanupProvider::recordProgress(const OllamaPullProgress& progress)
{
    // Drops progress posted after the pull was cleared, and records that lack either byte count.
    if (!pulling_ || !progress.total || !progress.completed) {
        return;
    }
    runtime_.download = CleanupRuntimeSnapshot::Download{*progress.completed, *progress.total};
}

asio::awaitable<std::string> OllamaCleanupProvider::cleanOnStrand(std::string text, CleanupPrompt prompt)
{
    // No readiness check is made here; the model's state is whatever the last prepare() or warm()
    // left.
    co_return co_await client_.chat(model_, std::move(prompt), std::move(text));
}

} // namespace hushnote
