/*
 * Adapts the Auralis speech engine to the SpeechTranscriber and PreviewTranscriber interfaces.
 * Each public coroutine hands its work to a private do* coroutine spawned on a strand over the
 * object's own worker, so their steps run serialised there while the caller awaits on its own
 * executor. The engine is created lazily from the descriptor's folder on first use. A full
 * transcription runs energy-based voice activity detection, then the model with a prompt built
 * from the user's vocabulary, reporting each stage through the diagnostics callback. Previews skip
 * diagnostics and can be cancelled.
 */
#include "HushnoteCore/WhisperTranscriber.h"

#include "Auralis/Core/Audio/AudioProcessor.h"
#include "Auralis/Core/Audio/EnergyVAD.h"
#include "Auralis/Core/Auralis.h"
#include "Foundation/Clock.h"
#include "Foundation/Error.h"
#include "Foundation/StackTrace.h"
#include "HushnoteCore/Vocabulary.h"
#include "HushnoteCore/WhisperTranscriberError.h"

#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <system_error>

namespace hushnote {

namespace {

// Uses two decimals in fixed notation, so 12.3456 becomes "12.35".
std::string formatMilliseconds(double milliseconds)
{
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.2f", milliseconds);
    return buffer;
}

// Uses the steady clock, so wall-clock changes do not distort durations.
double millisecondsSince(MonotonicTime start)
{
    return millisecondsBetween(start, std::chrono::steady_clock::now());
}

// The first `count` characters (code points) of UTF-8 text.
std::string firstCharacters(const std::string& text, std::size_t count)
{
    // Counts each byte that is not a UTF-8 continuation byte (10xxxxxx) as the start of a
    // character and cuts before the (count + 1)th one. For example, "héllo" with a count of 2
    // gives "hé", which is three bytes. Shorter text comes back whole.
    std::size_t characters = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            if (characters == count) {
                return text.substr(0, i);
            }
            ++characters;
        }
    }
    return text;
}

bool isWhiteSpaceOrLineBreak(unsigned char c)
{
    // Covers ASCII white space only, so a no-break space or other Unicode space at either end
    // survives the trims below.
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

} // namespace

WhisperTranscriber::WhisperTranscriber(WhisperModelDescriptor descriptor)
    : descriptor_(std::move(descriptor)), strand_(asio::make_strand(worker_.get_executor()))
{
    // The descriptor is checked once, before any engine is created from it.
    descriptor_.validate();
}

WhisperTranscriber::~WhisperTranscriber()
{
    // Joins the worker before the members are destroyed, so pending strand work does not outlive
    // the engine and vocabulary it uses.
    worker_.join();
}

void WhisperTranscriber::setVocabulary(std::vector<std::string> entries)
{
    // The mutex is needed because callers may use any thread. doTranscribe reads the list under
    // this mutex and rebuilds the prompt when it differs, so the change applies from the next
    // transcription.
    const std::lock_guard lock(vocabularyMutex_);
    vocabulary_ = std::move(entries);
}

auralis::DecodingOptions WhisperTranscriber::decodingOptions(std::vector<std::int64_t> promptTokens)
{
    auralis::DecodingOptionsArguments arguments;
    arguments.verbose = false;
    arguments.task = auralis::DecodingTask::transcribe;
    arguments.language = std::nullopt;
    arguments.temperature = 0;
    arguments.temperatureIncrementOnFallback = 0.2f;
    arguments.temperatureFallbackCount = 5;
    arguments.sampleLength = auralis::Constants::maxTokenContext;
    arguments.topK = 5;
    arguments.usePrefillPrompt = true;
    arguments.skipSpecialTokens = true;
    arguments.withoutTimestamps = false;
    arguments.wordTimestamps = false;
    // Every sample of a dictation counts, however short it is.
    arguments.windowClipTime = 0.0f;
    arguments.suppressBlank = true;
    arguments.compressionRatioThreshold = 2.4f;
    arguments.logProbThreshold = -1.0f;
    arguments.firstTokenLogProbThreshold = -1.5f;
    arguments.noSpeechThreshold = 0.6f;
    arguments.chunkingStrategy = auralis::ChunkingStrategy::none;
    // An empty prompt leaves promptTokens unset.
    if (!promptTokens.empty()) {
        arguments.promptTokens = std::move(promptTokens);
    }
    return auralis::DecodingOptions(arguments);
}

std::map<std::string, std::string> WhisperTranscriber::failureMetadata(const std::exception_ptr& error, double durationMilliseconds)
{
    // The stack trace is taken here, where the failure is reported, not where it was thrown; the
    // description is cut to its first 2000 code points.
    const auto info = describeError(error);
    return {
        {"errorType", info.typeName},
        {"errorDomain", info.domain},
        {"errorCode", std::to_string(info.code)},
        {"errorDescription", firstCharacters(info.description, 2000)},
        {"stackTrace", currentStackTrace()},
        {"durationMilliseconds", formatMilliseconds(durationMilliseconds)},
    };
}

asio::awaitable<void> WhisperTranscriber::ensureEngine()
{
    // The engine is built once and reused; later calls return at once.
    if (engine_) {
        co_return;
    }
    auralis::AuralisConfig config;
    config.modelFolder = descriptor_.directory.string();
    config.computeOptions = auralis::ModelComputeOptions(
        auralis::MLComputeUnits::cpuAndGPU, std::nullopt, auralis::MLComputeUnits::cpuAndNeuralEngine);
    config.verbose = false;
    config.logLevel = auralis::LogLevel::none;
    config.prewarm = false;
    config.load = true;
    config.download = false;
    config.useBackgroundDownloadSession = false;
    engine_ = co_await auralis::Auralis::create(std::move(config));
}

asio::awaitable<void> WhisperTranscriber::warmup()
{
    // Running on the strand orders warmup with transcriptions and previews, so the engine it loads
    // is the one they use.
    co_await asio::co_spawn(strand_, doWarmup(), asio::use_awaitable);
}

asio::awaitable<void> WhisperTranscriber::doWarmup()
{
    co_await ensureEngine();
}

asio::awaitable<TranscriptResult> WhisperTranscriber::transcribe(std::filesystem::path audioURL, TranscriptionDiagnostics diagnostics)
{
    // co_spawn with use_awaitable resumes the caller with the result, or rethrows what
    // doTranscribe threw.
    co_return co_await asio::co_spawn(strand_, doTranscribe(std::move(audioURL), std::move(diagnostics)), asio::use_awaitable);
}

asio::awaitable<TranscriptResult> WhisperTranscriber::doTranscribe(std::filesystem::path audioURL, TranscriptionDiagnostics diagnostics)
{
    using Stage = TranscriptionDiagnosticStage;
    using Status = TranscriptionDiagnosticStatus;
    // Captures `diagnostics` by reference; an empty callback turns every report into a no-op.
    const auto emit = [&](Stage stage, Status status, std::map<std::string, std::string> metadata) {
        if (diagnostics) {
            diagnostics(TranscriptionDiagnosticEvent{stage, status, std::move(metadata)});
        }
    };

    std::error_code existsError;
    // Checked before the engine loads, so a missing file fails without loading the model; an error
    // while checking also counts as missing.
    if (!std::filesystem::exists(audioURL, existsError)) {
        throw std::filesystem::filesystem_error(
            "The recording does not exist", audioURL, std::make_error_code(std::errc::no_such_file_or_directory));
    }
    co_await ensureEngine();

    const auto vadStart = std::chrono::steady_clock::now();
    emit(Stage::vad, Status::triggered, {{"detector", "Auralis.EnergyVAD"}});
    std::vector<float> samples;
    std::vector<bool> activity;
    std::exception_ptr failure;
    // Loading and detection share one try, so either failure is reported as the vad stage. The
    // exception is kept, reported outside the handler and rethrown unchanged.
    try {
        samples = auralis::AudioProcessor::loadAudioAsFloatArray(audioURL, auralis::ChannelMode::sumChannels(), 0.0, std::nullopt);
        const auto detector = auralis::EnergyVAD::fromSeconds(auralis::Auralis::sampleRate, 0.1f, 0.0f, 0.02f);
        activity = co_await detector.voiceActivityAsync(samples);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        emit(Stage::vad, Status::failed, failureMetadata(failure, millisecondsSince(vadStart)));
        std::rethrow_exception(failure);
    }
    // A count of zero active frames is one of the three conditions for noSpeech below.
    const auto activeFrames = std::count(activity.begin(), activity.end(), true);
    // audioDurationMilliseconds divides by 16, the number of samples per millisecond at 16 kHz.
    emit(Stage::vad, Status::succeeded,
        {
            {"detector", "Auralis.EnergyVAD"},
            {"durationMilliseconds", formatMilliseconds(millisecondsSince(vadStart))},
            {"audioDurationMilliseconds", std::to_string(samples.size() / 16)},
            {"frameCount", std::to_string(activity.size())},
            {"activeFrameCount", std::to_string(activeFrames)},
            {"speechDetected", activeFrames > 0 ? "true" : "false"},
        });

    const auto speechStart = std::chrono::steady_clock::now();
    const std::string modelID = descriptor_.modelID;
    emit(Stage::speechModel, Status::triggered, {{"model", modelID}});
    std::vector<std::shared_ptr<auralis::TranscriptionResult>> results;
    try {
        std::vector<std::int64_t> prompt;
        {
            const std::lock_guard lock(vocabularyMutex_);
            const auto tokenizer = engine_->tokenizer;
            // The prompt is re-encoded only when the vocabulary changed or the engine's tokenizer
            // is a different or expired object. The weak pointer lets the cache compare tokenizers
            // without keeping an old one alive.
            if (vocabulary_ != promptVocabulary_ || promptTokenizer_.lock() != tokenizer) {
                promptTokens_.clear();
                // Without entries or a tokenizer the prompt stays empty, and the cache still
                // records this state so it is not rebuilt on every call.
                if (!vocabulary_.empty() && tokenizer) {
                    promptTokens_ = Vocabulary::promptTokens(vocabulary_,
                        [&tokenizer](std::string_view text) { return tokenizer->encode(text); },
                        static_cast<std::size_t>(auralis::Constants::maxPreviousTextTokens));
                }
                promptVocabulary_ = vocabulary_;
                promptTokenizer_ = tokenizer;
            }
            // Copied out so the transcription runs without the lock and setVocabulary never waits
            // for it.
            prompt = promptTokens_;
        }
        results = co_await engine_->transcribe(std::move(samples), decodingOptions(std::move(prompt)));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        emit(Stage::speechModel, Status::failed, failureMetadata(failure, millisecondsSince(speechStart)));
        std::rethrow_exception(failure);
    }

    std::string text;
    std::size_t segmentCount = 0;
    bool first = true;
    // Segments of all results are joined in order with one space; segmentCount feeds the silence
    // check below.
    for (const auto& result : results) {
        for (const auto& segment : result->segments()) {
            text += (first ? "" : " ") + segment.text;
            first = false;
            ++segmentCount;
        }
    }
    const auto begin = std::find_if_not(text.begin(), text.end(), [](char c) { return isWhiteSpaceOrLineBreak(static_cast<unsigned char>(c)); });
    const auto end = std::find_if_not(text.rbegin(), text.rend(), [](char c) { return isWhiteSpaceOrLineBreak(static_cast<unsigned char>(c)); }).base();
    text = begin < end ? std::string(begin, end) : std::string();

    // Silence is not a failure when both the energy of the recording and the model say so;
    // a quiet speaker the model hears, or a model that heard nothing in a loud recording,
    // is not silence.
    if (text.empty() && activeFrames == 0 && segmentCount == 0) {
        // noSpeech needs all three conditions: no text, no active VAD frame and no segment. For
        // example, a loud recording whose model output has zero segments still has active frames,
        // so it falls through to the emptyTranscript failure instead.
        emit(Stage::speechModel, Status::succeeded,
            {
                {"model", modelID},
                {"durationMilliseconds", formatMilliseconds(millisecondsSince(speechStart))},
                {"resultCount", std::to_string(results.size())},
                {"segmentCount", "0"},
                {"speechDetected", "false"},
            });
        co_return TranscriptResult{std::string(), modelID, true};
    }
    if (text.empty()) {
        // Empty text with speech detected or segments present is reported with the same failure
        // metadata and then thrown.
        const auto error = std::make_exception_ptr(WhisperTranscriberError::emptyTranscript());
        emit(Stage::speechModel, Status::failed, failureMetadata(error, millisecondsSince(speechStart)));
        std::rethrow_exception(error);
    }
    emit(Stage::speechModel, Status::succeeded,
        {
            {"model", modelID},
            {"durationMilliseconds", formatMilliseconds(millisecondsSince(speechStart))},
            {"resultCount", std::to_string(results.size())},
            {"segmentCount", std::to_string(segmentCount)},
        });
    co_return TranscriptResult{std::move(text), modelID};
}

auralis::DecodingOptions WhisperTranscriber::previewDecodingOptions()
{
    auto options = decodingOptions();
    // A doubtful window is decoded again at the next pass anyway.
    options.temperatureFallbackCount = 0;
    return options;
}

asio::awaitable<std::optional<std::string>> WhisperTranscriber::preview(
    std::vector<float> samples, std::shared_ptr<std::atomic<bool>> cancellation)
{
    co_return co_await asio::co_spawn(
        strand_, doPreview(std::move(samples), std::move(cancellation)), asio::use_awaitable);
}

asio::awaitable<std::optional<std::string>> WhisperTranscriber::doPreview(
    std::vector<float> samples, std::shared_ptr<std::atomic<bool>> cancellation)
{
    // A pass that waited behind other work may be unwanted by now.
    if (cancellation && cancellation->load()) {
        co_return std::nullopt;
    }
    // The engine loads only after the cancellation check, so a first pass that was already
    // cancelled never loads it.
    co_await ensureEngine();
    // The flag is handed to the engine for this pass only. Scope's destructor clears it on every
    // exit, return or exception, so a later transcription does not see a stale flag.
    engine_->cancellation = cancellation;
    struct Scope {
        auralis::Auralis& engine;
        ~Scope() { engine.cancellation.reset(); }
    } scope{*engine_};
    std::vector<std::shared_ptr<auralis::TranscriptionResult>> results;
    try {
        results = co_await engine_->transcribe(std::move(samples), previewDecodingOptions());
    } catch (const std::system_error& error) {
        // Cancellation surfaces as operation_aborted and becomes nullopt; every other error
        // propagates.
        if (error.code() == asio::error::operation_aborted) {
            co_return std::nullopt;
        }
        throw;
    }
    std::string text;
    for (const auto& result : results) {
        for (const auto& segment : result->segments()) {
            // Joined and trimmed like a dictation, but without diagnostics or the empty-transcript
            // check, so an empty string is a valid preview.
            text += (text.empty() ? "" : " ") + segment.text;
        }
    }
    const auto begin = std::find_if_not(text.begin(), text.end(), [](char c) { return isWhiteSpaceOrLineBreak(static_cast<unsigned char>(c)); });
    const auto end = std::find_if_not(text.rbegin(), text.rend(), [](char c) { return isWhiteSpaceOrLineBreak(static_cast<unsigned char>(c)); }).base();
    co_return begin < end ? std::string(begin, end) : std::string();
}

asio::awaitable<double> WhisperTranscriber::measurePreviewPass()
{
    co_return co_await asio::co_spawn(strand_, doMeasurePreviewPass(), asio::use_awaitable);
}

asio::awaitable<double> WhisperTranscriber::doMeasurePreviewPass()
{
    co_await ensureEngine();
    // A full window of low noise, decoded for a few steps only: the encoder's cost does not
    // depend on what was said, the decoder's grows with every token.
    std::vector<float> samples(static_cast<std::size_t>(auralis::Auralis::sampleRate) * 30);
    // A fixed-seed linear congruential generator gives the same noise on every run; state >> 8
    // takes 24 bits, so each sample lies in [-0.001, 0.001).
    std::uint32_t state = 12345;
    for (auto& sample : samples) {
        state = state * 1664525u + 1013904223u;
        sample = (static_cast<float>(state >> 8) / static_cast<float>(1u << 24) - 0.5f) * 0.002f;
    }
    auto options = previewDecodingOptions();
    // Only 16 decoder steps are run; their average cost is scaled up below.
    options.sampleLength = 16;
    const auto results = co_await engine_->transcribe(std::move(samples), options);
    if (results.empty()) {
        // No result gives an estimate of 0.
        co_return 0.0;
    }
    const auto timings = results.front()->timings();
    const double steps = timings.totalDecodingLoops;
    // Guards against a run with no decoding loop, which then counts only the fixed stages.
    const double perStep = steps > 0
        ? (timings.decodingPredictions + timings.decodingFiltering + timings.decodingSampling) / steps
        : 0.0;
    // Adds the fixed costs to the average step cost times kPreviewTokensPerWindow; for example, 80
    // of decoding time over 16 loops is 5 per step.
    co_return timings.audioProcessing + timings.logmels + timings.encoding + perStep * kPreviewTokensPerWindow;
}

} // namespace hushnote
