/*
 * Turns one decoded audio window into transcription segments, and optionally into word timings.
 * findSeekPointAndSegments cuts the token stream at adjacent timestamp pairs and chooses the next
 * seek position in samples. addWordTimestamps builds a per-token attention matrix over audio
 * frames, aligns tokens to frames by dynamic time warping, and groups the path into words. It then
 * caps overlong words, folds punctuation into neighbours and writes the timings back into the
 * segments. Timestamp ids and alignment frames both count 0.02 seconds per step above their base.
 */
#include "Auralis/Core/Text/SegmentSeeker.h"

#include "Auralis/Core/Constants.h"
#include "Auralis/Runtime/Float16.h"
#include "Auralis/Utilities/Logging.h"
#include "Auralis/Utilities/Rounding.h"
#include "Auralis/Utilities/WhisperError.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

namespace auralis {

namespace {

// Timestamp id timeToken + 50, or alignment frame 50, stands for 1.0 s.
constexpr float kSecondsPerTimeToken = 0.02f;

// Decodes the code point at `text[i]`; returns its length (1 for an invalid byte).
std::size_t codePointAt(std::string_view text, std::size_t i, char32_t& codePoint)
{
    const auto byte = static_cast<unsigned char>(text[i]);
    // The lead byte picks the UTF-8 sequence length. A continuation or unrecognised byte, or a
    // sequence cut off by the end of the text, is read as a single one-byte code point.
    std::size_t length = byte < 0x80 ? 1 : byte >> 5 == 0x6 ? 2 : byte >> 4 == 0xE ? 3 : byte >> 3 == 0x1E ? 4 : 1;
    if (i + length > text.size()) {
        length = 1;
    }
    if (length == 1) {
        codePoint = byte;
        return 1;
    }
    // Keeps the lead byte's payload bits: for a 3-byte sequence the mask is 0xFF >> 4, its low
    // four bits. Each continuation byte then adds six bits.
    codePoint = byte & (0xFF >> (length + 1));
    for (std::size_t k = 1; k < length; ++k) {
        codePoint = (codePoint << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    }
    return length;
}

// Space separators (Unicode category Zs) and the tab; not line breaks.
bool isWhiteSpace(char32_t c)
{
    return c == U'\t' || c == U' ' || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x202F
        || c == 0x205F || c == 0x3000;
}

bool beginsWithWhiteSpace(std::string_view text)
{
    if (text.empty()) {
        return false;
    }
    char32_t c = 0;
    codePointAt(text, 0, c);
    // Only the first code point is examined.
    return isWhiteSpace(c);
}

// Trims by code point rather than by byte, so multi-byte spaces are removed whole. Text made only
// of spaces yields an empty view.
std::string_view trimmedWhiteSpace(std::string_view text)
{
    std::size_t begin = 0;
    while (begin < text.size()) {
        char32_t c = 0;
        const auto length = codePointAt(text, begin, c);
        if (!isWhiteSpace(c)) {
            break;
        }
        begin += length;
    }
    std::size_t end = begin;
    // contentEnd trails just past the last non-space code point, so trailing spaces drop off
    // without walking backwards through multi-byte sequences.
    std::size_t contentEnd = begin;
    while (end < text.size()) {
        char32_t c = 0;
        const auto length = codePointAt(text, end, c);
        end += length;
        if (!isWhiteSpace(c)) {
            contentEnd = end;
        }
    }
    return text.substr(begin, contentEnd - begin);
}

// Membership is substring containment in the set's text; the empty text belongs to no set.
bool isIn(std::string_view text, std::string_view set)
{
    // A multi-character word such as "([" belongs only when it appears contiguously in the set
    // text.
    return !text.empty() && set.find(text) != std::string_view::npos;
}

bool isSentenceEndMark(std::string_view text)
{
    static constexpr std::array<std::string_view, 6> marks{".", "。", "!", "！", "?", "？"};
    // Only an exact match counts, so a word such as " ." with a leading space is not a mark.
    return std::find(marks.begin(), marks.end(), text) != marks.end();
}

float roundedTwo(float value)
{
    return roundedToDecimalPlaces(value, 2);
}

std::string segmentText(const std::vector<std::int64_t>& tokens, bool skipSpecialTokens, std::int64_t specialToken,
    const WhisperTokenizer& tokenizer)
{
    // With skipSpecialTokens, every id at or above specialToken is dropped before decoding, so
    // timestamps and control tokens do not reach the text.
    if (!skipSpecialTokens) {
        return tokenizer.decode(tokens);
    }
    std::vector<std::int64_t> text;
    std::copy_if(tokens.begin(), tokens.end(), std::back_inserter(text),
        [&](std::int64_t token) { return token < specialToken; });
    return tokenizer.decode(text);
}

} // namespace

// Returns the next seek position in samples, together with the segments, or with nullopt when the
// window counts as silence.
std::pair<std::int64_t, std::optional<std::vector<TranscriptionSegment>>> SegmentSeeker::findSeekPointAndSegments(
    const DecodingResult& decodingResult, const DecodingOptions& options, std::int64_t allSegmentsCount,
    std::int64_t currentSeek, std::int64_t segmentSize, std::int64_t sampleRate, std::int64_t timeToken,
    std::int64_t specialToken, const WhisperTokenizer& tokenizer)
{
    // A window whose no-speech probability exceeds its threshold is skipped whole, unless its
    // average log-probability also exceeds the log-probability threshold. Without a
    // noSpeechThreshold this never fires.
    if (options.noSpeechThreshold && decodingResult.noSpeechProb > *options.noSpeechThreshold
        && !(options.logProbThreshold && decodingResult.avgLogProb > *options.logProbThreshold)) {
        return {currentSeek + segmentSize, std::nullopt};
    }
    const auto& tokens = decodingResult.tokens;
    const auto n = tokens.size();
    std::vector<bool> isTimestamp(n);
    for (std::size_t i = 0; i < n; ++i) {
        isTimestamp[i] = tokens[i] >= timeToken;
    }
    // The endings read the last three tokens: text, one timestamp, then a final non-timestamp; or
    // three non-timestamps. With fewer than three tokens, both are false.
    const bool singleTimestampEnding = n >= 3 && !isTimestamp[n - 3] && isTimestamp[n - 2] && !isTimestamp[n - 1];
    const bool noTimestampEnding = n >= 3 && !isTimestamp[n - 3] && !isTimestamp[n - 2] && !isTimestamp[n - 1];
    std::vector<std::size_t> consecutive;
    // Records the second index of each adjacent timestamp pair, where a new segment begins: [T0,
    // a, b, T5, T5, c, T9] gives [4].
    for (std::size_t i = 1; i < n; ++i) {
        if (isTimestamp[i - 1] && isTimestamp[i]) {
            consecutive.push_back(i);
        }
    }
    // The window's start time in seconds, added to every timestamp offset.
    const float timeOffset = static_cast<float>(currentSeek) / static_cast<float>(sampleRate);

    // Copies tokens [from, to) and their per-token log-probability maps, clipping the maps to
    // those that exist. The caller supplies the id.
    const auto makeSegment = [&](std::size_t from, std::size_t to, float start, float end, std::int64_t id) {
        TranscriptionSegment segment;
        segment.id = id;
        segment.seek = currentSeek;
        segment.start = start;
        segment.end = end;
        segment.tokens.assign(tokens.begin() + static_cast<std::ptrdiff_t>(from), tokens.begin() + static_cast<std::ptrdiff_t>(to));
        const auto& maps = decodingResult.tokenLogProbs;
        const auto mapEnd = std::min(to, maps.size());
        if (from < mapEnd) {
            segment.tokenLogProbs.assign(maps.begin() + static_cast<std::ptrdiff_t>(from), maps.begin() + static_cast<std::ptrdiff_t>(mapEnd));
        }
        segment.text = segmentText(segment.tokens, options.skipSpecialTokens, specialToken, tokenizer);
        segment.temperature = decodingResult.temperature;
        segment.avgLogprob = decodingResult.avgLogProb;
        segment.compressionRatio = decodingResult.compressionRatio;
        segment.noSpeechProb = decodingResult.noSpeechProb;
        return segment;
    };

    std::vector<TranscriptionSegment> segments;
    if (!consecutive.empty()) {
        auto cuts = consecutive;
        // A single-timestamp ending cuts at n - 1, leaving the final non-timestamp token out of
        // every segment. A no-timestamp ending cuts at n, so the trailing text forms one last
        // segment.
        if (singleTimestampEnding) {
            cuts.push_back(n - 1);
        } else if (noTimestampEnding) {
            cuts.push_back(n);
        }
        std::size_t last = 0;
        for (const auto cut : cuts) {
            std::optional<std::int64_t> firstStamp;
            std::optional<std::int64_t> lastStamp;
            for (auto k = last; k < cut; ++k) {
                if (tokens[k] >= timeToken) {
                    if (!firstStamp) {
                        firstStamp = tokens[k];
                    }
                    lastStamp = tokens[k];
                }
            }
            // Each slice is timed by its first and last timestamp. With timeOffset 30 s and stamps
            // at timeToken + 0 and timeToken + 150, start is 30.0 and end is 33.0; a slice with no
            // timestamp gets start = end = timeOffset.
            const float start = timeOffset + static_cast<float>(firstStamp.value_or(timeToken) - timeToken) * kSecondsPerTimeToken;
            const float end = timeOffset + static_cast<float>(lastStamp.value_or(timeToken) - timeToken) * kSecondsPerTimeToken;
            // Ids continue after the segments already produced for earlier windows.
            segments.push_back(makeSegment(last, cut, start, end, allSegmentsCount + static_cast<std::int64_t>(segments.size())));
            last = cut;
        }
        // A closing timestamp at the end means nothing was said after it: the window is done.
        if (noTimestampEnding || singleTimestampEnding) {
            return {currentSeek + segmentSize, std::move(segments)};
        }
        // Otherwise the tokens after the last pair are an unfinished segment, decoded again
        // from the window that starts at its opening timestamp.
        const auto p = tokens[last];
        // Converts that timestamp to samples: timeToken + 250 at 16000 Hz gives 250 × 0.02 × 16000
        // = 80000.
        const auto advance = static_cast<std::int64_t>(
            static_cast<float>(p - timeToken) * kSecondsPerTimeToken * static_cast<float>(sampleRate));
        if (advance > 0) {
            return {currentSeek + advance, std::move(segments)};
        }
        // That window would be this one again: the unfinished tokens are kept as they are,
        // up to the last timestamp among them or else the end of the audio in the window.
        std::optional<std::int64_t> tailStamp;
        for (auto k = last + 1; k < n; ++k) {
            if (tokens[k] >= timeToken) {
                tailStamp = tokens[k];
            }
        }
        // The unfinished segment starts at the opening timestamp p.
        const float start = timeOffset + static_cast<float>(p - timeToken) * kSecondsPerTimeToken;
        const float end = tailStamp ? timeOffset + static_cast<float>(*tailStamp - timeToken) * kSecondsPerTimeToken
                                    : timeOffset + static_cast<float>(segmentSize) / static_cast<float>(sampleRate);
        segments.push_back(makeSegment(last, n, start, end, allSegmentsCount + static_cast<std::int64_t>(segments.size())));
        return {currentSeek + segmentSize, std::move(segments)};
    }

    // No adjacent pair: the whole list becomes one segment. Its length comes from the last token
    // strictly above timeToken, so timeToken + 0 alone does not count. Failing that, the full
    // window is used: 480000 samples at 16000 Hz gives 30 s.
    std::optional<std::int64_t> lastStamp;
    for (const auto token : tokens) {
        if (token > timeToken) {
            lastStamp = token;
        }
    }
    const float duration = lastStamp ? static_cast<float>(*lastStamp - timeToken) * kSecondsPerTimeToken
                                     : static_cast<float>(segmentSize) / static_cast<float>(sampleRate);
    segments.push_back(makeSegment(0, n, timeOffset, timeOffset + duration, allSegmentsCount));
    return {currentSeek + segmentSize, std::move(segments)};
}

// One step of the warping recurrence. The weight is subtracted, so stronger attention costs less;
// the cheapest predecessor is returned with its trace code (0 diagonal, 1 up, 2 left). Only a
// strictly smallest diagonal or up wins. Every other case, ties included, returns left.
std::pair<double, int> SegmentSeeker::minCostAndTrace(double diagonal, double up, double left, double value) const
{
    const double d = diagonal - value;
    const double u = up - value;
    const double l = left - value;
    if (d < u && d < l) {
        return {d, 0};
    }
    if (u < d && u < l) {
        return {u, 1};
    }
    return {l, 2};
}

std::pair<std::vector<std::int64_t>, std::vector<std::int64_t>> SegmentSeeker::dynamicTimeWarping(
    const runtime::MultiArray& matrix) const
{
    // Only an [n, m] matrix is accepted.
    if (matrix.empty() || matrix.shape().size() != 2) {
        throw WhisperError(WhisperError::Kind::segmentingFailed, "Invalid alignment matrix shape");
    }
    const auto n = matrix.shape()[0];
    const auto m = matrix.shape()[1];
    const auto columns = m + 1;
    const auto cell = [columns](std::int64_t i, std::int64_t j) { return static_cast<std::size_t>(i * columns + j); };
    // A table of (n + 1) × (m + 1) cells, with a border row and column. Only the origin costs 0,
    // so every path starts there. The border traces step toward the origin: left along row 0, up
    // along column 0.
    std::vector<double> cost(static_cast<std::size_t>((n + 1) * columns), std::numeric_limits<double>::infinity());
    std::vector<int> trace(cost.size(), -1);
    cost[0] = 0;
    for (std::int64_t j = 1; j <= m; ++j) {
        trace[cell(0, j)] = 2;
    }
    for (std::int64_t i = 1; i <= n; ++i) {
        trace[cell(i, 0)] = 1;
    }
    std::vector<float> row(static_cast<std::size_t>(m));
    for (std::int64_t i = 1; i <= n; ++i) {
        // One matrix row is converted to float at a time, read from half bits or from generic
        // values.
        if (matrix.dataType() == runtime::MultiArrayDataType::float16) {
            runtime::convertHalfToFloat(matrix.float16Bits().data() + (i - 1) * m, row.data(), row.size());
        } else {
            for (std::int64_t j = 0; j < m; ++j) {
                row[static_cast<std::size_t>(j)] = static_cast<float>(matrix.value(static_cast<std::size_t>((i - 1) * m + j)));
            }
        }
        for (std::int64_t j = 1; j <= m; ++j) {
            // Widened to double before accumulating, so long paths add in double precision.
            double w = row[static_cast<std::size_t>(j - 1)];
            // A non-finite weight would drive the path onto the border; it aligns nothing.
            if (!std::isfinite(w)) {
                w = 0;
            }
            const auto [c, t] = minCostAndTrace(cost[cell(i - 1, j - 1)], cost[cell(i - 1, j)], cost[cell(i, j - 1)], w);
            cost[cell(i, j)] = c;
            trace[cell(i, j)] = t;
        }
    }
    return backtrace(trace, n + 1, columns);
}

// Walks from the bottom-right cell to the origin by the trace codes, recording (i - 1, j - 1)
// before each step, then reverses so the indices increase. With a diagonal 2 × 2 path, the result
// is text [0, 1] and time [0, 1]. A cell on the border records -1 in one list.
std::pair<std::vector<std::int64_t>, std::vector<std::int64_t>> SegmentSeeker::backtrace(
    const std::vector<int>& trace, std::int64_t rows, std::int64_t columns) const
{
    std::vector<std::int64_t> textIndices;
    std::vector<std::int64_t> timeIndices;
    auto i = rows - 1;
    auto j = columns - 1;
    while (i > 0 || j > 0) {
        textIndices.push_back(i - 1);
        timeIndices.push_back(j - 1);
        const int code = trace[static_cast<std::size_t>(i * columns + j)];
        if (code == 0) {
            --i;
            --j;
        } else if (code == 1) {
            --i;
        } else if (code == 2) {
            --j;
        } else {
            // An unset cell cannot be left; stop rather than loop.
            break;
        }
        // Guards against a trace that would step past the border.
        if (i < 0 || j < 0) {
            break;
        }
    }
    std::reverse(textIndices.begin(), textIndices.end());
    std::reverse(timeIndices.begin(), timeIndices.end());
    return {std::move(textIndices), std::move(timeIndices)};
}

// Each change of text index along the path marks a token boundary, and its frame time ends one
// token and starts the next. For text [0, 0, 1, 1, 2] over frames 0..4, starts is [0, 0.04, 0.08]
// and ends is [0.04, 0.08, 0.08]. A word then spans from its first token's start to its last
// token's end.
std::vector<WordTiming> SegmentSeeker::findAlignment(const std::vector<std::int64_t>& wordTokenIds,
    const runtime::MultiArray& alignmentWeights, const std::vector<float>& tokenLogProbs,
    const WhisperTokenizer& tokenizer, const std::optional<TranscriptionTimings>&) const
{
    const auto [textIndices, timeIndices] = dynamicTimeWarping(alignmentWeights);
    const auto split = tokenizer.splitToWordTokens(wordTokenIds);
    if (split.words.size() <= 1) {
        return {};
    }
    std::vector<float> starts{0.0f};
    std::vector<float> ends;
    if (!textIndices.empty()) {
        auto current = textIndices.front();
        for (std::size_t k = 0; k < textIndices.size(); ++k) {
            if (textIndices[k] != current) {
                current = textIndices[k];
                const float t = static_cast<float>(timeIndices[k]) * kSecondsPerTimeToken;
                starts.push_back(t);
                ends.push_back(t);
            }
        }
        ends.push_back(static_cast<float>(timeIndices.back()) * kSecondsPerTimeToken);
    } else {
        // An empty path gives one span of 1500 frames, which is 30 s.
        ends.push_back(1500 * kSecondsPerTimeToken);
    }

    std::vector<WordTiming> words;
    std::size_t l = 0;
    for (std::size_t w = 0; w < split.words.size() && w < split.wordTokens.size(); ++w) {
        const auto count = split.wordTokens[w].size();
        if (count == 0) {
            continue;
        }
        const auto lastIndex = l + count - 1;
        // Stops once the path has fewer token spans than the words still need.
        if (l >= starts.size() || lastIndex >= ends.size()) {
            break;
        }
        float sum = 0;
        for (auto k = l; k <= lastIndex && k < tokenLogProbs.size(); ++k) {
            sum += tokenLogProbs[k];
        }
        WordTiming word;
        word.word = split.words[w];
        word.tokens = split.wordTokens[w];
        word.start = starts[l];
        word.end = ends[lastIndex];
        // The word's probability is exp of the mean log-probability over its tokens. Missing
        // entries add nothing to the sum but still count in the divisor.
        word.probability = std::exp(sum / static_cast<float>(count));
        words.push_back(std::move(word));
        l += count;
    }
    return words;
}

namespace {

// Median of `width` neighbours along each row, the row's ends mirrored (width odd). Rows
// no longer than half the width are left as they are.
void medianFilterRows(std::vector<float>& values, std::size_t rows, std::size_t columns, std::size_t width)
{
    const auto half = width / 2;
    if (columns <= half) {
        return;
    }
    // Each row is padded by half the width on both sides, so every column has a full window.
    std::vector<float> padded(columns + 2 * half);
    std::vector<float> window(width);
    for (std::size_t r = 0; r < rows; ++r) {
        float* row = values.data() + r * columns;
        for (std::size_t c = 0; c < padded.size(); ++c) {
            // Reflection without repeating the edge: -1 -> 1, columns -> columns - 2.
            auto k = static_cast<std::int64_t>(c) - static_cast<std::int64_t>(half);
            if (k < 0) {
                k = -k;
            } else if (k >= static_cast<std::int64_t>(columns)) {
                k = 2 * static_cast<std::int64_t>(columns) - 2 - k;
            }
            padded[c] = row[static_cast<std::size_t>(std::clamp<std::int64_t>(k, 0, static_cast<std::int64_t>(columns) - 1))];
        }
        for (std::size_t c = 0; c < columns; ++c) {
            std::copy_n(padded.begin() + static_cast<std::ptrdiff_t>(c), width, window.begin());
            // Partial selection places the middle value at index half; width must be odd for this
            // to be the true median.
            std::nth_element(window.begin(), window.begin() + static_cast<std::ptrdiff_t>(half), window.end());
            row[c] = window[half];
        }
    }
}

} // namespace

// Builds an [n, f] float32 matrix. For each head it reads the first f frames of each chosen token
// row, standardises each frame over the tokens, and median-filters each token row along time. The
// heads are then averaged.
runtime::MultiArray SegmentSeeker::alignmentMatrix(
    const runtime::MultiArray& alignmentWeights, const std::vector<std::int64_t>& rows, std::int64_t frames) const
{
    const auto& shape = alignmentWeights.shape();
    if (alignmentWeights.empty() || shape.empty()) {
        throw WhisperError(WhisperError::Kind::segmentingFailed, "Invalid shape in alignmentWeights");
    }
    // [tokens, W] holds the heads' mean; [tokens, heads, W] each head on its own.
    const auto width = shape.back();
    const auto heads = shape.size() == 3 ? shape[1] : 1;
    const auto n = static_cast<std::size_t>(rows.size());
    // The frame count is clamped to [1, width], so reads stay within one row.
    const auto f = static_cast<std::size_t>(std::clamp<std::int64_t>(frames, 1, width));
    std::vector<float> mean(n * f, 0.0f);
    std::vector<float> head(n * f);
    const auto count = static_cast<std::int64_t>(alignmentWeights.count());
    for (std::int64_t h = 0; h < heads; ++h) {
        for (std::size_t i = 0; i < n; ++i) {
            // Row-major offset of [row, h, 0]: with 6 heads and width 1500, row 3 and head 2 give
            // (3 × 6 + 2) × 1500 = 30000.
            const auto offset = (rows[i] * heads + h) * width;
            // Rows past the decoder's cache stay zero.
            if (offset + width > count) {
                std::fill_n(head.begin() + static_cast<std::ptrdiff_t>(i * f), f, 0.0f);
                continue;
            }
            float* row = head.data() + i * f;
            const auto from = static_cast<std::size_t>(offset);
            if (alignmentWeights.dataType() == runtime::MultiArrayDataType::float16) {
                runtime::convertHalfToFloat(alignmentWeights.float16Bits().data() + from, row, f);
            } else {
                for (std::size_t c = 0; c < f; ++c) {
                    row[c] = static_cast<float>(alignmentWeights.value(from + c));
                }
            }
        }
        // Each frame's weights standardised over the tokens, so a frame every token attends
        // to (silence, padding) stands out no more than any other.
        for (std::size_t c = 0; c < f; ++c) {
            double sum = 0;
            double squares = 0;
            for (std::size_t i = 0; i < n; ++i) {
                sum += head[i * f + c];
            }
            const double average = sum / static_cast<double>(n);
            for (std::size_t i = 0; i < n; ++i) {
                const double d = head[i * f + c] - average;
                squares += d * d;
            }
            const double deviation = std::sqrt(squares / static_cast<double>(n));
            for (std::size_t i = 0; i < n; ++i) {
                // Zero spread, where all tokens are equal at that frame, gives 0 instead of
                // dividing.
                head[i * f + c] = deviation > 1e-12 ? static_cast<float>((head[i * f + c] - average) / deviation) : 0.0f;
            }
        }
        medianFilterRows(head, n, f, kAlignmentMedianFilterWidth);
        for (std::size_t k = 0; k < mean.size(); ++k) {
            // Each head is divided by the head count before summing, so mean holds the average.
            mean[k] += head[k] / static_cast<float>(heads);
        }
    }
    runtime::MultiArray matrix({static_cast<std::int64_t>(n), static_cast<std::int64_t>(f)}, runtime::MultiArrayDataType::float32, 0);
    // The averaged values are copied into a fresh float32 matrix of shape [n, f].
    std::copy(mean.begin(), mean.end(), matrix.float32Values().begin());
    return matrix;
}

std::optional<std::vector<TranscriptionSegment>> SegmentSeeker::addWordTimestamps(
    std::optional<std::vector<TranscriptionSegment>> segments, const runtime::MultiArray& alignmentWeights,
    const WhisperTokenizer& tokenizer, std::int64_t seek, std::int64_t segmentSize, std::string_view prependPunctuations,
    std::string_view appendPunctuations, float lastSpeechTimestamp, const DecodingOptions&, const TranscriptionTimings&)
{
    // No segments means no tokens to align; the warping needs at least one row.
    if (!segments || segments->empty()) {
        return segments;
    }
    const auto specialBegin = tokenizer.specialTokens().specialTokenBegin;
    std::vector<std::int64_t> wordTokenIds;
    std::vector<std::int64_t> rows;
    std::vector<float> logProbs;
    std::int64_t position = 0;
    // The prompt opening the window (start of transcript, language, task, first timestamp)
    // was forced, not heard: its rows say nothing about where words are.
    bool inPrompt = true;
    for (const auto& segment : *segments) {
        for (std::size_t k = 0; k < segment.tokens.size(); ++k, ++position) {
            const auto token = segment.tokens[k];
            // inPrompt stays true only while every token so far is special. The first text token
            // ends it for good, so later timestamps are kept as rows.
            inPrompt = inPrompt && token >= specialBegin;
            if (inPrompt) {
                continue;
            }
            wordTokenIds.push_back(token);
            // position counts every token across all segments, prompt included, and is the row
            // index read from alignmentWeights.
            rows.push_back(position);
            if (k < segment.tokenLogProbs.size()) {
                // A log-probability is kept only when that position's map holds the token itself,
                // so logProbs can be shorter than wordTokenIds.
                if (const auto it = segment.tokenLogProbs[k].find(token); it != segment.tokenLogProbs[k].end()) {
                    logProbs.push_back(it->second);
                }
            }
        }
    }
    if (alignmentWeights.empty() || alignmentWeights.shape().empty()) {
        throw WhisperError(WhisperError::Kind::segmentingFailed, "Invalid shape in alignmentWeights");
    }
    if (rows.empty()) {
        return segments;
    }
    // Only the frames that hold the window's audio (two mel frames of 10 ms each).
    const auto frames = (segmentSize + 2 * Constants::hopLength - 1) / (2 * Constants::hopLength);
    const auto matrix = alignmentMatrix(alignmentWeights, rows, frames);
    if (Logging::isEnabled(LogLevel::debug)) {
        Logging::debug("Alignment weights shape: " + runtime::MultiArray::shapeString(matrix.shape()));
    }
    auto words = findAlignment(wordTokenIds, matrix, logProbs, tokenizer);
    // median and maxDuration are also passed on, where they adjust word and segment edges.
    const auto [median, maxDuration] = calculateWordDurationConstraints(words);
    words = truncateLongWordsAtSentenceBoundaries(words, maxDuration);
    if (!words.empty()) {
        words = mergePunctuations(words, prependPunctuations, appendPunctuations);
    }
    return updateSegmentsWithWordTimings(std::move(*segments), words, seek, lastSpeechTimestamp, median, maxDuration, tokenizer);
}

// Takes the median of positive durations (the upper middle for an even count), caps it at 0.7 s
// and doubles it for the maximum. Durations [0.2, 0.4, 0.9, 1.1] take index 2, which is 0.9,
// capped to 0.7 with a maximum of 1.4. With no positive duration, both are 0.
std::pair<float, float> SegmentSeeker::calculateWordDurationConstraints(const std::vector<WordTiming>& alignment) const
{
    std::vector<float> durations;
    for (const auto& word : alignment) {
        const float duration = word.end - word.start;
        if (duration > 0) {
            durations.push_back(duration);
        }
    }
    float median = 0;
    if (!durations.empty()) {
        std::sort(durations.begin(), durations.end());
        median = durations[durations.size() / 2];
    }
    median = std::min(median, 0.7f);
    return {median, median * 2};
}

std::vector<WordTiming> SegmentSeeker::truncateLongWordsAtSentenceBoundaries(
    const std::vector<WordTiming>& alignment, float maxDuration) const
{
    auto words = alignment;
    // The first word is never changed. With maxDuration 1.4, a "." from 3.0 to 5.0 ends at 4.4; a
    // long word right after a mark keeps its end and starts 1.4 s before it. Other long words stay
    // as they are.
    for (std::size_t i = 1; i < words.size(); ++i) {
        if (words[i].end - words[i].start > maxDuration) {
            if (isSentenceEndMark(words[i].word)) {
                words[i].end = words[i].start + maxDuration;
            } else if (isSentenceEndMark(words[i - 1].word)) {
                words[i].start = words[i].end - maxDuration;
            }
        }
    }
    return words;
}

// The first pass folds an opening mark into the following word, and the second folds a closing
// mark into the preceding one; bare marks are then dropped. For [" (", "hello", ")"], where "(" is
// in prepended and ")" in appended, the result is [" (hello)"].
std::vector<WordTiming> SegmentSeeker::mergePunctuations(
    const std::vector<WordTiming>& alignment, std::string_view prepended, std::string_view appended) const
{
    if (alignment.empty()) {
        return {};
    }
    std::vector<WordTiming> prepend;
    // An opening mark in the first place is held back; prepend stays empty until the next word
    // absorbs it.
    if (!isIn(trimmedWhiteSpace(alignment[0].word), prepended)) {
        prepend.push_back(alignment[0]);
    }
    for (std::size_t i = 1; i < alignment.size(); ++i) {
        const auto& previous = alignment[i - 1];
        const auto& word = alignment[i];
        if (beginsWithWhiteSpace(previous.word) && isIn(trimmedWhiteSpace(previous.word), prepended)) {
            // prepend.back() is the entry that holds previous. prepend is empty only when the
            // held-back first word is the mark.
            const auto& base = prepend.empty() ? previous : prepend.back();
            // The merged word keeps the following word's times, with the mark's tokens placed
            // first.
            WordTiming merged = word;
            merged.word = base.word + word.word;
            merged.tokens = base.tokens;
            merged.tokens.insert(merged.tokens.end(), word.tokens.begin(), word.tokens.end());
            if (prepend.empty()) {
                prepend.push_back(std::move(merged));
            } else {
                prepend.back() = std::move(merged);
            }
        } else {
            prepend.push_back(word);
        }
    }
    if (prepend.empty()) {
        return {};
    }

    std::vector<WordTiming> append{prepend[0]};
    for (std::size_t i = 1; i < prepend.size(); ++i) {
        const auto& word = prepend[i];
        // A closing mark joins only when the word before it does not end in a space.
        if (!prepend[i - 1].word.ends_with(' ') && isIn(trimmedWhiteSpace(word.word), appended)) {
            append.back().word += word.word;
            append.back().tokens.insert(append.back().tokens.end(), word.tokens.begin(), word.tokens.end());
        } else {
            append.push_back(word);
        }
    }

    std::vector<WordTiming> result;
    for (auto& word : append) {
        // Drops empty words and words that are bare marks, such as a mark that was never merged.
        if (!word.word.empty() && !isIn(word.word, appended) && !isIn(word.word, prepended)) {
            result.push_back(std::move(word));
        }
    }
    return result;
}

// Hands merged words to segments in order, counting text tokens: each segment takes words until it
// has as many as its own text tokens, and an overshooting word stays where it landed. Times are
// offset by the seek position and rounded to 0.01 s.
std::vector<TranscriptionSegment> SegmentSeeker::updateSegmentsWithWordTimings(std::vector<TranscriptionSegment> segments,
    const std::vector<WordTiming>& mergedAlignment, std::int64_t seek, float lastSpeechTimestamp,
    float constrainedMedianDuration, float maxDuration, const WhisperTokenizer& tokenizer) const
{
    const auto specialTokenBegin = tokenizer.specialTokens().specialTokenBegin;
    // seek is a sample count taken at 16000 per second.
    const float seekTime = static_cast<float>(seek) / 16000.0f;
    const float median = constrainedMedianDuration;
    std::size_t cursor = 0;
    float lastSpeech = lastSpeechTimestamp;

    for (std::size_t s = 0; s < segments.size(); ++s) {
        auto& segment = segments[s];
        const auto textCount = static_cast<std::size_t>(std::count_if(segment.tokens.begin(), segment.tokens.end(),
            [&](std::int64_t token) { return token < specialTokenBegin; }));
        std::size_t saved = 0;
        std::vector<WordTiming> words;
        while (saved < textCount && cursor < mergedAlignment.size()) {
            const auto& timing = mergedAlignment[cursor++];
            std::vector<std::int64_t> kept;
            std::copy_if(timing.tokens.begin(), timing.tokens.end(), std::back_inserter(kept),
                [&](std::int64_t token) { return token < specialTokenBegin; });
            // A word with only special tokens still advances the cursor but adds nothing.
            if (kept.empty()) {
                continue;
            }
            // Re-decodes only when special tokens were removed from the word.
            const auto text = kept.size() != timing.tokens.size() ? tokenizer.decode(kept) : timing.word;
            float start = roundedTwo(seekTime + timing.start);
            const float end = roundedTwo(seekTime + timing.end);
            // A word shorter than a quarter of the median has its start pulled back toward the
            // previous end, by at most half a median. With median 0.4, a word starting at 10.0
            // after a previous end of 9.7 moves to 10.0 - min(0.2, 0.3) = 9.8.
            if (end - start < median * 0.25f) {
                std::optional<float> previousEnd;
                if (!words.empty()) {
                    previousEnd = words.back().end;
                } else if (s > 0) {
                    previousEnd = segments[s - 1].end;
                }
                if (previousEnd && *previousEnd < start) {
                    start = roundedTwo(start - std::min(median * 0.5f, start - *previousEnd));
                }
            }
            saved += kept.size();
            words.push_back(WordTiming{text, std::move(kept), start, end, roundedTwo(timing.probability)});
        }
        if (!words.empty()) {
            auto& first = words.front();
            auto& last = words.back();
            // A first word more than four medians after the last speech, and too long alone or
            // together with the second word, is taken to include silence. Its start moves to no
            // earlier than lastSpeech and at most maxDuration before its end.
            if (first.end - lastSpeech > 4 * median
                && (first.end - first.start > maxDuration
                    || (words.size() > 1 && words[1].end - first.start > 2 * maxDuration))) {
                if (words.size() > 1 && words[1].end - words[1].start > maxDuration) {
                    // When the second word is also too long, their shared boundary moves to the
                    // later of half its end and maxDuration before its end.
                    const float boundary = std::max(words[1].end * 0.5f, words[1].end - maxDuration);
                    first.end = boundary;
                    words[1].start = boundary;
                }
                first.start = std::max(lastSpeech, first.end - maxDuration);
            }
            // The first word is pulled in when it overlaps the segment start yet starts more than
            // 0.5 s before it. Otherwise the segment adopts the word's start. The last word and
            // the segment end are handled the same way.
            if (segment.start < first.end && first.start < segment.start - 0.5f) {
                first.start = std::max(0.0f, std::min(segment.start, first.end - median));
            } else {
                segment.start = first.start;
            }
            if (last.start < segment.end && segment.end + 0.5f < last.end) {
                last.end = std::max(segment.end, last.start + median);
            } else {
                segment.end = last.end;
            }
            // Carried into the next segment. A segment with no words leaves it unchanged.
            lastSpeech = segment.end;
        }
        segment.words = std::move(words);
    }
    return segments;
}

} // namespace auralis
