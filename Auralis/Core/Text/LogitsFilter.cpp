/*
 * Masks tokens in a decoder's logits before each sampling step by overwriting their raw float16
 * bit patterns with minus infinity, so the sampler cannot pick them. The fixed index lists are
 * built once in the constructors, so filterLogits only writes; these are the suppressed ids, the
 * blank and end pair, and the complement of the language set. The timestamp filter first works out
 * where sampling began in the current token list. It then masks timestamps by pairing and order,
 * and masks all text when the timestamps together outweigh every text token. The array is changed
 * in place and returned.
 */
#include "Auralis/Core/Text/LogitsFilter.h"

#include "Auralis/Runtime/Float16.h"
#include "Auralis/Utilities/Logging.h"
#include "Auralis/Utilities/WhisperError.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace auralis {

namespace {

// Written straight into the buffer as raw bits, so masking needs no half-to-float conversion.
constexpr std::uint16_t kMinusInfinityBits = 0xFC00;

// Every filter calls this before any write, so an empty or non-float16 array throws before any
// logit is touched.
std::span<std::uint16_t> logitBits(runtime::MultiArray& logits)
{
    if (logits.empty() || logits.dataType() != runtime::MultiArrayDataType::float16) {
        throw WhisperError(WhisperError::Kind::decodingFailed, "Logits must be a float16 array");
    }
    return logits.float16Bits();
}

void suppress(std::span<std::uint16_t> bits, std::int64_t token)
{
    // Out-of-range ids are skipped, not thrown on: with 10 logits, both token 10 and token -1
    // leave the array unchanged.
    if (token >= 0 && static_cast<std::size_t>(token) < bits.size()) {
        bits[static_cast<std::size_t>(token)] = kMinusInfinityBits;
    }
}

// [begin, end) clamped to the vocabulary. A reversed range is a fault of the caller.
void suppressRange(std::span<std::uint16_t> bits, std::int64_t begin, std::int64_t end)
{
    if (end < begin) {
        throw WhisperError(WhisperError::Kind::decodingFailed, "Invalid logits range");
    }
    const auto size = static_cast<std::int64_t>(bits.size());
    // Clamping keeps both iterators inside the span: with 100 logits, [90, 120) masks 90..99, and
    // [120, 130) becomes the empty [100, 100).
    begin = std::clamp<std::int64_t>(begin, 0, size);
    end = std::clamp<std::int64_t>(end, 0, size);
    std::fill(bits.begin() + begin, bits.begin() + end, kMinusInfinityBits);
}

// Builds the complement of the language set over [0, logitsDim) once, so each step is a plain
// loop. Language ids at or above logitsDim never matter, and a non-positive dimension gives an
// empty list.
std::vector<std::int64_t> nonLanguageTokens(const std::set<std::int64_t>& languageTokens, std::int64_t logitsDim)
{
    std::vector<std::int64_t> result;
    // The max keeps a negative dimension from turning into a huge unsigned reserve.
    result.reserve(static_cast<std::size_t>(std::max<std::int64_t>(logitsDim, 0)));
    for (std::int64_t t = 0; t < logitsDim; ++t) {
        if (!languageTokens.contains(t)) {
            result.push_back(t);
        }
    }
    return result;
}

} // namespace

// The index list is copied from this->suppressTokens, the member that received the moved vector,
// not from the moved-from parameter; that relies on suppressTokens being declared first.
SuppressTokensFilter::SuppressTokensFilter(std::vector<std::int64_t> suppressTokens)
    : suppressTokens(std::move(suppressTokens)), suppressTokenIndexes(this->suppressTokens)
{
}

// The token list is ignored: the same ids are masked at every step.
runtime::MultiArray SuppressTokensFilter::filterLogits(runtime::MultiArray logits, const std::vector<std::int64_t>&)
{
    const auto bits = logitBits(logits);
    for (const auto token : suppressTokenIndexes) {
        suppress(bits, token);
    }
    return logits;
}

SuppressBlankFilter::SuppressBlankFilter(SpecialTokens specialTokens, std::int64_t sampleBegin)
    : specialTokens(specialTokens),
      sampleBegin(sampleBegin),
      suppressTokenIndexes{specialTokens.whitespaceToken, specialTokens.endToken}
{
}

runtime::MultiArray SuppressBlankFilter::filterLogits(runtime::MultiArray logits, const std::vector<std::int64_t>& tokens)
{
    const auto bits = logitBits(logits);
    // Only at the first sampled position: with sampleBegin 4, a list of 4 tokens gets whitespace
    // and end masked, while a list of 5 gets nothing.
    if (static_cast<std::int64_t>(tokens.size()) == sampleBegin) {
        for (const auto token : suppressTokenIndexes) {
            suppress(bits, token);
        }
    }
    return logits;
}

// The complement is built from this->allLanguageTokens after the move, so that member must be
// declared before nonLanguageTokenIndexes.
LanguageLogitsFilter::LanguageLogitsFilter(std::set<std::int64_t> allLanguageTokens, std::int64_t logitsDim, std::int64_t sampleBegin)
    : allLanguageTokens(std::move(allLanguageTokens)),
      logitsDim(logitsDim),
      sampleBegin(sampleBegin),
      nonLanguageTokenIndexes(nonLanguageTokens(this->allLanguageTokens, logitsDim))
{
}

runtime::MultiArray LanguageLogitsFilter::filterLogits(runtime::MultiArray logits, const std::vector<std::int64_t>& tokens)
{
    const auto bits = logitBits(logits);
    // Unlike the blank filter, this test uses >=, so every step from sampleBegin onward keeps only
    // language ids.
    if (static_cast<std::int64_t>(tokens.size()) >= sampleBegin) {
        for (const auto token : nonLanguageTokenIndexes) {
            suppress(bits, token);
        }
    }
    return logits;
}

TimestampRulesFilter::TimestampRulesFilter(SpecialTokens specialTokens, std::int64_t sampleBegin,
    std::optional<std::int64_t> maxInitialTimestampIndex, bool isModelMultilingual)
    : specialTokens(specialTokens),
      sampleBegin(sampleBegin),
      maxInitialTimestampIndex(maxInitialTimestampIndex),
      isModelMultilingual(isModelMultilingual)
{
}

// Monolingual models use the fixed sampleBegin. Multilingual ones search for the task token
// instead. With tokens [SOT, lang, transcribe, …] and sampleBegin 3, the task sits at k = 2 and
// the result is max(3, 3) = 3. With five prompt tokens before SOT, SOT sits at 5, the task at 7,
// and the result is 8.
std::optional<std::int64_t> TimestampRulesFilter::sampleBeginFor(const std::vector<std::int64_t>& tokens) const
{
    if (!isModelMultilingual) {
        return sampleBegin;
    }
    // The task token follows <|startoftranscript|> and the language; a previous-text prompt
    // (<|startofprev|> and its words) may stand in front of all three.
    const auto start = std::find(tokens.begin(), tokens.end(), specialTokens.startOfTranscriptToken);
    // Without a start-of-transcript token, the search starts at index 0.
    const auto first = start == tokens.end() ? std::size_t{0} : static_cast<std::size_t>(start - tokens.begin());
    // The three positions are SOT itself, the language and the task.
    for (std::size_t k = first; k < first + 3 && k < tokens.size(); ++k) {
        if (tokens[k] == specialTokens.transcribeToken || tokens[k] == specialTokens.translateToken) {
            return std::max(static_cast<std::int64_t>(k) + 1, sampleBegin);
        }
    }
    return std::nullopt;
}

runtime::MultiArray TimestampRulesFilter::filterLogits(runtime::MultiArray logits, const std::vector<std::int64_t>& tokens)
{
    const auto bits = logitBits(logits);
    const auto begin = sampleBeginFor(tokens);
    const auto n = static_cast<std::int64_t>(tokens.size());
    // Nothing is masked while the prompt is still being filled, or when no task token was found.
    if (!begin || n < *begin) {
        return logits;
    }
    const auto b = *begin;
    const auto timeBegin = specialTokens.timeTokenBegin;
    const auto vocabulary = static_cast<std::int64_t>(bits.size());
    // Masked at every sampled step, so decoding cannot leave timestamp mode.
    suppress(bits, specialTokens.noTimestampsToken);

    if (n > b) {
        const auto last = tokens[static_cast<std::size_t>(n - 1)];
        const bool lastIsTimestamp = last >= timeBegin;
        bool closesSegment = false;
        // Exactly one token has been sampled. If it is a timestamp, the next token must be text,
        // so every timestamp is masked.
        if (n - b == 1) {
            if (lastIsTimestamp) {
                suppressRange(bits, timeBegin, vocabulary);
            }
        } else if (lastIsTimestamp) {
            const auto penultimate = tokens[static_cast<std::size_t>(n - 2)];
            // A timestamp after text closes a segment. Ids below endToken are masked, so the next
            // token is the end token or another id at or above it, such as the pair's second
            // timestamp. A timestamp after a timestamp completes a pair, so the next token must be
            // text.
            if (penultimate < timeBegin) {
                suppressRange(bits, 0, specialTokens.endToken);
                closesSegment = true;
            } else {
                suppressRange(bits, timeBegin, vocabulary);
            }
        }
        std::optional<std::int64_t> lastTimestamp;
        // Only the sampled part is scanned; prompt timestamps do not constrain the order.
        for (auto i = b; i < n; ++i) {
            if (tokens[static_cast<std::size_t>(i)] >= timeBegin) {
                lastTimestamp = tokens[static_cast<std::size_t>(i)];
            }
        }
        if (lastTimestamp) {
            // Timestamps may not decrease. With timeBegin 100 and last timestamp 110, a
            // just-closed segment masks [100, 110), so 110 may open the next segment. Otherwise
            // the mask is [100, 111), forcing a strictly later time.
            const auto limit = closesSegment ? *lastTimestamp : *lastTimestamp + 1;
            suppressRange(bits, timeBegin, std::min(limit, vocabulary));
        }
    }

    // Runs on the already masked logits, so masked entries count as zero probability and cannot be
    // the best text token.
    if (sumOfProbabilityOverTimestampsIsAboveAnyOtherToken(logits)) {
        suppressRange(bits, 0, std::min(timeBegin, vocabulary));
    }
    return logits;
}

bool TimestampRulesFilter::sumOfProbabilityOverTimestampsIsAboveAnyOtherToken(const runtime::MultiArray& logits) const
{
    const auto bits = logits.float16Bits();
    const auto vocabulary = bits.size();
    // A negative timeTokenBegin becomes 0 and is rejected, just like one at or past the
    // vocabulary, because each side of the comparison needs at least one entry.
    const auto timeBegin = static_cast<std::size_t>(std::max<std::int64_t>(specialTokens.timeTokenBegin, 0));
    if (timeBegin == 0 || timeBegin >= vocabulary) {
        Logging::error("TimestampRulesFilter error: the timestamp range lies outside the logits");
        return false;
    }
    // The mutable buffer is reused between calls on the same filter to avoid an allocation per
    // step.
    scratch_.resize(vocabulary);
    runtime::convertHalfToFloat(bits.data(), scratch_.data(), vocabulary);
    const float maximum = *std::max_element(scratch_.begin(), scratch_.end());
    // An array in which everything is already masked has only minus infinities and no finite
    // maximum.
    if (!std::isfinite(maximum)) {
        Logging::error("TimestampRulesFilter error: no finite logit");
        return false;
    }
    // With log-softmax(x)_i = x_i - max - log(sum exp(x - max)), the normaliser is shared by
    // both sides of the comparison and cancels: only the timestamps need exponentials.
    float timestampTotal = 0;
    for (std::size_t i = timeBegin; i < vocabulary; ++i) {
        // Subtracting the maximum keeps each term at or below 1, so the sum cannot overflow.
        timestampTotal += std::exp(scratch_[i] - maximum);
    }
    const float maxText = *std::max_element(scratch_.begin(), scratch_.begin() + static_cast<std::ptrdiff_t>(timeBegin));
    // Example: the maximum is 5 at a timestamp, and the timestamps are [5, 4], giving a sum of 1 +
    // e^-1 ≈ 1.37 and a log of ≈ 0.31. The best text logit is 4.5, so its side is -0.5; 0.31 >
    // -0.5 returns true and all text is masked.
    return std::log(timestampTotal) > maxText - maximum;
}

} // namespace auralis
