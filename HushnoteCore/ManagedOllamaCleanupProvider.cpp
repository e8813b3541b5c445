/*
 * Puts a managed Ollama server in front of an inner OllamaCleanupProvider. Each public call is
 * re-spawned on the strand, so runtime_ and provider_ are only touched by one coroutine step at a
 * time. prepare and warm start the server, rebuild the inner provider if the server's port has
 * changed, delegate, and then record either the inner snapshot or a failed state with the server's
 * diagnostic detail.
 */
#include "HushnoteCore/ManagedOllamaCleanupProvider.h"

namespace hushnote {

using Status = CleanupRuntimeSnapshot::Status;

// Initialisers run in declaration order: provider_ reads server_, which is set before it, and
// model_ copies `model` before runtime_ moves it.
ManagedOllamaCleanupProvider::ManagedOllamaCleanupProvider(
    Executor executor, std::shared_ptr<ManagedOllamaServer> server, std::string model)
    : strand_(asio::make_strand(executor))
    , server_(std::move(server))
    , provider_(std::make_shared<OllamaCleanupProvider>(executor, server_->client(), model, kProviderName))
    , executor_(executor)
    , model_(model)
    , runtime_{kProviderName, server_->configuration().baseURL(), std::move(model), std::nullopt,
          Status::unavailable, std::nullopt}
{
}

asio::awaitable<CleanupRuntimeSnapshot> ManagedOllamaCleanupProvider::snapshot()
{
    co_return co_await asio::co_spawn(strand_, snapshotOnStrand(), asio::use_awaitable);
}

asio::awaitable<void> ManagedOllamaCleanupProvider::prepare()
{
    co_await asio::co_spawn(strand_, prepareOnStrand(false), asio::use_awaitable);
}

asio::awaitable<void> ManagedOllamaCleanupProvider::warm()
{
    co_await asio::co_spawn(strand_, prepareOnStrand(true), asio::use_awaitable);
}

asio::awaitable<std::string> ManagedOllamaCleanupProvider::clean(std::string text, CleanupPrompt prompt)
{
    co_return co_await asio::co_spawn(strand_, cleanOnStrand(std::move(text), std::move(prompt)), asio::use_awaitable);
}

asio::awaitable<CleanupRuntimeSnapshot> ManagedOllamaCleanupProvider::snapshotOnStrand()
{
    auto inner = co_await provider_->snapshot();
    // Until the inner provider reports something other than unavailable, this provider's own
    // record is returned instead, showing preparing or a failure with the server output.
    if (inner.status != Status::unavailable) {
        co_return inner;
    }
    co_return runtime_;
}

asio::awaitable<void> ManagedOllamaCleanupProvider::prepareOnStrand(bool warm)
{
    // Marks the runtime as preparing and clears old version and detail, so a snapshot taken during
    // the start shows no stale values.
    runtime_.status = Status::preparing;
    runtime_.version.reset();
    runtime_.detail.reset();
    std::exception_ptr error;
    try {
        co_await server_->ensureStarted();
        // A server that found its port taken listens elsewhere now.
        const auto baseURL = server_->configuration().baseURL();
        // The inner provider holds a client for a fixed URL, so it is replaced when the server has
        // moved to a new port.
        if (provider_->client().endpoint().url() != baseURL) {
            provider_ = std::make_shared<OllamaCleanupProvider>(executor_, server_->client(), model_, kProviderName);
            runtime_.endpoint = baseURL;
        }
        if (warm) {
            co_await provider_->warm();
        } else {
            co_await provider_->prepare();
        }
    } catch (...) {
        // The error is kept and handled after the try block, because the handling must itself
        // co_await.
        error = std::current_exception();
    }
    if (!error) {
        runtime_ = co_await provider_->snapshot();
        co_return;
    }
    // The server adds its recent output to the description; the original exception is still
    // rethrown to the caller.
    const auto detail = co_await server_->diagnosticDetail(error);
    runtime_.status = Status::failed;
    runtime_.version.reset();
    runtime_.detail = detail;
    std::rethrow_exception(error);
}

asio::awaitable<std::string> ManagedOllamaCleanupProvider::cleanOnStrand(std::string text, CleanupPrompt prompt)
{
    co_return co_await provider_->clean(std::move(text), std::move(prompt));
}

} // namespace hushnote
