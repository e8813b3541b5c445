/*
 * Splits a long sample buffer into pieces no longer than a given length, and later moves each
 * piece's transcription results back onto the whole recording's timeline. chunk walks each seek
 * clip from the decoding options. It cuts near the middle of the longest silence the voice
 * activity detector finds in the second half of each window. chunkAll only wraps chunk in a
 * coroutine. updateSeekOffsetsForResults pairs result i with chunk i by index, so it must get the
 * chunks in the order chunk produced them.
 */
#include "Auralis/Core/Audio/AudioChunker.h"

#include "Auralis/Core/Audio/EnergyVAD.h"
#include "Auralis/Core/Constants.h"
#include "Auralis/Utilities/Logging.h"
#include "Auralis/Utilities/WhisperError.h"
#include "Foundation/Error.h"

#include <algorithm>
#include <cstdio>

namespace auralis {
namespace {

    // Formats a sample count as seconds at the engine's sample rate, with two decimals, for log
    // lines.
    std::string seconds2(std::int64_t samples)
    {
        char text[64];
        std::snprintf(
            text, sizeof text, "%.2f", static_cast<double>(samples) / Constants::sampleRate);
        return text;
    }

} // namespace

std::vector<std::shared_ptr<TranscriptionResult>> AudioChunking::updateSeekOffsetsForResults(
    const std::vector<ChunkTranscription>& chunkedResults,
    const std::vector<AudioChunk>& audioChunks)
{
    std::vector<std::shared_ptr<TranscriptionResult>> merged;
    for (std::size_t i = 0; i < chunkedResults.size(); ++i) {
        // A failed chunk adds nothing to the output. Later chunks still get their own offsets,
        // because each offset comes from the chunk at the same index rather than from a running
        // total.
        if (const auto* error = std::get_if<std::exception_ptr>(&chunkedResults[i])) {
            Logging::debug("Error transcribing chunk " + std::to_string(i) + ": "
                + hushnote::describeError(*error).description);
            continue;
        }
        if (i >= audioChunks.size()) {
            // Results without a chunk have no offset to apply; keeping them would misplace them.
            Logging::error("No audio chunk for chunk results " + std::to_string(i));
            continue;
        }
        // The sample offset shifts segment seeks. The same offset divided by the engine rate
        // shifts every time given in seconds.
        const std::int64_t offsetSamples = audioChunks[i].seekOffsetIndex;
        const float offset
            = static_cast<float>(offsetSamples) / static_cast<float>(Constants::sampleRate);
        for (const auto& result : std::get<0>(chunkedResults[i])) {
            if (!result) {
                continue;
            }
            // The results are edited in the objects the caller holds, so running this twice on the
            // same results shifts them twice.
            result->updateSegments([&](std::vector<TranscriptionSegment>& segments) {
                for (auto& segment : segments) {
                    segment.seek += offsetSamples;
                    segment.start += offset;
                    segment.end += offset;
                    if (segment.words) {
                        for (auto& word : *segment.words) {
                            word.start += offset;
                            word.end += offset;
                        }
                    }
                }
            });
            result->setSeekTime(offset);
            merged.push_back(result);
        }
    }
    return merged;
}

// A null detector is replaced by a default energy detector, so vad is never null after
// construction.
VADAudioChunker::VADAudioChunker(
    std::int64_t windowPadding, std::shared_ptr<const VoiceActivityDetector> vad)
    : windowPadding(windowPadding)
    , vad(vad ? std::move(vad) : std::make_shared<EnergyVAD>())
{
}

asio::awaitable<std::vector<AudioChunk>> VADAudioChunker::chunkAll(
    const std::vector<float>& audioArray, std::int64_t maxChunkLength,
    std::optional<DecodingOptions> decodeOptions)
{
    // The whole cut runs synchronously once the coroutine is resumed; nothing inside it suspends.
    co_return chunk(audioArray, maxChunkLength, decodeOptions);
}

std::vector<AudioChunk> VADAudioChunker::chunk(const std::vector<float>& audioArray,
    std::int64_t maxChunkLength, const std::optional<DecodingOptions>& decodeOptions) const
{
    const auto total = static_cast<std::int64_t>(audioArray.size());
    // Audio that fits in one window comes back whole at offset 0, without looking at the seek
    // clips or the detector.
    if (total <= maxChunkLength) {
        return { AudioChunk { 0, audioArray } };
    }
    const DecodingOptions options = decodeOptions.value_or(DecodingOptions {});
    // Copies [from, to) of the audio. An end past the audio, which a clip's last cut can have, is
    // trimmed to total, and a reversed range yields an empty chunk.
    auto samplesBetween = [&](std::int64_t from, std::int64_t to) {
        // Clip ends beyond the audio are cut at its end.
        from = std::clamp<std::int64_t>(from, 0, total);
        to = std::clamp<std::int64_t>(to, from, total);
        return std::vector<float>(audioArray.begin() + from, audioArray.begin() + to);
    };

    std::vector<AudioChunk> chunks;
    for (const auto& [clipStart, clipEnd] : options.prepareSeekClips(total)) {
        std::int64_t seek = clipStart;
        while (seek < clipEnd) {
            if (seek < 0 || seek >= total) {
                throw WhisperError(WhisperError::Kind::audioProcessingFailed,
                    "startIndex is outside the buffer size");
            }
            const std::int64_t windowEnd = seek + maxChunkLength;
            std::int64_t cut = clipEnd;
            // Only a window that ends before the clip does needs a chosen cut; otherwise the rest
            // of the clip fits and becomes one chunk.
            if (windowEnd < clipEnd) {
                const std::int64_t limit = std::min(windowEnd, total);
                // Only the window's second half is searched, so each chunk keeps at least half a
                // window. E.g. seek 0 and maxChunkLength 480000 give limit 480000 and middle
                // 240000. A longest silence over frames 10 to 20, with 1600-sample frames, then
                // cuts at 240000 + 15 * 1600 = 264000.
                const std::int64_t middle = seek + (limit - seek) / 2;
                const auto flags
                    = vad->voiceActivity(std::span<const float>(audioArray)
                                             .subspan(static_cast<std::size_t>(middle),
                                                 static_cast<std::size_t>(limit - middle)));
                if (const auto silence = VoiceActivityDetector::findLongestSilence(flags)) {
                    const auto [first, end] = *silence;
                    cut = middle + (first + (end - first) / 2) * vad->frameLengthSamples;
                } else {
                    // With no silence found, the window is cut hard at its end.
                    cut = limit;
                }
            }
            // A cut that does not move past seek would repeat forever, so the rest of this clip is
            // left out instead.
            if (cut <= seek) {
                break;
            }
            // A last piece shorter than `windowPadding` joins this chunk rather than being
            // dropped or transcribed alone.
            if (clipEnd - cut <= windowPadding) {
                cut = clipEnd;
            }
            Logging::debug("Found chunk from " + seconds2(seek) + " to " + seconds2(cut));
            chunks.push_back(AudioChunk { seek, samplesBetween(seek, cut) });
            seek = cut;
        }
    }
    return chunks;
}

} // namespace auralis
