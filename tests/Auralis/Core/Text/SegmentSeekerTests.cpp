/*
 * Tests how a decoded window is cut into transcription segments and how word timings are then
 * added to them. findSeekPointAndSegments reads the timestamp tokens of a DecodingResult to choose
 * segment bounds and the next seek in samples, or drops a window judged silent. addWordTimestamps
 * aligns the segment tokens to audio frames by dynamic time warping over alignment weights, merges
 * punctuation into words and sets segment bounds from the words' span. The helpers for duration
 * limits, sentence-boundary truncation, the warping step and punctuation merging are also checked
 * on their own.
 */
#include "Auralis/Core/Text/SegmentSeeker.h"

#include "Auralis/Core/Constants.h"
#include "Auralis/Utilities/WhisperError.h"
#include "tests/Auralis/Support/ScriptedDecoding.h"

#include <gtest/gtest.h>

#include <cmath>

namespace auralis {
namespace {

using namespace auralis::testing;

// Three text tokens that tokenizer() decodes to " A", " B" and " C".
constexpr std::int64_t kA = 10;
constexpr std::int64_t kB = 11;
constexpr std::int64_t kC = 12;

const TableTokenizer& tokenizer()
{
    static const TableTokenizer table({{kA, " A"}, {kB, " B"}, {kC, " C"}});
    return table;
}

// Gives every token log probability -0.1, plus fixed average, temperature and compression ratio,
// so tests can check that these are copied onto segments.
DecodingResult resultOf(std::vector<std::int64_t> tokens)
{
    DecodingResult result;
    for (const auto token : tokens) {
        result.tokenLogProbs.push_back({{token, -0.1f}});
    }
    result.tokens = std::move(tokens);
    result.avgLogProb = -0.1f;
    result.temperature = 0.2f;
    result.compressionRatio = 1.5f;
    return result;
}

// Defaults: window at sample 0, 160000 samples long (10 s at the 16000 rate passed below); 3 is
// the id of the first segment, as the first test shows.
auto seek(const DecodingResult& result, std::int64_t currentSeek = 0, std::int64_t segmentSize = 160000,
    const DecodingOptions& options = DecodingOptions{})
{
    SegmentSeeker seeker;
    return seeker.findSeekPointAndSegments(result, options, 3, currentSeek, segmentSize, 16000, kTimeBegin, kEnd, tokenizer());
}

// Prompt, opening 0.00, word A, then 1.00 twice: a consecutive pair that ends the first segment at
// 1.0 s.
const std::vector<std::int64_t> kHead{kStartOfTranscript, kEnglish, kTranscribe, kTimeBegin, kA, timestamp(1.0), timestamp(1.0)};

// A window that ends with text, a timestamp and the end token splits at the 1.00 pair, and the
// seek jumps a full window.
TEST(SegmentSeeker, SingleTimestampEndingCutsAtThePairAndFinishesTheWindow)
{
    auto tokens = kHead;
    tokens.insert(tokens.end(), {kB, timestamp(2.5), kEnd});
    // Nothing was said after 2.50 s: going back there would decode silence again.
    const auto [newSeek, segments] = seek(resultOf(tokens));
    // 0 + 160000: the whole window is consumed, not 2.5 s × 16000 = 40000 samples.
    EXPECT_EQ(newSeek, 160000);
    ASSERT_TRUE(segments);
    ASSERT_EQ(segments->size(), 2u);
    const auto& first = (*segments)[0];
    EXPECT_EQ(first.id, 3);
    EXPECT_EQ(first.start, 0.0f);
    EXPECT_EQ(first.end, 1.0f);
    // The first segment runs through the first 1.00 token, six tokens in all; the second 1.00
    // opens the next segment.
    EXPECT_EQ(first.tokens, std::vector<std::int64_t>(tokens.begin(), tokens.begin() + 6));
    EXPECT_EQ(first.tokenLogProbs.size(), 6u);
    // skipSpecialTokens is off by default, so special and timestamp tokens appear in the text.
    EXPECT_EQ(first.text, "<|startoftranscript|><|en|><|transcribe|><|0.00|> A<|1.00|>");
    EXPECT_EQ(first.temperature, 0.2f);
    EXPECT_EQ(first.compressionRatio, 1.5f);
    // There are no word timings until addWordTimestamps runs.
    EXPECT_FALSE(first.words.has_value());
    const auto& second = (*segments)[1];
    // Ids count up from the 3 passed in.
    EXPECT_EQ(second.id, 4);
    EXPECT_EQ(second.start, 1.0f);
    EXPECT_EQ(second.end, 2.5f);
    EXPECT_EQ(second.tokens, (std::vector<std::int64_t>{timestamp(1.0), kB, timestamp(2.5)}));
}

TEST(SegmentSeeker, EndingsDecideTheLastSegmentAndTheSeek)
{
    {
        // No-timestamp ending: the last segment runs through the end token.
        auto tokens = kHead;
        tokens.insert(tokens.end(), {kB, kC, kEnd});
        DecodingOptionsArguments arguments;
        arguments.skipSpecialTokens = true;
        // The window starts at 32000 samples = 2.0 s, and the times below are offset by it.
        const auto [newSeek, segments] = seek(resultOf(tokens), 32000, 100000, DecodingOptions(arguments));
        // 32000 + 100000: the whole window.
        EXPECT_EQ(newSeek, 132000);
        ASSERT_TRUE(segments);
        ASSERT_EQ(segments->size(), 2u);
        EXPECT_EQ((*segments)[1].tokens, (std::vector<std::int64_t>{timestamp(1.0), kB, kC, kEnd}));
        // The 2.0 s offset plus the 1.00 token that opens the segment gives 3.0; the end takes the
        // same value.
        EXPECT_EQ((*segments)[1].start, 3.0f);
        EXPECT_EQ((*segments)[1].end, 3.0f);
        EXPECT_EQ((*segments)[1].text, " B C");
        EXPECT_EQ((*segments)[0].seek, 32000);
    }
    {
        // Neither ending: text after the pair belongs to no segment; the next window starts at it.
        auto tokens = kHead;
        tokens.insert(tokens.end(), {kB, kEnd});
        const auto [newSeek, segments] = seek(resultOf(tokens));
        // Seek to the pair: 1.0 s × 16000 = 16000 samples from seek 0.
        EXPECT_EQ(newSeek, 16000);
        ASSERT_TRUE(segments);
        ASSERT_EQ(segments->size(), 1u);
        EXPECT_EQ((*segments)[0].end, 1.0f);
    }
    {
        // Neither ending with the pair at the window start: seeking there would not advance,
        // so the text after it is a segment of its own rather than lost.
        const std::vector<std::int64_t> tokens{kStartOfTranscript, kEnglish, kTranscribe, kTimeBegin, kTimeBegin, kB, kEnd};
        const auto [newSeek, segments] = seek(resultOf(tokens), 32000, 100000);
        // The pair is at 0.00, so seeking to it would give 32000 again; the full window, 132000,
        // is used instead.
        EXPECT_EQ(newSeek, 132000);
        ASSERT_TRUE(segments);
        ASSERT_EQ(segments->size(), 2u);
        EXPECT_EQ((*segments)[1].tokens, (std::vector<std::int64_t>{kTimeBegin, kB, kEnd}));
        EXPECT_EQ((*segments)[1].start, 2.0f);
        // The end is the window end: 2.0 s + 100000 / 16000 = 8.25 s.
        EXPECT_FLOAT_EQ((*segments)[1].end, 2.0f + 100000.0f / 16000.0f);
    }
}

// Results with at most one timestamp give one segment, which ends at the window end or at the last
// timestamp.
TEST(SegmentSeeker, WithoutConsecutiveTimestampsOneSegmentCoversTheWindow)
{
    {
        // Window at 16000 samples (1.0 s), 80000 samples (5 s) long: the seek goes to 96000 and
        // the segment runs from 1.0 s to 6.0 s.
        const auto [newSeek, segments] = seek(resultOf({kStartOfTranscript, kTimeBegin, kA, kB, kEnd}), 16000, 80000);
        EXPECT_EQ(newSeek, 96000);
        ASSERT_TRUE(segments);
        ASSERT_EQ(segments->size(), 1u);
        EXPECT_EQ((*segments)[0].start, 1.0f);
        EXPECT_FLOAT_EQ((*segments)[0].end, 6.0f);
        EXPECT_EQ((*segments)[0].tokens.size(), 5u);
    }
    {
        // A single timestamp of 2.0 after text sets the segment end to 2.0 s instead of the 5 s
        // window end; the seek still moves a full window.
        const auto [newSeek, segments] = seek(resultOf({kStartOfTranscript, kTimeBegin, kA, timestamp(2.0), kB, kEnd}), 0, 80000);
        EXPECT_EQ(newSeek, 80000);
        ASSERT_TRUE(segments);
        EXPECT_FLOAT_EQ((*segments)[0].end, 2.0f);
    }
}

// The no-speech probability stays the same; only the average log probability decides whether the
// window is kept.
TEST(SegmentSeeker, SkipsSilentWindowsUnlessTheyAreLikelyEnough)
{
    auto result = resultOf({kStartOfTranscript, kTimeBegin, kA, kEnd});
    result.noSpeechProb = 0.7f;
    result.avgLogProb = -0.5f;
    EXPECT_TRUE(seek(result).second.has_value());
    result.avgLogProb = -1.5f;
    const auto [newSeek, segments] = seek(result, 1000, 5000);
    // Skipped window: the seek moves past it (1000 + 5000) and no segments are returned.
    EXPECT_EQ(newSeek, 6000);
    EXPECT_FALSE(segments.has_value());
}

TEST(SegmentSeeker, DurationConstraintsAndSentenceBoundaries)
{
    SegmentSeeker seeker;
    const auto words = [](std::vector<std::pair<const char*, std::pair<float, float>>> spans) {
        std::vector<WordTiming> result;
        for (const auto& [text, span] : spans) {
            result.push_back(WordTiming{text, {1}, span.first, span.second, 0.9f});
        }
        return result;
    };
    // Durations 0.1, 0.3, 0.2 and 0: the zero-length word is left out, so the median of 0.1, 0.2
    // and 0.3 is 0.2, and the maximum is twice that.
    auto [median, maximum] = seeker.calculateWordDurationConstraints(
        words({{"a", {0, 0.1f}}, {"b", {0, 0.3f}}, {"c", {0, 0.2f}}, {"d", {1, 1}}}));
    EXPECT_FLOAT_EQ(median, 0.2f);
    EXPECT_FLOAT_EQ(maximum, 0.4f);
    // Durations 2 and 3 would give a median of at least 2, yet 0.7 comes back, so the median is
    // capped at 0.7; the maximum is still double it.
    std::tie(median, maximum) = seeker.calculateWordDurationConstraints(words({{"a", {0, 2}}, {"b", {0, 3}}}));
    EXPECT_FLOAT_EQ(median, 0.7f);
    EXPECT_FLOAT_EQ(maximum, 1.4f);
    // Only zero-length words: both values are 0.
    std::tie(median, maximum) = seeker.calculateWordDurationConstraints(words({{"a", {1, 1}}}));
    EXPECT_EQ(median, 0.0f);
    EXPECT_EQ(maximum, 0.0f);

    // With a 0.5 s limit, a word after a mark keeps its end and starts 0.5 s before it (1 - 0.5 =
    // 0.5, 6 - 0.5 = 5.5); a mark keeps its start and ends 0.5 s after it (1 + 0.5 = 1.5).
    const auto truncated = seeker.truncateLongWordsAtSentenceBoundaries(
        words({{".", {0, 5}}, {" Hi", {0, 1}}, {".", {1, 3}}, {" So", {3, 6}}, {" .", {6, 9}}}), 0.5f);
    EXPECT_EQ(truncated[0].end, 5.0f);      // word 0 is never changed
    EXPECT_EQ(truncated[1].start, 0.5f);    // follows a mark
    EXPECT_EQ(truncated[2].end, 1.5f);      // a mark itself
    EXPECT_EQ(truncated[3].start, 5.5f);
    EXPECT_EQ(truncated[4].end, 9.0f);      // " ." with a space is no mark
}

// Checks both the cost and the trace of one step; the last two calls swap their first two
// arguments, and the trace changes from 0 to 1 while the cost stays 1.
TEST(SegmentSeeker, MinCostTiesFallThroughToLeft)
{
    SegmentSeeker seeker;
    EXPECT_EQ(seeker.minCostAndTrace(1, 1, 5, 0.5), (std::pair<double, int>{4.5, 2}));
    EXPECT_EQ(seeker.minCostAndTrace(1, 2, 3, 0), (std::pair<double, int>{1, 0}));
    EXPECT_EQ(seeker.minCostAndTrace(2, 1, 3, 0), (std::pair<double, int>{1, 1}));
}

// Fills a float16 matrix in row-major order; cells past values.size() stay 0.
runtime::MultiArray matrixOf(std::int64_t rows, std::int64_t columns, const std::vector<float>& values)
{
    runtime::MultiArray matrix({rows, columns}, runtime::MultiArrayDataType::float16, 0);
    for (std::size_t i = 0; i < values.size(); ++i) {
        matrix.setValue(i, values[i]);
    }
    return matrix;
}

TEST(SegmentSeeker, WarpingFollowsTheHeaviestMonotonicPath)
{
    SegmentSeeker seeker;
    // Token 0 over frames 0-1, token 1 over frame 2, token 2 over frames 3-4. Equal costs
    // prefer left and up moves over the diagonal, so the path enters each row one frame early.
    const auto matrix = matrixOf(3, 5, {1, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1, 1});
    // Returns parallel lists of row (token) and column (frame) indexes along the path, from (0, 0)
    // to the last cell.
    const auto [text, time] = seeker.dynamicTimeWarping(matrix);
    EXPECT_EQ(text, (std::vector<std::int64_t>{0, 0, 1, 1, 2, 2, 2}));
    EXPECT_EQ(time, (std::vector<std::int64_t>{0, 1, 1, 2, 2, 3, 4}));

    // Non-finite weights count as nothing; the path stays inside the table.
    const auto broken = matrixOf(2, 3, {NAN, INFINITY, 0, -INFINITY, 0, 1});
    const auto [brokenText, brokenTime] = seeker.dynamicTimeWarping(broken);
    ASSERT_FALSE(brokenText.empty());
    for (std::size_t k = 0; k < brokenText.size(); ++k) {
        EXPECT_GE(brokenText[k], 0);
        EXPECT_GE(brokenTime[k], 0);
    }
    // The path still ends at the last row and column, (1, 2).
    EXPECT_EQ(brokenText.back(), 1);
    EXPECT_EQ(brokenTime.back(), 2);

    // A one-dimensional array throws WhisperError.
    EXPECT_THROW(seeker.dynamicTimeWarping(runtime::MultiArray({6}, runtime::MultiArrayDataType::float16)), WhisperError);
}

TEST(SegmentSeeker, MergesPunctuationIntoNeighbouringWords)
{
    SegmentSeeker seeker;
    // Each test word ends 0.5 s after it starts and has probability 0.5 + start / 10, so merged
    // results show whose timing they kept.
    const auto word = [](const char* text, std::int64_t token, float start) {
        return WordTiming{text, {token}, start, start + 0.5f, 0.5f + start / 10};
    };
    const auto prepend = Constants::defaultPrependPunctuations;
    const auto append = Constants::defaultAppendPunctuations;

    auto merged = seeker.mergePunctuations({word(" (", 1, 0), word("Hello", 2, 1)}, prepend, append);
    ASSERT_EQ(merged.size(), 1u);
    // A prepended mark takes the following word's timing and probability (1 to 1.5, 0.6) and puts
    // its own tokens first.
    EXPECT_EQ(merged[0], (WordTiming{" (Hello", {1, 2}, 1, 1.5f, 0.6f}));

    merged = seeker.mergePunctuations({word(" Hello", 1, 0), word(",", 2, 1)}, prepend, append);
    ASSERT_EQ(merged.size(), 1u);
    // An appended mark keeps the preceding word's timing (0 to 0.5, probability 0.5).
    EXPECT_EQ(merged[0], (WordTiming{" Hello,", {1, 2}, 0, 0.5f, 0.5f}));

    merged = seeker.mergePunctuations({word("Hello", 1, 0), word(",", 2, 1), word("\"", 3, 2)}, prepend, append);
    ASSERT_EQ(merged.size(), 1u);
    // Two trailing marks both join the same word, with tokens in order.
    EXPECT_EQ(merged[0], (WordTiming{"Hello,\"", {1, 2, 3}, 0, 0.5f, 0.5f}));

    merged = seeker.mergePunctuations({word(" Hi", 1, 0), word(" (", 2, 1), word("there", 3, 2)}, prepend, append);
    ASSERT_EQ(merged.size(), 2u);
    // A " (" that comes after another word still joins the word that follows it and takes that
    // word's start, 2.0.
    EXPECT_EQ(merged[1].word, " (there");
    EXPECT_EQ(merged[1].start, 2.0f);

    EXPECT_TRUE(seeker.mergePunctuations({}, prepend, append).empty());
}

TEST(SegmentSeeker, AddsWordTimingsFromTheAlignmentWeights)
{
    SegmentSeeker seeker;
    // Window at 1 s: segment tokens sot, 0.00, A, B, 1.00, end; row k of the weights belongs
    // to token k, and token k attends to frames 10k to 10k + 9. The prompt's rows (sot, 0.00)
    // point at the words' frames, as if the forced tokens had heard them: they must not count.
    const std::vector<std::int64_t> tokens{kStartOfTranscript, kTimeBegin, kA, kB, timestamp(1.0), kEnd};
    const auto [newSeek, segments] = seek(resultOf(tokens), 16000, 80000);
    ASSERT_TRUE(segments);
    // 224 rows by 100 frames; each frame is 0.02 s, as the word times below show (frame 30 gives
    // 1.6 s).
    runtime::MultiArray weights({224, 100}, runtime::MultiArrayDataType::float16, 0);
    for (std::int64_t k = 2; k < 6; ++k) {
        for (std::int64_t f = 10 * k; f < 10 * k + 10; ++f) {
            weights.setValue(static_cast<std::size_t>(k * 100 + f), 1);
        }
    }
    // Rows 0 and 1 are the forced prompt rows, pointed at frames 20 to 39.
    for (std::int64_t f = 20; f < 40; ++f) {
        weights.setValue(static_cast<std::size_t>(0 * 100 + f), 1);
        weights.setValue(static_cast<std::size_t>(1 * 100 + f), 1);
    }
    const auto timed = seeker.addWordTimestamps(segments, weights, tokenizer(), 16000, 80000,
        Constants::defaultPrependPunctuations, Constants::defaultAppendPunctuations, 1.0f, DecodingOptions{}, {});
    ASSERT_TRUE(timed);
    ASSERT_EQ(timed->size(), 1u);
    const auto& words = *(*timed)[0].words;
    ASSERT_EQ(words.size(), 2u);
    EXPECT_EQ(words[0].word, " A");
    EXPECT_EQ(words[0].tokens, std::vector<std::int64_t>{kA});
    // The first word starts with the window's audio; each later word where the path enters
    // its row (B at frame 30, the closing timestamp at frame 40).
    EXPECT_FLOAT_EQ(words[0].start, 1.0f);
    // A ends where B's row begins: frame 30 × 0.02 s = 0.6 s after the 1.0 s window start.
    EXPECT_FLOAT_EQ(words[0].end, 1.6f);
    EXPECT_FLOAT_EQ(words[1].start, 1.6f);
    // Frame 40 × 0.02 s = 0.8 s, so 1.8 s.
    EXPECT_FLOAT_EQ(words[1].end, 1.8f);
    EXPECT_FLOAT_EQ(words[0].probability, 0.9f);
    // The segment takes the words' span.
    EXPECT_FLOAT_EQ((*timed)[0].start, 1.0f);
    EXPECT_FLOAT_EQ((*timed)[0].end, 1.8f);

    // The same weights per head, [S, heads, W], two heads alike: the same words.
    runtime::MultiArray byHead({224, 2, 100}, runtime::MultiArrayDataType::float16, 0);
    for (std::size_t row = 0; row < 224; ++row) {
        for (std::size_t f = 0; f < 100; ++f) {
            byHead.setValue((row * 2) * 100 + f, weights.value(row * 100 + f));
            byHead.setValue((row * 2 + 1) * 100 + f, weights.value(row * 100 + f));
        }
    }
    const auto perHead = seeker.addWordTimestamps(segments, byHead, tokenizer(), 16000, 80000,
        Constants::defaultPrependPunctuations, Constants::defaultAppendPunctuations, 1.0f, DecodingOptions{}, {});
    ASSERT_TRUE(perHead);
    EXPECT_EQ(*(*perHead)[0].words, words);

    // Only the frames of the window's audio count: with 0.7 s of audio (35 frames) the
    // closing timestamp's frames are cut away and B runs to the end of the audio.
    const auto cropped = seeker.addWordTimestamps(segments, weights, tokenizer(), 16000, 11200,
        Constants::defaultPrependPunctuations, Constants::defaultAppendPunctuations, 1.0f, DecodingOptions{}, {});
    ASSERT_TRUE(cropped);
    for (const auto& word : *(*cropped)[0].words) {
        EXPECT_LE(word.end, 1.0f + 0.7f) << word.word;
    }

    // No segments: returned as they are.
    const auto none = seeker.addWordTimestamps(std::vector<TranscriptionSegment>{}, weights, tokenizer(), 0, 0,
        Constants::defaultPrependPunctuations, Constants::defaultAppendPunctuations, 0, DecodingOptions{}, {});
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    // A default MultiArray as weights, with segments present, throws WhisperError.
    EXPECT_THROW(seeker.addWordTimestamps(segments, runtime::MultiArray(), tokenizer(), 0, 0, "", "", 0, DecodingOptions{}, {}),
        WhisperError);
}

TEST(SegmentSeeker, ASingleWordGivesEmptyWordLists)
{
    SegmentSeeker seeker;
    // A result of one text token with no timestamps gives one segment.
    const auto [newSeek, segments] = seek(resultOf({kA}), 0, 16000);
    // A 4 × 8 weight table with every cell at 0.5.
    runtime::MultiArray weights({4, 8}, runtime::MultiArrayDataType::float16, 0.5);
    const auto timed = seeker.addWordTimestamps(segments, weights, tokenizer(), 0, 16000,
        Constants::defaultPrependPunctuations, Constants::defaultAppendPunctuations, 0, DecodingOptions{}, {});
    ASSERT_TRUE(timed);
    ASSERT_EQ(timed->size(), 1u);
    ASSERT_TRUE((*timed)[0].words);
    // The word list is present but empty, and the segment start is left as decoded.
    EXPECT_TRUE((*timed)[0].words->empty());
    EXPECT_EQ((*timed)[0].start, (*segments)[0].start);
}

} // namespace
} // namespace auralis
