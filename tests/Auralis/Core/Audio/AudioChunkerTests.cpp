/*
 * Checks how VADAudioChunker cuts long recordings into windows, how it handles clip regions and
 * fails on one that starts past the audio, and how AudioChunking::updateSeekOffsetsForResults
 * merges per-chunk results back onto one timeline. speech() builds a loud signal with chosen
 * silent stretches, and layout() reduces chunks to (seekOffsetIndex, sample count) pairs so that
 * layouts compare as plain vectors. The merge tests build results with resultWithSegment and check
 * that segment, word and seek values are shifted by each chunk's offset, at 16000 samples per
 * second.
 */
#include "Auralis/Core/Audio/AudioChunker.h"
#include "Auralis/Core/Audio/EnergyVAD.h"
#include "Auralis/Utilities/WhisperError.h"
#include "tests/Auralis/Support/LogCapture.h"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include <stdexcept>

namespace auralis {
namespace {

    // "Speech": a loud alternating signal, with silent stretches where asked.
    std::vector<float> speech(
        std::int64_t samples, std::vector<std::pair<std::int64_t, std::int64_t>> pauses = {})
    {
        std::vector<float> audio(static_cast<std::size_t>(samples));
        for (std::size_t i = 0; i < audio.size(); ++i) {
            // Even indices get -0.4 and odd ones 0.4, so every frame has the same high energy and
            // only the zeroed pauses can look silent.
            audio[i] = i % 2 ? 0.4f : -0.4f;
        }
        for (const auto& [from, to] : pauses) {
            // Each pause is a half-open [from, to) range of sample indices, and the iterators are
            // not range-checked, so callers must keep both ends within samples.
            std::fill(audio.begin() + from, audio.begin() + to, 0.0f);
        }
        return audio;
    }

    // Sample contents are dropped, so a layout shows only where each chunk starts in the whole
    // recording and how long it is.
    std::vector<std::pair<std::int64_t, std::size_t>> layout(const std::vector<AudioChunk>& chunks)
    {
        std::vector<std::pair<std::int64_t, std::size_t>> out;
        for (const auto& chunk : chunks) {
            out.emplace_back(chunk.seekOffsetIndex, chunk.audioSamples.size());
        }
        return out;
    }

    TEST(VADAudioChunker, CutsInTheMiddleOfThePause)
    {
        testing::LogCapture log;
        const auto audio = speech(700000, { { 392000, 408000 } });
        const VADAudioChunker chunker;
        // 16000 samples is one second at 16 kHz, which is the margin the layout cases below rely
        // on.
        EXPECT_EQ(chunker.windowPadding, 16000);
        const auto chunks = chunker.chunk(audio, 480000, std::nullopt);
        // The pause is frames 95..104 of the second half [240000, 480000): its middle frame is 100.
        EXPECT_EQ(layout(chunks),
            (std::vector<std::pair<std::int64_t, std::size_t>> {
                { 0, 400000 }, { 400000, 300000 } }));
        // The second chunk starts exactly at the cut sample and ends at the last input sample, so
        // no audio is lost or duplicated at the cut.
        EXPECT_EQ(chunks[1].audioSamples.front(), audio[400000]);
        EXPECT_EQ(chunks[1].audioSamples.back(), audio.back());
        // The logged times are sample offsets divided by 16000: 400000 gives 25.00, and 400000 +
        // 300000 = 700000 gives 43.75.
        EXPECT_TRUE(log.contains(LogLevel::debug, "Found chunk from 0.00 to 25.00"));
        EXPECT_TRUE(log.contains(LogLevel::debug, "Found chunk from 25.00 to 43.75"));
    }

    TEST(VADAudioChunker, ChunkLayouts)
    {
        struct Case {
            const char* name;
            std::vector<float> audio;
            std::optional<DecodingOptions> options;
            std::vector<std::pair<std::int64_t, std::size_t>> expected;
        };
        // Without silence, 1000000 samples split at each 480000 boundary, leaving a 40000 tail. A
        // clip of 10 to 20 s maps to samples 160000 to 320000. A clip from 40 s starts at 640000
        // and is cut off by the 700000-sample audio. A clip of 1.0 to 1.5 s keeps its 8000 samples
        // and is not widened to the padding.
        const Case cases[] = {
            { "exactly one window", speech(480000), std::nullopt, { { 0, 480000 } } },
            { "shorter than a window", speech(1000), std::nullopt, { { 0, 1000 } } },
            { "no silence cuts at the window end", speech(1000000), std::nullopt,
                { { 0, 480000 }, { 480000, 480000 }, { 960000, 40000 } } },
            // After a cut only 10000 samples would remain, within the padding: they join the chunk.
            { "tail within the padding", speech(490000), std::nullopt, { { 0, 490000 } } },
            { "clip region", speech(700000),
                DecodingOptions({ .clipTimestamps = { 10.0f, 20.0f } }), { { 160000, 160000 } } },
            { "clip ending past the audio", speech(700000),
                DecodingOptions({ .clipTimestamps = { 40.0f, 60.0f } }), { { 640000, 60000 } } },
            { "clip shorter than the padding", speech(700000),
                DecodingOptions({ .clipTimestamps = { 1.0f, 1.5f } }), { { 16000, 8000 } } },
        };
        const VADAudioChunker chunker;
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            EXPECT_EQ(layout(chunker.chunk(c.audio, 480000, c.options)), c.expected);
        }
    }

    TEST(VADAudioChunker, ClipStartingPastTheAudioFails)
    {
        const VADAudioChunker chunker;
        // 44 s is sample 704000, past the 700000 samples of audio, so the chunker throws instead
        // of returning an empty layout.
        try {
            chunker.chunk(
                speech(700000), 480000, DecodingOptions({ .clipTimestamps = { 44.0f, 60.0f } }));
            FAIL() << "no error";
        } catch (const WhisperError& error) {
            EXPECT_EQ(error.kind(), WhisperError::Kind::audioProcessingFailed);
            EXPECT_EQ(error.description(), "startIndex is outside the buffer size");
        }
    }

    TEST(VADAudioChunker, ChunkAllAwaitsTheSameCutsWithAnyDetector)
    {
        // A detector with long frames: the pause [300000, 340000) holds frames 3 and 4 of the
        // second half [240000, 480000), so the cut is frame 4's start.
        const auto vad = std::make_shared<EnergyVAD>(16000, 20000, 0, 0.02f);
        VADAudioChunker chunker(16000, vad);
        const auto audio = speech(600000, { { 300000, 340000 } });
        asio::io_context loop;
        // chunkAll is a coroutine: co_spawn with use_future hands back a future, and loop.run()
        // drives the coroutine to completion on this thread before future.get() reads it.
        auto future = asio::co_spawn(
            loop, chunker.chunkAll(audio, 480000, DecodingOptions {}), asio::use_future);
        loop.run();
        EXPECT_EQ(layout(future.get()),
            (std::vector<std::pair<std::int64_t, std::size_t>> {
                { 0, 320000 }, { 320000, 280000 } }));
    }

    // The segment and its single word share the same start and end, so a merge test can see
    // whether both are shifted by the same offset.
    std::shared_ptr<TranscriptionResult> resultWithSegment(float start, float end)
    {
        TranscriptionSegment segment {
            .id = 0, .seek = 0, .start = start, .end = end, .text = " hi"
        };
        segment.words = std::vector<WordTiming> { { " hi", { 1 }, start, end, 0.9f } };
        return std::make_shared<TranscriptionResult>(
            " hi", std::vector { segment }, "en", TranscriptionTimings {});
    }

    TEST(AudioChunking, MergeShiftsResultsOntoTheWholeTimeline)
    {
        testing::LogCapture log;
        // Chunks start at 0, 30 and 60 s. The second chunk's transcription is an exception, which
        // the merge logs at debug and skips, so three results survive, in chunk order.
        const std::vector<AudioChunk> chunks { { 0, {} }, { 480000, {} }, { 960000, {} } };
        const auto first = resultWithSegment(1.0f, 2.0f);
        const auto second = resultWithSegment(0.5f, 1.5f);
        const auto third = resultWithSegment(3.0f, 4.0f);
        const std::vector<ChunkTranscription> chunked {
            std::vector { first },
            std::make_exception_ptr(WhisperError(WhisperError::Kind::transcriptionFailed, "boom")),
            std::vector { second, third },
        };
        const auto merged = AudioChunking::updateSeekOffsetsForResults(chunked, chunks);
        ASSERT_EQ(merged.size(), 3u);
        EXPECT_EQ(merged[0], first);
        EXPECT_EQ(merged[1], second);
        EXPECT_EQ(merged[2], third);
        EXPECT_EQ(first->seekTime(), 0.0f);
        // second and third both belong to the chunk at sample 960000, so 60 s is added to every
        // time they hold, for example 0.5 becomes 60.5.
        EXPECT_EQ(second->seekTime(), 60.0f);

        const auto shifted = second->segments()[0];
        EXPECT_EQ(shifted.seek, 960000);
        EXPECT_FLOAT_EQ(shifted.start, 60.5f);
        EXPECT_FLOAT_EQ(shifted.end, 61.5f);
        EXPECT_FLOAT_EQ((*shifted.words)[0].start, 60.5f);
        EXPECT_FLOAT_EQ((*shifted.words)[0].end, 61.5f);
        EXPECT_FLOAT_EQ(third->segments()[0].start, 63.0f);
        EXPECT_TRUE(log.contains(LogLevel::debug, "Error transcribing chunk 1: boom"));
    }

    TEST(AudioChunking, MergingAChunkAtThirtySeconds)
    {
        const auto result = resultWithSegment(1.0f, 2.0f);
        // One chunk at sample 480000 shifts by 30 s: the segment's start moves from 1 to 31, and
        // its seek takes the chunk's sample offset.
        const auto merged = AudioChunking::updateSeekOffsetsForResults(
            { std::vector { result } }, { AudioChunk { 480000, {} } });
        ASSERT_EQ(merged.size(), 1u);
        EXPECT_EQ(result->seekTime(), 30.0f);
        EXPECT_FLOAT_EQ(result->segments()[0].start, 31.0f);
        EXPECT_EQ(result->segments()[0].seek, 480000);
    }

} // namespace
} // namespace auralis
