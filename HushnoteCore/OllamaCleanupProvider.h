#pragma once

#include "Foundation/Async.h"
#include "HushnoteCore/CleanupProvider.h"
#include "HushnoteCore/OllamaClient.h"

#include <asio/steady_timer.hpp>

#include <memory>
#include <string>

namespace hushnote {

// Cleans transcripts with a model of an Ollama endpoint, making sure first that the model is
// installed and loaded. A missing model is pulled once, in the background: a dictation never
// waits for it (prepare() fails at once while it runs), start-up's warm() does. Serialised:
// every operation runs on a strand of the executor given at construction. While prepare()
// waits on the server, a snapshot() shows its intermediate state, and during a pull how far
// the download has come. Create it with std::make_shared (a running pull holds it).
class OllamaCleanupProvider final : public CleanupProvider, public std::enable_shared_from_this<OllamaCleanupProvider> {
public:
    OllamaCleanupProvider(Executor executor, OllamaClient client, std::string model, std::string providerName);

    asio::awaitable<CleanupRuntimeSnapshot> snapshot() override;
    // Throws the failing call's error after recording it in the snapshot. While the model is
    // being pulled, throws OllamaClientError::modelNotInstalled at once and leaves the
    // snapshot showing the download.
    asio::awaitable<void> prepare() override;
    asio::awaitable<std::string> clean(std::string text, CleanupPrompt prompt) override;
    // Waits for a pull (starting one if the model is missing), prepares, and sends one short
    // clean-up so the model has read the prompt before the first dictation.
    asio::awaitable<void> warm() override;

    const OllamaClient& client() const { return client_; }
    const std::string& model() const { return model_; }

    static constexpr const char* kKeepAlive = OllamaClient::kKeepAlive;

private:
    struct Pull {
        explicit Pull(const Strand& strand) : done(strand, asio::steady_timer::time_point::max()) {}
        asio::steady_timer done;
        bool finished = false;
        std::exception_ptr error;
    };

    asio::awaitable<CleanupRuntimeSnapshot> snapshotOnStrand();
    asio::awaitable<void> prepareOnStrand();
    asio::awaitable<void> warmOnStrand();
    void startPull();
    static asio::awaitable<void> runPull(std::shared_ptr<OllamaCleanupProvider> self, std::shared_ptr<Pull> pull);
    void recordProgress(const OllamaPullProgress& progress);
    asio::awaitable<std::string> cleanOnStrand(std::string text, CleanupPrompt prompt);
    void setRuntime(CleanupRuntimeSnapshot::Status status, std::optional<std::string> version,
        std::optional<std::string> detail);

    Strand strand_;
    const OllamaClient client_;
    const std::string model_;
    const std::string providerName_;
    CleanupRuntimeSnapshot runtime_;
    std::shared_ptr<Pull> pulling_;
};

} // namespace hushnote
