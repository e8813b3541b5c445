#pragma once

#include "HushnoteCore/CleanupTypes.h"
#include "HushnoteCore/LocalEndpoint.h"
#include "HushnoteCore/LoopbackHttpSession.h"
#include "HushnoteCore/OllamaRecords.h"

#include <asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace hushnote {

// Time-outs of the Ollama calls. A clean-up answer streams in: the wait for its first byte (the
// prompt being read, on a CPU the larger part) is bounded apart from the whole answer, which
// is given more time the longer the transcript.
struct OllamaTimeouts {
    // Every call not named below.
    std::chrono::milliseconds request{std::chrono::seconds(12)};
    std::chrono::milliseconds pull{std::chrono::seconds(3600)};
    // Loading the model into memory (the preload).
    std::chrono::milliseconds load{std::chrono::seconds(60)};
    std::chrono::milliseconds chatFirstByte{std::chrono::seconds(30)};
    // The whole answer: this, plus chatPerWord for each word of the transcript.
    std::chrono::milliseconds chatTotal{std::chrono::seconds(30)};
    std::chrono::milliseconds chatPerWord{250};
};

// The loopback Ollama API. An immutable value; copies are interchangeable and any thread may
// use one. Every call throws OllamaClientError for refused models and non-2xx answers,
// JSONDecodingError for bodies that do not decode, and HttpTransportError (or
// operation_aborted) when no answer arrived. Nothing is logged: the transcript and the
// answer only travel as argument and result.
class OllamaClient {
public:
    // Throws LocalEndpointError when `baseURL` is not plain http on loopback.
    OllamaClient(std::string baseURL, std::shared_ptr<LoopbackHttpSession> session, OllamaTimeouts timeouts = {});

    const LocalEndpoint& endpoint() const { return endpoint_; }
    const std::shared_ptr<LoopbackHttpSession>& session() const { return session_; }
    const OllamaTimeouts& timeouts() const { return timeouts_; }

    asio::awaitable<OllamaVersion> version() const;
    asio::awaitable<OllamaTagsResponse> tags() const;
    asio::awaitable<OllamaProcessResponse> runningModels() const;
    // Streams the progress: `onProgress` (when given) sees each record as it arrives, on the
    // HTTP session's worker thread; the whole list is returned at the end.
    asio::awaitable<std::vector<OllamaPullProgress>> pull(
        std::string model, std::function<void(const OllamaPullProgress&)> onProgress = {}) const;
    asio::awaitable<void> preload(std::string model, std::string keepAlive) const;
    // Throws OllamaClientError::firstByteTimeLimit or totalTimeLimit when a limit fires.
    asio::awaitable<std::string> chat(std::string model, CleanupPrompt prompt, std::string transcript) const;
    asio::awaitable<bool> isModelInstalled(std::string name) const;

    // How long a clean-up answer for `transcript` may take in all.
    std::chrono::milliseconds chatTimeLimit(const std::string& transcript) const;

    // Keeps the model loaded between dictations for as long as the server runs: a model loaded
    // again on a CPU costs seconds of the next dictation.
    static constexpr const char* kKeepAlive = "-1m";

private:
    asio::awaitable<std::string> request(std::string path, std::string method, std::optional<std::string> body,
        std::chrono::milliseconds timeout, std::optional<std::chrono::milliseconds> firstByteTimeout = std::nullopt,
        std::function<void(std::string_view)> onData = {}) const;

    LocalEndpoint endpoint_;
    std::shared_ptr<LoopbackHttpSession> session_;
    OllamaTimeouts timeouts_;
};

} // namespace hushnote
