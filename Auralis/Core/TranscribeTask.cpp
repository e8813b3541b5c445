/*
 * Runs a whole transcription: the audio is split into seek clips, and inside each clip a window is
 * cut at the seek position, padded, turned into log-mel features, encoded, and decoded with
 * temperature fallback, after which the segment seeker turns the decoded window into segments and
 * a new seek position. The decoder inputs are prepared and prefilled once per run and reset after
 * every window and every failed attempt. The detected language, the accumulated timings and the
 * progress counts are shared across all windows. The run's stop request is attached to the encoder
 * and decoder only for the duration of run. The final text is decoded from the text tokens of all
 * kept segments.
 */
#include "Auralis/Core/TranscribeTask.h"

#include "Auralis/Core/Constants.h"
#include "Auralis/Core/Text/TokenSampler.h"
#include "Auralis/Core/WhisperMLModel.h"
#include "Auralis/Utilities/Logging.h"
#include "Auralis/Utilities/Signposts.h"
#include "Auralis/Utilities/Stopwatch.h"
#include "Auralis/Utilities/WhisperError.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <sstream>

namespace auralis {

namespace {

// Formats ids as a bracketed list of quoted token strings for debug logs, for example two ids give
// ["t1", "t2"]; an id the tokenizer cannot convert shows as empty quotes.
std::string tokenTexts(const WhisperTokenizer& tokenizer, const std::vector<std::int64_t>& tokens)
{
    std::string text = "[";
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        text += (i == 0 ? "\"" : ", \"") + tokenizer.convertIdToToken(tokens[i]).value_or("") + "\"";
    }
    return text + "]";
}

} // namespace

// A null progress or audio processor is replaced by a new default one; the other collaborators are
// stored as given.
TranscribeTask::TranscribeTask(TranscriptionTimings currentTimings, std::shared_ptr<Progress> progress,
    std::shared_ptr<AudioProcessing> audioProcessor, std::shared_ptr<AudioEncoding> audioEncoder,
    std::shared_ptr<FeatureExtracting> featureExtractor, std::shared_ptr<SegmentSeeking> segmentSeeker,
    std::shared_ptr<TextDecoding> textDecoder, std::shared_ptr<const WhisperTokenizer> tokenizer)
    : timings(currentTimings),
      progress(progress ? std::move(progress) : std::make_shared<Progress>()),
      audioEncoder(std::move(audioEncoder)),
      featureExtractor(std::move(featureExtractor)),
      segmentSeeker(std::move(segmentSeeker)),
      textDecoder(std::move(textDecoder)),
      audioProcessor(audioProcessor ? std::move(audioProcessor) : std::make_shared<AudioProcessor>()),
      tokenizer(std::move(tokenizer))
{
}

// Receives the padded window, its seek sample and its unpadded length; here it does nothing and
// completes at once.
asio::awaitable<void> TranscribeTask::windowPreprocess(const std::vector<float>&, std::int64_t, std::int64_t)
{
    co_return;
}

// Returns the window's segments unchanged; run keeps whatever this returns.
asio::awaitable<std::vector<TranscriptionSegment>> TranscribeTask::windowPostProcess(
    std::int64_t, std::int64_t, std::vector<TranscriptionSegment> segments)
{
    co_return segments;
}

// Gives temperatureFallbackCount + 1 temperatures, base + j * increment, in float16 arithmetic;
// for example temperature 0, increment 0.2 and count 2 give 0, about 0.19995 and about 0.3999,
// because 0.2 and each product are rounded to float16. A negative count throws decodingFailed.
std::vector<runtime::Float16> TranscribeTask::fallbackTemperatures(const DecodingOptions& options)
{
    if (options.temperatureFallbackCount < 0) {
        throw WhisperError(WhisperError::Kind::decodingFailed,
            "Invalid temperatureFallbackCount " + std::to_string(options.temperatureFallbackCount));
    }
    // Rounds a float through float16 and back, so every operand and intermediate carries only
    // float16 precision.
    const auto half = [](float value) { return runtime::Float16::fromFloat(value).toFloat(); };
    const float increment = half(options.temperatureIncrementOnFallback);
    const float base = half(options.temperature);
    std::vector<runtime::Float16> temperatures;
    for (std::int64_t j = 0; j <= options.temperatureFallbackCount; ++j) {
        // Each 16-bit operation rounds to 16 bits.
        const float product = half(half(static_cast<float>(j)) * increment);
        // The sum is rounded once more when stored as Float16.
        temperatures.push_back(runtime::Float16::fromFloat(product + base));
    }
    return temperatures;
}

// Tries the temperatures in order and stops at the first attempt whose result does not ask for
// fallback; if every attempt asks for it, the last attempt's result is returned. `inputs` and
// `detectedLanguage` are in/out: inputs may be replaced by a new prefill and are reset after each
// failed attempt.
asio::awaitable<DecodedWindow> TranscribeTask::decodeWithFallback(runtime::MultiArray encoderOutput,
    DecodingOptions options, std::shared_ptr<DecodingInputsType>& inputs, std::optional<std::string>& detectedLanguage,
    TranscriptionCallback callback)
{
    auto decodeInterval = Signposter::beginInterval("Decode");
    const auto temperatures = fallbackTemperatures(options);
    if (Logging::isEnabled(LogLevel::debug)) {
        std::ostringstream list;
        list << "[";
        for (std::size_t j = 0; j < temperatures.size(); ++j) {
            list << (j == 0 ? "" : ", ") << temperatures[j].toFloat();
        }
        list << "]";
        Logging::debug("Decoding with temperatures " + list.str());
    }
    std::optional<DecodedWindow> result;
    for (std::size_t j = 0; j < temperatures.size(); ++j) {
        const auto temperature = temperatures[j];
        if (Logging::isEnabled(LogLevel::info)) {
            std::ostringstream text;
            text << "Decoding Temperature: " << temperature.toFloat();
            Logging::info(text.str());
        }
        const auto attemptStart = SteadyClock::now();
        // Each attempt gets a fresh greedy sampler bound to its temperature and the end-of-text
        // token.
        GreedyTokenSampler sampler(temperature, tokenizer->specialTokens().endToken, options);

        // Language detection runs again on every attempt, but only for multilingual models when no
        // language was given and detection is enabled.
        if (textDecoder->isModelMultilingual() && !options.language && options.detectLanguage) {
            std::optional<DecodingResult> detection;
            try {
                detection = co_await textDecoder->detectLanguage(encoderOutput, inputs, sampler, options, temperature.toFloat());
            } catch (...) {
                // The language stays unknown.
            }
            // The language is overwritten on each detection attempt; a failed detection clears it
            // to nullopt.
            detectedLanguage = detection ? std::optional<std::string>(detection->language) : std::nullopt;
            // The forced prompt is rebuilt so it carries the detected language, or none when
            // detection failed.
            if (options.usePrefillPrompt) {
                DecodingOptions prefillOptions = options;
                prefillOptions.language = detectedLanguage;
                inputs = co_await textDecoder->prefillDecoderInputs(inputs, prefillOptions);
            }
            if (Logging::isEnabled(LogLevel::debug)) {
                Logging::debug("Prefill prompt updated to: " + tokenTexts(*tokenizer, inputs->initialPrompt()));
            }
            if (detection && detection->timings) {
                timings.decodingPredictions += detection->timings->decodingPredictions;
                timings.decodingSampling += detection->timings->decodingSampling;
            }
        }

        auto decoded = co_await textDecoder->decodeText(encoderOutput, inputs, sampler, options, callback);
        // The decoder's own language is used only when detection supplied none.
        if (!detectedLanguage) {
            detectedLanguage = decoded.result.language;
        }
        if (const auto& windowTimings = decoded.result.timings) {
            // The first-token time keeps the earliest across windows and attempts; the other
            // timings accumulate.
            timings.firstTokenTime = std::min(timings.firstTokenTime, windowTimings->firstTokenTime);
            timings.decodingPredictions += windowTimings->decodingPredictions;
            timings.decodingFiltering += windowTimings->decodingFiltering;
            timings.decodingSampling += windowTimings->decodingSampling;
            timings.decodingKvCaching += windowTimings->decodingKvCaching;
            timings.decodingNonPrediction += windowTimings->decodingNonPrediction;
            timings.totalDecodingLoops += windowTimings->totalDecodingLoops;
            timings.totalKVUpdateRuns += windowTimings->totalKVUpdateRuns;
        }
        const auto fallback = decoded.result.fallback;
        // The result is kept even when it asks for fallback, so the last attempt is what remains
        // if none succeeds.
        result = std::move(decoded);
        if (fallback && fallback->needsFallback) {
            timings.decodingFallback += secondsSince(attemptStart);
            // Assigned, not added: a failed third attempt (j = 2) sets the count to 2.
            timings.totalDecodingFallbacks = static_cast<double>(j);
            // Reopens slot 0 so the next attempt starts again from the prompt instead of
            // continuing the rejected tokens.
            inputs->reset(options.sampleLength);
            Logging::info("Fallback #" + std::to_string(j + 1) + " (" + fallback->fallbackReason + ")");
            continue;
        }
        break;
    }
    if (!result) {
        throw WhisperError(WhisperError::Kind::decodingFailed, "Decoding failed");
    }
    decodeInterval.end();
    co_return std::move(*result);
}

// Keeps only ids below specialTokenBegin, decodes them and trims spaces and tabs at both ends; no
// text or only blanks gives an empty string. A missing language falls back to the default language
// code.
std::shared_ptr<TranscriptionResult> TranscribeTask::finalizeTranscriptionResult(const std::vector<std::int64_t>& tokens,
    std::vector<TranscriptionSegment> segments, const std::optional<std::string>& language,
    const TranscriptionTimings& timings) const
{
    std::vector<std::int64_t> textTokens;
    const auto specialTokenBegin = tokenizer->specialTokens().specialTokenBegin;
    std::copy_if(tokens.begin(), tokens.end(), std::back_inserter(textTokens),
        [&](std::int64_t token) { return token < specialTokenBegin; });
    auto text = tokenizer->decode(textTokens);
    const auto first = text.find_first_not_of(" \t");
    // When a non-blank character exists, find_last_not_of finds one too; " hi " gives first 1,
    // last 2 and substr(1, 2) = "hi".
    text = first == std::string::npos ? std::string() : text.substr(first, text.find_last_not_of(" \t") - first + 1);
    return std::make_shared<TranscriptionResult>(std::move(text), std::move(segments),
        language.value_or(std::string(Constants::defaultLanguageCode)), timings);
}

asio::awaitable<std::shared_ptr<TranscriptionResult>> TranscribeTask::run(
    std::vector<float> audioArray, std::optional<DecodingOptions> decodeOptions, TranscriptionCallback callback)
{
    auto transcribeInterval = Signposter::beginInterval("TranscribeAudio");
    // Taking the minimum keeps an earlier start already carried in the timings passed to the
    // constructor.
    timings.pipelineStart = std::min(timings.pipelineStart, currentAbsoluteTime());
    if (Logging::isEnabled(LogLevel::debug)) {
        const auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
        std::tm utc{};
        gmtime_r(&now, &utc);
        char date[32];
        std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S +0000", &utc);
        Logging::debug(std::string("Starting pipeline at: ") + date);
    }
    DecodingOptions options = decodeOptions.value_or(DecodingOptions{});
    // Verbose output follows whether logging is enabled at any level, whatever the caller set.
    options.verbose = Logging::level() != LogLevel::none;
    // The stages look at this run's stop request only while it runs.
    audioEncoder->setCancellation(cancellation);
    textDecoder->setCancellation(cancellation);
    // Clears the stop request on both stages on every exit from run, including thrown errors and
    // cancellation.
    struct CancellationScope {
        AudioEncoding& encoder;
        TextDecoding& decoder;
        ~CancellationScope()
        {
            encoder.setCancellation(nullptr);
            decoder.setCancellation(nullptr);
        }
    } cancellationScope{*audioEncoder, *textDecoder};
    // Between stages this run's stop request is checked through this pointer.
    const auto* stop = cancellation.get();

    const auto contentFrames = static_cast<std::int64_t>(audioArray.size());
    // Only the caller's first clip timestamp is subtracted: 32000 samples with a clip start of 0.5
    // s give 2 - 0.5 = 1.5 s of input audio.
    const float clipStart = decodeOptions && !decodeOptions->clipTimestamps.empty() ? decodeOptions->clipTimestamps.front() : 0.0f;
    timings.inputAudioSeconds = static_cast<double>(contentFrames) / Constants::sampleRate - clipStart;

    const auto& special = tokenizer->specialTokens();
    const auto initStart = SteadyClock::now();
    // The inputs start from the start-of-transcript token alone; the prefill below may replace
    // them with the full forced prompt.
    std::shared_ptr<DecodingInputsType> inputs = textDecoder->prepareDecoderInputs({special.startOfTranscriptToken});
    timings.decodingInit = secondsSince(initStart);
    Logging::debug("Decoder init time: " + std::to_string(timings.decodingInit));
    if (options.usePrefillPrompt) {
        inputs = co_await textDecoder->prefillDecoderInputs(inputs, options);
    }
    if (Logging::isEnabled(LogLevel::debug)) {
        Logging::debug("Prefill prompt: " + tokenTexts(*tokenizer, inputs->initialPrompt()));
    }

    // Progress is counted in samples: the total is the summed length of all clips.
    const auto clips = options.prepareSeekClips(contentFrames);
    std::int64_t total = 0;
    for (const auto& [start, end] : clips) {
        total += end - start;
    }
    if (Logging::isEnabled(LogLevel::debug)) {
        std::string text = "[";
        for (std::size_t i = 0; i < clips.size(); ++i) {
            text += (i == 0 ? "(" : ", (") + std::to_string(clips[i].first) + ", " + std::to_string(clips[i].second) + ")";
        }
        Logging::debug("Decoding seek clips: " + text + "]");
    }
    progress->setTotalUnitCount(total);

    // The clip time is checked before it is converted to a sample count.
    if (!std::isfinite(options.windowClipTime)) {
        throw WhisperError(WhisperError::Kind::transcriptionFailed, "Invalid windowClipTime: must be a finite number of seconds");
    }
    const auto windowPadding = static_cast<std::int64_t>(options.windowClipTime * Constants::sampleRate);
    // With caller options the reset uses their sampleLength; without them the maximum token
    // context is used.
    const std::int64_t resetContext = decodeOptions ? decodeOptions->sampleLength : Constants::maxTokenContext;
    std::vector<TranscriptionSegment> allSegments;
    std::vector<std::int64_t> allTokens;
    std::optional<std::string> detectedLanguage;
    const auto loopStart = SteadyClock::now();

    for (const auto& [clipStartSample, clipEnd] : clips) {
        std::int64_t seek = clipStartSample;
        // Progress inside a clip is measured from the count completed when the clip began.
        const auto completedAtClipStart = progress->completedUnitCount();
        // A remainder shorter than one mel frame holds nothing the encoder could hear.
        while (seek < clipEnd - std::max<std::int64_t>(windowPadding, 0) && clipEnd - seek >= Constants::hopLength) {
            throwIfCancelled(stop);
            const auto windowStart = SteadyClock::now();
            const auto windowSamples = static_cast<std::int64_t>(featureExtractor->windowSamples().value_or(
                static_cast<int>(Constants::defaultWindowSamples)));
            // The window is bounded by the clip's end, the audio's end and the extractor's window
            // length, whichever is nearest.
            const auto segmentSize = std::min({clipEnd - seek, contentFrames - seek, windowSamples});
            // A clip that reaches past the audio ends with the audio.
            if (contentFrames - seek <= 0) {
                break;
            }
            if (Logging::isEnabled(LogLevel::debug)) {
                Logging::debug("Decoding Seek: " + std::to_string(seek) + " (" + twoDecimals(seek / 16000.0) + "s)");
                Logging::debug("Decoding Window Size: " + std::to_string(segmentSize) + " ("
                    + twoDecimals((seek + segmentSize) / 16000.0 - seek / 16000.0) + "s)");
            }

            std::optional<std::vector<float>> padded;
            if (segmentSize > 0) {
                // Only the real samples are cut; padOrTrim brings them to windowSamples, so a
                // short tail window is padded up to full length.
                const std::vector<float> cut(audioArray.begin() + seek, audioArray.begin() + seek + segmentSize);
                padded = audioProcessor->padOrTrim(cut, 0, windowSamples);
            }
            // Without a positive segment size nothing was cut, which is reported as an error
            // rather than skipped.
            if (!padded) {
                throw WhisperError(WhisperError::Kind::transcriptionFailed, "Audio samples are nil");
            }
            co_await windowPreprocess(*padded, seek, segmentSize);
            runtime::MultiArray window({windowSamples}, runtime::MultiArrayDataType::float32);
            // The copy is capped at the array's count so a longer result cannot write past it.
            std::copy_n(padded->begin(), std::min<std::size_t>(padded->size(), window.count()), window.float32Values().begin());
            timings.audioProcessing += secondsSince(windowStart);
            timings.totalAudioProcessingRuns += 1;
            // After each stage both the awaited cancellation check and this run's stop request are
            // consulted before starting the next.
            co_await throwIfCancelled();
            throwIfCancelled(stop);

            const auto melStart = SteadyClock::now();
            const auto features = co_await featureExtractor->logMelSpectrogram(window);
            if (!features || features->empty()) {
                throw WhisperError(WhisperError::Kind::transcriptionFailed, "Mel output is nil");
            }
            timings.logmels += secondsSince(melStart);
            timings.totalLogmelRuns += 1;
            co_await throwIfCancelled();
            throwIfCancelled(stop);

            const auto encodingStart = SteadyClock::now();
            const auto encoderOutput = co_await audioEncoder->encodeFeatures(*features);
            if (!encoderOutput || encoderOutput->empty()) {
                throw WhisperError(WhisperError::Kind::transcriptionFailed, "Encoder output is nil");
            }
            throwIfCancelled(stop);
            timings.encoding += secondsSince(encodingStart);
            timings.totalEncodingRuns += 1;
            if (Logging::isEnabled(LogLevel::info)) {
                Logging::info("Decoding " + twoDecimals(seek / 16000.0) + "s - " + twoDecimals((seek + segmentSize) / 16000.0) + "s");
            }

            // The id passed to the progress callback is the completed window count minus the
            // fallback count, written into each progress value by the wrapper below.
            const auto windowId = static_cast<std::int64_t>(timings.totalDecodingWindows - timings.totalDecodingFallbacks);
            TranscriptionCallback windowCallback;
            if (callback) {
                windowCallback = [callback, windowId](const TranscriptionProgress& value) {
                    auto relabelled = value;
                    relabelled.windowId = windowId;
                    return callback(relabelled);
                };
            }
            co_await throwIfCancelled();
            throwIfCancelled(stop);

            // May replace `inputs` with a new prefill and fill `detectedLanguage`, which then
            // persists for later windows.
            auto decoded = co_await decodeWithFallback(*encoderOutput, options, inputs, detectedLanguage, windowCallback);

            const auto windowingStart = SteadyClock::now();
            auto [newSeek, segments] = segmentSeeker->findSeekPointAndSegments(decoded.result, options,
                static_cast<std::int64_t>(allSegments.size()), seek, segmentSize, Constants::sampleRate,
                special.timeTokenBegin, special.specialTokenBegin, *tokenizer);
            const auto windowSeek = seek;
            // The seeker's seek is used only if it moves forward.
            seek = std::max(seek, newSeek);

            // Word timings need the option and alignment weights in the cache the decoder left.
            if (options.wordTimestamps && decoded.cache && decoded.cache->alignmentWeights) {
                const auto wordStart = SteadyClock::now();
                // Per-head weights are normalised head by head; older models give only their mean.
                const auto& weights = decoded.cache->alignmentWeightsByHead ? *decoded.cache->alignmentWeightsByHead
                                                                            : *decoded.cache->alignmentWeights;
                segments = segmentSeeker->addWordTimestamps(segments.value_or(std::vector<TranscriptionSegment>{}),
                    weights, *tokenizer, windowSeek, segmentSize,
                    Constants::defaultPrependPunctuations, Constants::defaultAppendPunctuations,
                    static_cast<float>(windowSeek) / 16000.0f, options, timings);
                timings.decodingWordTimestamps += secondsSince(wordStart);
                timings.totalTimestampAlignmentRuns += 1;
                if (segments) {
                    // A segment the alignment squeezed to an instant is dropped only when it holds no
                    // words: its text is still what was said.
                    std::erase_if(*segments, [&](const TranscriptionSegment& segment) {
                        return !(segment.start < segment.end)
                            && std::none_of(segment.tokens.begin(), segment.tokens.end(),
                                [&](std::int64_t token) { return token < special.specialTokenBegin; });
                    });
                    if (!segments->empty()) {
                        // The seek advances at least to the last kept segment's end: an end of
                        // 12.5 s gives sample 200000.
                        seek = std::max(seek, static_cast<std::int64_t>(segments->back().end * 16000.0f));
                    }
                    if (options.verbose) {
                        Logging::debug("Word timestamps:");
                        for (const auto& segment : *segments) {
                            for (const auto& word : segment.words.value_or(std::vector<WordTiming>{})) {
                                char line[64];
                                std::snprintf(line, sizeof line, "[%.3g -> %.3g] prob: ", word.start, word.end);
                                Logging::debug(line + std::to_string(word.probability) + ", word: " + word.word);
                            }
                        }
                    }
                }
            }
            if (options.maxWindowSeek) {
                // The advance per window is capped at maxWindowSeek samples past the window's
                // start.
                seek = std::min(seek, windowSeek + *options.maxWindowSeek);
            }
            // A window that ends where it began (its last timestamp is 0.00 s) would be decoded
            // again and again; its audio counts as consumed instead.
            if (seek <= windowSeek) {
                seek = windowSeek + std::max<std::int64_t>(segmentSize, 1);
            }

            // Without segments the window is not post-processed, counted or reported in progress,
            // but the decoder inputs are still reset below.
            if (segments) {
                auto kept = co_await windowPostProcess(windowSeek, segmentSize, std::move(*segments));
                if (options.verbose) {
                    Logging::debug("Segments for window:");
                    for (const auto& segment : kept) {
                        Logging::debug("[" + twoDecimals(segment.start) + " --> " + twoDecimals(segment.end) + "] " + segment.text);
                    }
                }
                if (segmentDiscoveryCallback) {
                    segmentDiscoveryCallback(kept);
                }
                for (auto& segment : kept) {
                    allTokens.insert(allTokens.end(), segment.tokens.begin(), segment.tokens.end());
                    allSegments.push_back(std::move(segment));
                }
                timings.decodingWindowing += secondsSince(windowingStart);
                timings.totalDecodingWindows += 1;
                // Progress is the count at clip start plus the advance inside the clip, capped at
                // the clip's end: a clip starting at 160000 with seek 640000 and clipEnd 800000
                // adds 480000.
                progress->setCompletedUnitCount(completedAtClipStart + (std::min(seek, clipEnd) - clipStartSample));
            }
            // Every window starts the next from the prompt again, with slots past resetContext
            // closed.
            inputs->reset(resetContext);
        }
    }

    // Progress is marked complete even when a clip ended early because the audio ran out.
    progress->setCompletedUnitCount(progress->totalUnitCount());
    timings.decodingLoop = secondsSince(loopStart);
    timings.fullPipeline = currentAbsoluteTime() - timings.pipelineStart;
    auto result = finalizeTranscriptionResult(allTokens, std::move(allSegments), detectedLanguage, timings);
    transcribeInterval.end();
    co_return result;
}

} // namespace auralis
