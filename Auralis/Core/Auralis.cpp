/*
 * Builds the transcription engine and drives it. create fills each component from the config or a
 * default, finds and loads the three models, then loads the tokenizer, whose variant is inferred
 * from the decoder's vocabulary size and the encoder's embedding width. A single array either runs
 * one TranscribeTask or, when the audio is long and VAD chunking is requested, is split into
 * chunks that go through the batch path. The batch path runs the inputs in batches of coroutines
 * on one strand and keeps one result or exception per input, in input order. Timings, progress and
 * model state live on the engine and carry across calls, and transcription loads the models on
 * demand.
 */
#include "Auralis/Core/Auralis.h"

#include "Auralis/Core/Audio/EnergyVAD.h"
#include "Auralis/Core/Constants.h"
#include "Auralis/Core/Text/TokenSampler.h"
#include "Auralis/Core/Text/WhisperTokenizerWrapper.h"
#include "Auralis/Core/WhisperMLModel.h"
#include "Auralis/Utilities/Stopwatch.h"
#include "Auralis/Utilities/WhisperError.h"

#include <asio/co_spawn.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <utility>

namespace auralis {

namespace fs = std::filesystem;

namespace {

// Only an asio operation_aborted error counts as cancellation; every other exception, asio or not,
// gives false.
bool isCancellation(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const asio::system_error& e) {
        return e.code() == asio::error::operation_aborted;
    } catch (...) {
        return false;
    }
}

} // namespace

// Components missing from the config get a default instance, and the tokenizer folder falls back
// to the download base. Loading defaults to on exactly when a model folder is given, while
// prewarming defaults to off. When both run, prewarming comes first, so one call can prewarm and
// then load.
asio::awaitable<std::unique_ptr<Auralis>> Auralis::create(AuralisConfig config)
{
    std::unique_ptr<Auralis> engine(new Auralis());
    engine->modelCompute = config.computeOptions.value_or(ModelComputeOptions{});
    engine->audioInputConfig = config.audioInputConfig.value_or(AudioInputConfig{});
    engine->audioProcessor = config.audioProcessor ? config.audioProcessor : std::make_shared<AudioProcessor>();
    engine->featureExtractor = config.featureExtractor ? config.featureExtractor : std::make_shared<FeatureExtractor>();
    engine->audioEncoder = config.audioEncoder ? config.audioEncoder : std::make_shared<AudioEncoder>();
    engine->textDecoder = config.textDecoder ? config.textDecoder : std::make_shared<TextDecoder>();
    if (config.logitsFilters) {
        // The filters are set on whichever decoder is in use, supplied or default.
        engine->textDecoder->setLogitsFilters(*config.logitsFilters);
    }
    engine->segmentSeeker = config.segmentSeeker ? config.segmentSeeker : std::make_shared<SegmentSeeker>();
    engine->voiceActivityDetector = config.voiceActivityDetector;
    engine->tokenizerFolder = config.tokenizerFolder ? config.tokenizerFolder : config.downloadBase;
    engine->useBackgroundDownloadSession = config.useBackgroundDownloadSession;
    engine->currentTimings = TranscriptionTimings{};
    // Logging stays silent unless verbose is set, whatever logLevel holds.
    Logging::setLevel(config.verbose ? config.logLevel : LogLevel::none);

    engine->setupModels(config.model, config.downloadBase, config.modelRepo, config.modelToken, config.modelFolder,
        config.download, config.modelEndpoint);
    if (config.prewarm.value_or(false)) {
        Logging::info("Prewarming models...");
        co_await engine->prewarmModels();
    }
    if (config.load.value_or(config.modelFolder.has_value())) {
        Logging::info("Loading models...");
        co_await engine->loadModels(false);
    }
    co_return engine;
}

// The callback receives the old and new state, and it fires even when the two are equal.
void Auralis::setModelState(ModelLoadState state)
{
    const auto old = modelState_;
    modelState_ = state;
    if (modelStateCallback) {
        modelStateCallback(old, state);
    }
}

// Only the folder and the download flag are read. A folder always wins; without one, the call
// throws only when a download is requested. Otherwise modelFolder stays unset, and loadModels
// later reports the missing folder.
void Auralis::setupModels(std::optional<std::string>, std::optional<fs::path>, std::optional<std::string>,
    std::optional<std::string>, std::optional<std::string> folder, bool download, std::optional<std::string>)
{
    if (folder) {
        modelFolder = fs::path(*folder);
        return;
    }
    if (download) {
        throw WhisperError(WhisperError::Kind::modelsUnavailable,
            "Model download is not available; give the path of a local model folder");
    }
}

asio::awaitable<void> Auralis::prewarmModels()
{
    co_await loadModels(true);
}

// Returns the mel, encoder and decoder paths in that order; loadModels reads them as indexes 0, 1
// and 2. The compiled .mlmodelc is preferred, and the packaged model file is used only when the
// compiled one is absent and the package file exists. When neither exists, the compiled path comes
// back, and loadModels names it in its error.
std::vector<fs::path> Auralis::modelLocations(const fs::path& folder)
{
    std::vector<fs::path> locations;
    for (const char* name : {"MelSpectrogram", "AudioEncoder", "TextDecoder"}) {
        const auto compiled = folder / (std::string(name) + ".mlmodelc");
        const auto package = folder / (std::string(name) + ".mlpackage") / "Data" / "com.apple.CoreML" / "model.mlmodel";
        // With the error_code overload, an unreadable path counts as absent instead of throwing.
        std::error_code error;
        locations.push_back(!fs::exists(compiled, error) && fs::exists(package, error) ? package : compiled);
    }
    return locations;
}

asio::awaitable<void> Auralis::loadModels(bool prewarmMode)
{
    // The state changes before the folder check, so a missing folder leaves the engine in loading
    // or prewarming.
    setModelState(prewarmMode ? ModelLoadState::prewarming : ModelLoadState::loading);
    const auto start = SteadyClock::now();
    if (!modelFolder) {
        throw WhisperError(WhisperError::Kind::modelsUnavailable, "Model folder is not set.");
    }
    Logging::debug("Loading models from " + modelFolder->string() + " with prewarmMode: " + (prewarmMode ? "true" : "false"));
    const auto locations = modelLocations(*modelFolder);
    // All three files are checked before any model loads, so one missing file fails the call
    // before anything is loaded.
    for (const auto& location : locations) {
        std::error_code error;
        if (!fs::exists(location, error)) {
            throw WhisperError(WhisperError::Kind::modelsUnavailable, "Model file not found at " + location.string());
        }
    }
    const auto& melLocation = locations[0];
    const auto& encoderLocation = locations[1];
    const auto& decoderLocation = locations[2];

    // A component loads only when its implementation is a WhisperMLModel; supplied components of
    // other types are skipped and keep their own state.
    if (auto* mel = dynamic_cast<WhisperMLModel*>(featureExtractor.get())) {
        Logging::debug("Loading feature extractor");
        co_await mel->loadModel(melLocation, modelCompute.melCompute, prewarmMode);
        Logging::debug("Loaded feature extractor");
    }
    // The decoder loads before the encoder. Its time goes to the specialization timing in prewarm
    // mode and to the load timing otherwise.
    if (auto* decoder = dynamic_cast<WhisperMLModel*>(textDecoder.get())) {
        Logging::debug("Loading text decoder");
        const auto decoderStart = SteadyClock::now();
        co_await decoder->loadModel(decoderLocation, modelCompute.textDecoderCompute, prewarmMode);
        const double seconds = secondsSince(decoderStart);
        (prewarmMode ? currentTimings.decoderSpecializationTime : currentTimings.decoderLoadTime) = seconds;
        Logging::debug("Loaded text decoder in " + twoDecimals(seconds) + "s");
    }
    if (auto* encoder = dynamic_cast<WhisperMLModel*>(audioEncoder.get())) {
        Logging::debug("Loading audio encoder");
        const auto encoderStart = SteadyClock::now();
        co_await encoder->loadModel(encoderLocation, modelCompute.audioEncoderCompute, prewarmMode);
        const double seconds = secondsSince(encoderStart);
        (prewarmMode ? currentTimings.encoderSpecializationTime : currentTimings.encoderLoadTime) = seconds;
        Logging::debug("Loaded audio encoder in " + twoDecimals(seconds) + "s");
    }
    // Prewarming stops after the models: no tokenizer is loaded and the state ends at prewarmed,
    // so a later loadModels(false) is still needed.
    if (prewarmMode) {
        setModelState(ModelLoadState::prewarmed);
        currentTimings.prewarmLoadTime = secondsSince(start);
        co_return;
    }
    co_await loadTokenizerIfNeeded();
    setModelState(ModelLoadState::loaded);
    // The earlier prewarm time is added, so modelLoading covers both passes; for example, 2.0 s of
    // prewarm plus 1.5 s of loading reports 3.5 s.
    currentTimings.modelLoading = secondsSince(start) + currentTimings.prewarmLoadTime;
    Logging::info("Loaded models for whisper size: " + std::string(toString(modelVariant)) + " in "
        + twoDecimals(currentTimings.modelLoading) + "s");
}

// The vocabulary size picks the family: 51864 is English-only, 51865 multilingual, 51866 largev3.
// The encoder width must be 384 plus a multiple of 128, and that multiple picks the size. For
// example, 768 gives k = 3 (small) and 1280 gives k = 7 (largev2, multilingual only). Any other
// width, such as 512 (k = 1) or one off the grid, falls to base or baseEn. An unknown vocabulary
// size is logged and gives base.
ModelVariant Auralis::detectVariant(std::int64_t logitsDim, std::int64_t encoderDim)
{
    std::optional<std::int64_t> k;
    if (encoderDim >= 384 && (encoderDim - 384) % 128 == 0) {
        k = (encoderDim - 384) / 128;
    }
    switch (logitsDim) {
    case 51864:
        switch (k.value_or(-1)) {
        case 0:
            return ModelVariant::tinyEn;
        case 3:
            return ModelVariant::smallEn;
        case 5:
            return ModelVariant::mediumEn;
        default:
            return ModelVariant::baseEn;
        }
    case 51865:
        switch (k.value_or(-1)) {
        case 0:
            return ModelVariant::tiny;
        case 3:
            return ModelVariant::small;
        case 5:
            return ModelVariant::medium;
        case 7:
            return ModelVariant::largev2;
        default:
            return ModelVariant::base;
        }
    case 51866:
        return ModelVariant::largev3;
    default:
        Logging::error("Unrecognized vocabulary size: " + std::to_string(logitsDim) + ", defaulting to base variant");
        return ModelVariant::base;
    }
}

asio::awaitable<void> Auralis::loadTokenizerIfNeeded()
{
    // An existing tokenizer is kept. Reloading models after the first load therefore neither
    // re-detects the variant nor resets the decoder's multilingual flag.
    if (tokenizer) {
        Logging::debug("Tokenizer already exists on Auralis, skipping load");
        co_return;
    }
    const auto logitsDim = textDecoder->logitsSize();
    const auto encoderDim = audioEncoder->embedSize();
    // Both dimensions are required because the variant depends on both.
    if (!logitsDim || !encoderDim) {
        throw WhisperError(WhisperError::Kind::tokenizerUnavailable, "Tokenizer is unavailable");
    }
    // Only the 51864 vocabulary counts as English-only; every other size counts as multilingual,
    // unrecognized ones included.
    textDecoder->setIsModelMultilingual(*logitsDim != 51864);
    modelVariant = detectVariant(*logitsDim, *encoderDim);
    Logging::debug("Loading tokenizer for " + std::string(toString(modelVariant)));
    const auto start = SteadyClock::now();
    // With no model folder the search list stays empty. Otherwise it lists the folder itself, then
    // the local repo location named for the variant under that folder.
    std::vector<fs::path> searchPaths;
    if (modelFolder) {
        searchPaths.push_back(*modelFolder);
        searchPaths.push_back(ModelHubClient::localRepoLocation(tokenizerNameForVariant(modelVariant), *modelFolder));
    }
    std::shared_ptr<const WhisperTokenizer> loaded =
        loadTokenizer(modelVariant, tokenizerFolder, searchPaths, useBackgroundDownloadSession, *logitsDim);
    currentTimings.tokenizerLoadTime = secondsSince(start);
    // The same tokenizer instance is stored on the engine and given to the decoder, so the two
    // never differ.
    tokenizer = loaded;
    textDecoder->setTokenizer(loaded);
    Logging::debug("Loaded tokenizer in " + twoDecimals(currentTimings.tokenizerLoadTime) + "s");
}

// Each WhisperMLModel component is unloaded and the others are skipped. The tokenizer and
// modelFolder are kept, so a later loadModels reloads from the same folder and reuses the
// tokenizer.
asio::awaitable<void> Auralis::unloadModels()
{
    setModelState(ModelLoadState::unloading);
    for (auto* model : {dynamic_cast<WhisperMLModel*>(featureExtractor.get()), dynamic_cast<WhisperMLModel*>(audioEncoder.get()),
             dynamic_cast<WhisperMLModel*>(textDecoder.get())}) {
        if (model != nullptr) {
            model->unloadModel();
        }
    }
    setModelState(ModelLoadState::unloaded);
    Logging::info("Unloaded all models");
    co_return;
}

// Stops recording and resets the timings; loaded models, the tokenizer and progress are left as
// they are.
void Auralis::clearState()
{
    audioProcessor->stopRecording();
    currentTimings = TranscriptionTimings{};
}

std::int64_t Auralis::windowLength() const
{
    // Uses the extractor's window length, or the default window when the extractor reports none.
    return featureExtractor->windowSamples().value_or(static_cast<int>(Constants::defaultWindowSamples));
}

std::unique_ptr<TranscribeTask> Auralis::setupTranscribeTask(TranscriptionTimings timings, std::shared_ptr<Progress> taskProgress,
    std::shared_ptr<AudioProcessing> processor, std::shared_ptr<AudioEncoding> encoder,
    std::shared_ptr<FeatureExtracting> extractor, std::shared_ptr<SegmentSeeking> seeker,
    std::shared_ptr<TextDecoding> decoder, std::shared_ptr<const WhisperTokenizer> taskTokenizer) const
{
    return std::make_unique<TranscribeTask>(timings, std::move(taskProgress), std::move(processor), std::move(encoder),
        std::move(extractor), std::move(seeker), std::move(decoder), std::move(taskTokenizer));
}

asio::awaitable<std::vector<std::shared_ptr<TranscriptionResult>>> Auralis::runTranscribeTask(std::vector<float> audioArray,
    std::optional<DecodingOptions> decodeOptions, TranscriptionCallback callback, SegmentDiscoveryCallback segmentCallback)
{
    // Models load on demand whenever the state is anything but loaded, prewarmed included.
    if (modelState_ != ModelLoadState::loaded) {
        co_await loadModels(false);
    }
    if (!tokenizer) {
        throw WhisperError(WhisperError::Kind::tokenizerUnavailable, "Tokenizer is unavailable");
    }
    co_await throwIfCancelled();
    auto child = std::make_shared<Progress>();
    // The total is raised to at least 1 so the child's single unit fits under it. Each call adds
    // another child with weight 1.
    progress->setTotalUnitCount(std::max<std::int64_t>(progress->totalUnitCount(), 1));
    progress->addChild(child, 1);
    // Each transcription reports its own figures: only what loading the models and this
    // input's audio cost is carried into it, never an earlier transcription's work.
    TranscriptionTimings startTimings;
    startTimings.modelLoading = currentTimings.modelLoading;
    startTimings.prewarmLoadTime = currentTimings.prewarmLoadTime;
    startTimings.encoderLoadTime = currentTimings.encoderLoadTime;
    startTimings.decoderLoadTime = currentTimings.decoderLoadTime;
    startTimings.encoderSpecializationTime = currentTimings.encoderSpecializationTime;
    startTimings.decoderSpecializationTime = currentTimings.decoderSpecializationTime;
    startTimings.tokenizerLoadTime = currentTimings.tokenizerLoadTime;
    // The load time recorded by the path overload is used once: the first task to get here reports
    // it and resets it to 0. When a file's chunks run as several tasks, only one of their results
    // carries the load time.
    startTimings.audioLoading = std::exchange(pendingAudioLoading_, 0.0);
    auto task = setupTranscribeTask(startTimings, child, audioProcessor, audioEncoder, featureExtractor, segmentSeeker,
        textDecoder, tokenizer);
    task->segmentDiscoveryCallback = std::move(segmentCallback);
    // The task shares the engine's cancellation flag, so a stop request reaches whichever task is
    // running.
    task->cancellation = cancellation;

    std::shared_ptr<TranscriptionResult> result;
    std::exception_ptr failure;
    // The failure is held rather than propagated so that the task's timings are copied back to the
    // engine before the rethrow.
    try {
        result = co_await task->run(std::move(audioArray), decodeOptions, std::move(callback));
    } catch (...) {
        failure = std::current_exception();
    }
    // Timings are copied even from a failed run, so the engine then shows that run's partial
    // figures.
    currentTimings = task->timings;
    if (failure) {
        // Only a cancelled run gets a fresh progress object. After any other failure the old one
        // stays, with this unfinished child still attached.
        if (isCancellation(failure)) {
            progress = std::make_shared<Progress>();
        }
        std::rethrow_exception(failure);
    }
    if (decodeOptions && decodeOptions->verbose) {
        result->logTimings();
    }
    // Finished progress is replaced, so the next transcription starts a new tree instead of adding
    // to a completed one.
    if (progress->isFinished()) {
        progress = std::make_shared<Progress>();
    }
    co_return std::vector<std::shared_ptr<TranscriptionResult>>{result};
}

asio::awaitable<std::vector<std::shared_ptr<TranscriptionResult>>> Auralis::transcribe(std::vector<float> audioArray,
    std::optional<DecodingOptions> decodeOptions, TranscriptionCallback callback, SegmentDiscoveryCallback segmentCallback)
{
    const auto window = windowLength();
    std::vector<std::shared_ptr<TranscriptionResult>> results;
    // The VAD path runs only when the audio is longer than one window and the options request VAD.
    // Shorter audio, or any other strategy, runs as a single task.
    if (static_cast<std::int64_t>(audioArray.size()) > window && decodeOptions
        && decodeOptions->chunkingStrategy == ChunkingStrategy::vad) {
        auto detector = voiceActivityDetector ? voiceActivityDetector : std::make_shared<const EnergyVAD>(16000, 1600, 0, 0.02f);
        VADAudioChunker chunker(16000, detector);
        const auto chunks = co_await chunker.chunkAll(audioArray, window, decodeOptions);
        Logging::debug("Found " + std::to_string(chunks.size()) + " VAD chunks");
        progress->setTotalUnitCount(std::max<std::int64_t>(progress->totalUnitCount(), static_cast<std::int64_t>(chunks.size())));
        std::vector<std::vector<float>> arrays;
        std::vector<std::optional<DecodingOptions>> options;
        std::vector<std::int64_t> offsets;
        for (const auto& chunk : chunks) {
            arrays.push_back(chunk.audioSamples);
            auto chunkOptions = *decodeOptions;
            // Each chunk decodes with a copy of the caller's options minus the clip timestamps.
            chunkOptions.clipTimestamps.clear();
            options.emplace_back(std::move(chunkOptions));
            // The offsets go to transcribeWithOptions, which uses them only to check the count;
            // updateSeekOffsetsForResults receives the chunks themselves.
            offsets.push_back(chunk.seekOffsetIndex);
        }
        // Each chunk goes back through transcribe with VAD still selected, so a chunk longer than
        // the window would be split again.
        const auto outcomes = co_await transcribeWithOptions(std::move(arrays), std::move(options), offsets, callback);
        results = AudioChunking::updateSeekOffsetsForResults(outcomes, chunks);
    } else {
        // A per-call segment callback takes precedence. The engine-wide one is used only when none
        // is passed, and only on the single-task path.
        if (!segmentCallback && segmentDiscoveryCallback) {
            // The lambda captures the engine, so the engine must outlive the transcription.
            segmentCallback = [this](const std::vector<TranscriptionSegment>& segments) { segmentDiscoveryCallback(segments); };
        }
        results = co_await runTranscribeTask(std::move(audioArray), decodeOptions, std::move(callback), std::move(segmentCallback));
    }
    if (decodeOptions && decodeOptions->verbose) {
        Logging::info("Total Transcription Results: " + std::to_string(results.size()));
        for (std::size_t i = 0; i < results.size(); ++i) {
            Logging::debug("[Result " + std::to_string(i) + "]");
            results[i]->logSegments();
        }
    }
    co_return results;
}

asio::awaitable<std::vector<std::shared_ptr<TranscriptionResult>>> Auralis::transcribe(
    fs::path audioPath, std::optional<DecodingOptions> decodeOptions, TranscriptionCallback callback)
{
    if (transcriptionStateCallback) {
        transcriptionStateCallback(TranscriptionState::convertingAudio);
    }
    const auto loadStart = SteadyClock::now();
    // Loads the whole file from 0 s with the configured channel mode. A load failure throws here,
    // after convertingAudio has been reported and before any other state is.
    auto samples = AudioProcessor::loadAudioAsFloatArray(audioPath, audioInputConfig.channelMode, 0.0, std::nullopt);
    currentTimings.audioLoading = secondsSince(loadStart);
    // currentTimings shows the load at once, and pendingAudioLoading_ carries it into the next
    // task's timings.
    pendingAudioLoading_ = currentTimings.audioLoading;
    Logging::debug("Audio loading and convert time: " + std::to_string(currentTimings.audioLoading));
    Logging::logCurrentMemoryUsage("Audio Loading and Convert");
    if (transcriptionStateCallback) {
        transcriptionStateCallback(TranscriptionState::transcribing);
    }
    std::vector<std::shared_ptr<TranscriptionResult>> results;
    std::exception_ptr failure;
    // The error is held so that finished is reported after success and failure alike, before the
    // rethrow.
    try {
        results = co_await transcribe(std::move(samples), decodeOptions, std::move(callback));
    } catch (...) {
        failure = std::current_exception();
    }
    if (transcriptionStateCallback) {
        transcriptionStateCallback(TranscriptionState::finished);
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
    co_return results;
}

namespace {

// Transcribes one array for a batch and stores its outcome; never throws.
asio::awaitable<void> transcribeOne(Auralis& engine, std::vector<float> samples, std::optional<DecodingOptions> options,
    TranscriptionCallback callback, ChunkTranscription& outcome)
{
    try {
        outcome = co_await engine.transcribe(std::move(samples), std::move(options), std::move(callback));
    } catch (...) {
        outcome = std::current_exception();
    }
}

} // namespace

// A count mismatch does not throw; it returns a single failure outcome, whatever the number of
// inputs.
asio::awaitable<std::vector<ChunkTranscription>> Auralis::transcribeWithOptions(std::vector<std::vector<float>> audioArrays,
    std::vector<std::optional<DecodingOptions>> decodeOptionsArray, std::optional<std::vector<std::int64_t>> seekOffsets,
    TranscriptionCallback callback)
{
    if (audioArrays.size() != decodeOptionsArray.size()) {
        co_return std::vector<ChunkTranscription>{std::make_exception_ptr(WhisperError(WhisperError::Kind::transcriptionFailed,
            "The number of audio arrays and decoding options must be balanced."))};
    }
    if (seekOffsets && seekOffsets->size() != audioArrays.size()) {
        co_return std::vector<ChunkTranscription>{std::make_exception_ptr(WhisperError(WhisperError::Kind::transcriptionFailed,
            "The number of audio arrays and seek offset indexes must be balanced."))};
    }
    // The batch size is the largest concurrentWorkerCount among the options; when none is
    // positive, all inputs run as one batch. For example, 10 inputs with a worker count of 4 run
    // as batches of 4, 4 and 2, and each batch finishes before the next starts.
    std::int64_t workers = 0;
    for (const auto& options : decodeOptionsArray) {
        workers = std::max<std::int64_t>(workers, options ? options->concurrentWorkerCount : 0);
    }
    const auto count = audioArrays.size();
    const auto batchSize = workers > 0 ? static_cast<std::size_t>(workers) : std::max<std::size_t>(count, 1);
    // Each slot is written only by its own coroutine, so the outcomes keep input order whatever
    // order the work finishes in.
    std::vector<ChunkTranscription> outcomes(count);

    // The members of a batch interleave on one strand, so the shared components are never
    // used from two threads at once.
    const auto strand = asio::make_strand(co_await asio::this_coro::executor);
    for (std::size_t batchStart = 0; batchStart < count; batchStart += batchSize) {
        const auto batchEnd = std::min(count, batchStart + batchSize);
        auto remaining = std::make_shared<std::size_t>(batchEnd - batchStart);
        // A timer that never expires acts as a latch: the last completion cancels it, and that
        // wakes the wait below.
        auto done = std::make_shared<asio::steady_timer>(strand, asio::steady_timer::time_point::max());
        for (auto i = batchStart; i < batchEnd; ++i) {
            // outcomes[i] is passed by reference. It stays valid because this coroutine waits for
            // the whole batch before the vector can move or be destroyed.
            asio::co_spawn(strand,
                transcribeOne(*this, std::move(audioArrays[i]), decodeOptionsArray[i], callback, outcomes[i]),
                [remaining, done](std::exception_ptr) {
                    if (--*remaining == 0) {
                        done->cancel();
                    }
                });
        }
        asio::error_code ignored;
        // redirect_error absorbs the operation_aborted caused by the cancel, so the end of a batch
        // does not throw here.
        co_await done->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
    co_return outcomes;
}

asio::awaitable<std::vector<ChunkTranscription>> Auralis::transcribeWithResults(
    std::vector<std::vector<float>> audioArrays, std::optional<DecodingOptions> decodeOptions, TranscriptionCallback callback)
{
    // Every array gets a copy of the same options, and no seek offsets are passed.
    std::vector<std::optional<DecodingOptions>> options(audioArrays.size(), decodeOptions);
    co_return co_await transcribeWithOptions(std::move(audioArrays), std::move(options), std::nullopt, std::move(callback));
}

// A file that fails to load keeps its exception in its own slot. Only the loaded arrays are
// transcribed, and loadedIndexes maps the k-th transcription back to its file's position. For
// example, with paths A, B, C and B failing, A and C are transcribed and land in slots 0 and 2.
asio::awaitable<std::vector<ChunkTranscription>> Auralis::transcribeWithResults(
    std::vector<fs::path> audioPaths, std::optional<DecodingOptions> decodeOptions, TranscriptionCallback callback)
{
    const auto loadStart = SteadyClock::now();
    std::vector<std::vector<float>> arrays;
    std::vector<std::size_t> loadedIndexes;
    std::vector<ChunkTranscription> outcomes(audioPaths.size());
    for (std::size_t i = 0; i < audioPaths.size(); ++i) {
        try {
            arrays.push_back(AudioProcessor::loadAudioAsFloatArray(audioPaths[i], audioInputConfig.channelMode));
            loadedIndexes.push_back(i);
        } catch (...) {
            outcomes[i] = std::current_exception();
        }
    }
    Logging::debug("Total Audio Loading and Converting Time: " + std::to_string(secondsSince(loadStart)));
    const auto transcribed = co_await transcribeWithResults(std::move(arrays), decodeOptions, std::move(callback));
    // Both bounds are checked, so if fewer outcomes return, the remaining slots keep their default
    // value.
    for (std::size_t k = 0; k < loadedIndexes.size() && k < transcribed.size(); ++k) {
        outcomes[loadedIndexes[k]] = transcribed[k];
    }
    co_return outcomes;
}

namespace {

// Turns each outcome into its results, or, for an error, a logged nullopt, keeping one entry per
// input in input order.
Auralis::BatchTranscription withoutFailures(const std::vector<ChunkTranscription>& outcomes)
{
    Auralis::BatchTranscription results;
    results.reserve(outcomes.size());
    for (const auto& outcome : outcomes) {
        if (const auto* transcribed = std::get_if<std::vector<std::shared_ptr<TranscriptionResult>>>(&outcome)) {
            results.emplace_back(*transcribed);
            continue;
        }
        try {
            std::rethrow_exception(std::get<std::exception_ptr>(outcome));
        } catch (const std::exception& error) {
            Logging::error(std::string("Transcription failed: ") + error.what());
        } catch (...) {
            Logging::error("Transcription failed");
        }
        results.emplace_back(std::nullopt);
    }
    return results;
}

} // namespace

asio::awaitable<Auralis::BatchTranscription> Auralis::transcribe(
    std::vector<std::vector<float>> audioArrays, std::optional<DecodingOptions> decodeOptions, TranscriptionCallback callback)
{
    const auto outcomes = co_await transcribeWithResults(std::move(audioArrays), std::move(decodeOptions), std::move(callback));
    co_return withoutFailures(outcomes);
}

asio::awaitable<Auralis::BatchTranscription> Auralis::transcribe(
    std::vector<fs::path> audioPaths, std::optional<DecodingOptions> decodeOptions, TranscriptionCallback callback)
{
    const auto outcomes = co_await transcribeWithResults(std::move(audioPaths), std::move(decodeOptions), std::move(callback));
    co_return withoutFailures(outcomes);
}

asio::awaitable<std::pair<std::string, std::map<std::string, float>>> Auralis::detectLanguage(fs::path audioPath)
{
    std::error_code error;
    if (!fs::exists(audioPath, error)) {
        throw WhisperError(WhisperError::Kind::loadAudioFailed, "Resource path does not exist " + audioPath.string());
    }
    // Only the first 30 seconds are used, summed to mono whatever channel mode is configured.
    auto samples = AudioProcessor::loadAudioAsFloatArray(audioPath, ChannelMode::sumChannels(), 0.0, 30.0);
    co_return co_await detectLangauge(std::move(samples));
}

asio::awaitable<std::pair<std::string, std::map<std::string, float>>> Auralis::detectLangauge(std::vector<float> audioArray)
{
    if (modelState_ != ModelLoadState::loaded) {
        // Models load on demand here too, as in runTranscribeTask, before the multilingual check
        // reads the decoder.
        co_await loadModels(false);
    }
    if (!textDecoder->isModelMultilingual()) {
        throw WhisperError(WhisperError::Kind::decodingFailed, "Language detection not supported for this model");
    }
    if (!tokenizer) {
        throw WhisperError(WhisperError::Kind::tokenizerUnavailable, "Tokenizer is unavailable");
    }
    DecodingOptions options;
    // Verbose follows logging: any level other than none turns it on.
    options.verbose = Logging::level() != LogLevel::none;
    std::shared_ptr<DecodingInputsType> inputs =
        textDecoder->prepareDecoderInputs({tokenizer->specialTokens().startOfTranscriptToken});
    const auto window = windowLength();
    // The audio is cut or zero-padded to exactly one window from sample 0, then copied into a
    // float32 array of window length for the mel model.
    const auto padded = audioProcessor->padOrTrim(audioArray, 0, window);
    if (!padded) {
        throw WhisperError(WhisperError::Kind::transcriptionFailed, "Audio samples are nil");
    }
    runtime::MultiArray samples({window}, runtime::MultiArrayDataType::float32);
    std::copy_n(padded->begin(), std::min<std::size_t>(padded->size(), samples.count()), samples.float32Values().begin());
    const auto features = co_await featureExtractor->logMelSpectrogram(samples);
    if (!features || features->empty()) {
        throw WhisperError(WhisperError::Kind::transcriptionFailed, "Mel output is nil");
    }
    const auto encoded = co_await audioEncoder->encodeFeatures(*features);
    if (!encoded || encoded->empty()) {
        throw WhisperError(WhisperError::Kind::transcriptionFailed, "Encoder output is nil");
    }
    GreedyTokenSampler sampler(runtime::Float16::fromFloat(0), tokenizer->specialTokens().endToken, options);
    const auto result = co_await textDecoder->detectLanguage(*encoded, inputs, sampler, options, 0.0f);
    // An empty language counts as failure; otherwise the language and the per-language
    // probabilities are returned together.
    if (result.language.empty()) {
        throw WhisperError(WhisperError::Kind::decodingFailed, "Language detection failed");
    }
    co_return std::pair{result.language, result.languageProbs};
}

} // namespace auralis
