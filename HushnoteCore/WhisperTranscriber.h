#pragma once

#include "HushnoteCore/TranscriptionTypes.h"
#include "HushnoteCore/WhisperModelDescriptor.h"

#include <asio/awaitable.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace auralis {
class Auralis;
class WhisperTokenizer;
struct DecodingOptions;
}

namespace hushnote {

// The application's doorway to the speech engine: one engine, created on first use and kept,
// transcribing recordings with fixed decoding settings and reporting privacy-safe events.
//
// A serialised object: every operation runs on its own strand over a private worker thread
// (the engine blocks while it computes), and the awaiting coroutine resumes on its own
// executor. `diagnostics` is called on the worker thread, synchronously and in order.
class WhisperTranscriber final : public SpeechTranscriber, public PreviewTranscriber {
public:
    static constexpr std::string_view kModelID = "openai_whisper-small";

    // Validates the folder; throws WhisperTranscriberError. No engine is created yet.
    explicit WhisperTranscriber(WhisperModelDescriptor descriptor);
    ~WhisperTranscriber() override;
    WhisperTranscriber(const WhisperTranscriber&) = delete;
    WhisperTranscriber& operator=(const WhisperTranscriber&) = delete;

    const WhisperModelDescriptor& descriptor() const { return descriptor_; }

    // Creates and loads the engine unless it exists. Its errors propagate; a failure leaves
    // no engine, so the next call tries again.
    asio::awaitable<void> warmup();

    // The recording's transcript. Throws std::filesystem::filesystem_error (no such file)
    // before any engine work when the file is missing, WhisperTranscriberError::emptyTranscript,
    // and the engine's loading, audio and transcription errors.
    asio::awaitable<TranscriptResult> transcribe(
        std::filesystem::path audioURL, TranscriptionDiagnostics diagnostics) override;

    // The entries go to the decoder as its previous-text prompt (Vocabulary::promptTokens,
    // within the engine's prompt budget), steering it towards their spelling.
    void setVocabulary(std::vector<std::string> entries) override;

    // The decoding settings every dictation uses; `promptTokens` (none when empty) is the
    // vocabulary's previous-text prompt.
    static auralis::DecodingOptions decodingOptions(std::vector<std::int64_t> promptTokens = {});

    // A preview pass: the engine's fast path (no voice-activity stage, no diagnostics, one
    // decoding attempt without the warmer retries) over the samples given.
    asio::awaitable<std::optional<std::string>> preview(
        std::vector<float> samples, std::shared_ptr<std::atomic<bool>> cancellation) override;
    // The settings of a preview pass: decodingOptions() with a single attempt per window.
    static auralis::DecodingOptions previewDecodingOptions();

    // What a preview pass over a full 30 s window costs on this machine, in seconds: one run of
    // the mel and encoder stages on a 30 s window plus kPreviewTokensPerWindow decoder steps
    // at the step time measured over a short decoding. Creates the engine when needed; its
    // errors propagate.
    asio::awaitable<double> measurePreviewPass();
    // Tokens of 30 s of brisk speech (about 80 words) with its timestamps.
    static constexpr int kPreviewTokensPerWindow = 120;

    // errorType, errorDomain, errorCode, errorDescription (at most 2000 characters),
    // stackTrace and durationMilliseconds of a failure.
    static std::map<std::string, std::string> failureMetadata(const std::exception_ptr& error, double durationMilliseconds);

private:
    asio::awaitable<void> ensureEngine();
    asio::awaitable<void> doWarmup();
    asio::awaitable<TranscriptResult> doTranscribe(std::filesystem::path audioURL, TranscriptionDiagnostics diagnostics);
    asio::awaitable<std::optional<std::string>> doPreview(
        std::vector<float> samples, std::shared_ptr<std::atomic<bool>> cancellation);
    asio::awaitable<double> doMeasurePreviewPass();

    WhisperModelDescriptor descriptor_;
    asio::thread_pool worker_{1};
    asio::strand<asio::thread_pool::executor_type> strand_;
    std::unique_ptr<auralis::Auralis> engine_;
    std::mutex vocabularyMutex_;
    std::vector<std::string> vocabulary_;
    // The vocabulary's prompt, encoded once per vocabulary and tokenizer rather than at every
    // dictation: the coordinator hands over the same list each time.
    std::vector<std::string> promptVocabulary_;
    std::weak_ptr<const auralis::WhisperTokenizer> promptTokenizer_;
    std::vector<std::int64_t> promptTokens_;
};

} // namespace hushnote
