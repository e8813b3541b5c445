/*
 * Turns one row of float16 logits into the next token and its log probability, and appends them to
 * a growing sequence. sample copies the logits into a reusable float buffer, divides by the
 * temperature, applies softmax, then either takes the most probable token (temperature 0) or draws
 * among the topK most probable with a random threshold. update wraps sample for the coroutine
 * decoding loop and reports completion once the end-of-text token appears; finalize makes sure the
 * sequence ends with that token. scratch_ and order_ are members rewritten by every call to
 * sample, so one sampler instance must not sample from two callers at once.
 */
#include "Auralis/Core/Text/TokenSampler.h"

#include "Auralis/Runtime/Kernels.h"
#include "Auralis/Utilities/WhisperError.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <random>
#include <sstream>

namespace auralis {

namespace {

// u uniformly from [0, 1) with 24 random bits, so the float never rounds up to 1.
float systemUniform()
{
    // thread_local gives each thread its own device. Shifting right by 8 keeps the top 24 of 32
    // bits, which a float mantissa holds exactly.
    thread_local std::random_device device;
    const auto bits = static_cast<std::uint32_t>(device()) >> 8;
    // Scaling by 2^24 keeps the result below 1; the largest value, 16777215, maps to about
    // 0.99999994.
    return static_cast<float>(bits) * (1.0f / 16777216.0f);
}

} // namespace

GreedyTokenSampler::GreedyTokenSampler(runtime::Float16 temperature, std::int64_t eotToken, DecodingOptions decodingOptions)
    : temperature(temperature), eotToken(eotToken), decodingOptions(std::move(decodingOptions))
{
}

std::pair<std::int64_t, float> GreedyTokenSampler::sample(const runtime::MultiArray& logits)
{
    if (logits.empty() || logits.dataType() != runtime::MultiArrayDataType::float16 || logits.count() == 0) {
        throw WhisperError(WhisperError::Kind::decodingFailed, "Sampling error: logits must be a float16 array");
    }
    const auto bits = logits.float16Bits();
    const std::size_t count = bits.size();
    // The buffer keeps its capacity between calls, so it reallocates only when the vocabulary is
    // larger than before.
    scratch_.resize(count);
    runtime::convertHalfToFloat(bits.data(), scratch_.data(), count);

    const float t = temperature.toFloat();
    // Temperature 0 skips the scaling, which avoids dividing by zero, and selects the greedy
    // branch below.
    if (t != 0.0f) {
        const float inverse = 1.0f / t;
        for (auto& value : scratch_) {
            value *= inverse;
        }
    }
    // Softmax preserves order, so this index, the first of any tied maxima, is still the argmax
    // after normalisation and is reused for temperature 0.
    const auto maxIt = std::max_element(scratch_.begin(), scratch_.end());
    const float maximum = *maxIt;
    if (!std::isfinite(maximum)) {
        // Every token forbidden (or a broken row): the first candidate, impossible.
        return {static_cast<std::int64_t>(maxIt - scratch_.begin()), -std::numeric_limits<float>::infinity()};
    }
    // Softmax in place, in vector registers: a scalar exp over the whole vocabulary was most of
    // the decoding loop's own time per token. Forbidden (-inf) tokens get exactly 0.
    const float sum = runtime::kernels::expShiftedInPlace(scratch_.data(), count);
    const float inverseSum = 1.0f / sum;
    for (auto& value : scratch_) {
        value *= inverseSum;
    }

    // For example, a top probability of 0.7 returns that token with log prob about -0.357.
    if (t == 0.0f) {
        const auto token = static_cast<std::int64_t>(maxIt - scratch_.begin());
        return {token, std::log(scratch_[static_cast<std::size_t>(token)])};
    }

    // topK is clamped to [1, vocabulary size], so 0 or a negative value behaves like 1 and reduces
    // the draw to the argmax.
    const auto k = static_cast<std::size_t>(
        std::clamp<std::int64_t>(decodingOptions.topK, 1, static_cast<std::int64_t>(count)));
    order_.resize(count);
    // order_ is filled with every token id, 0 to count - 1; only its first k entries end up
    // sorted.
    std::iota(order_.begin(), order_.end(), 0);
    // Highest probability first; equal probabilities keep increasing ids.
    std::partial_sort(order_.begin(), order_.begin() + static_cast<std::ptrdiff_t>(k), order_.end(),
        [this](std::int32_t a, std::int32_t b) {
            return scratch_[static_cast<std::size_t>(a)] > scratch_[static_cast<std::size_t>(b)]
                || (scratch_[static_cast<std::size_t>(a)] == scratch_[static_cast<std::size_t>(b)] && a < b);
        });
    // The threshold is scaled by the top-k mass instead of renormalising the k probabilities.
    float topSum = 0;
    for (std::size_t i = 0; i < k; ++i) {
        topSum += scratch_[static_cast<std::size_t>(order_[i])];
    }
    // Example: kept probabilities 0.5, 0.3, 0.1 give topSum 0.9; u = 0.6 gives threshold 0.54; the
    // running sums are 0.5, then 0.8, so position 1 is chosen.
    const float threshold = systemUniform() * topSum;
    // The first position whose running sum reaches the threshold; the last one when rounding
    // leaves every running sum below it.
    std::size_t chosen = k - 1;
    float running = 0;
    for (std::size_t i = 0; i < k; ++i) {
        running += scratch_[static_cast<std::size_t>(order_[i])];
        if (running >= threshold) {
            chosen = i;
            break;
        }
    }
    const auto token = static_cast<std::int64_t>(order_[chosen]);
    // The log prob is from the full softmax, not renormalised over the k candidates.
    return {token, std::log(scratch_[static_cast<std::size_t>(token)])};
}

asio::awaitable<SamplingResult> GreedyTokenSampler::update(
    std::vector<std::int64_t> tokens, runtime::MultiArray logits, std::vector<float> logProbs)
{
    const auto [token, logProb] = sample(logits);
    tokens.push_back(token);
    logProbs.push_back(logProb);
    co_return SamplingResult{std::move(tokens), std::move(logProbs), token == eotToken};
}

SamplingResult GreedyTokenSampler::finalize(std::vector<std::int64_t> tokens, std::vector<float> logProbs)
{
    // An empty sequence, or one not ending in end-of-text, gets that token with log prob 0; the
    // result is always marked complete.
    if (tokens.empty() || tokens.back() != eotToken) {
        tokens.push_back(eotToken);
        logProbs.push_back(0);
    }
    return SamplingResult{std::move(tokens), std::move(logProbs), true};
}

namespace {

std::int64_t validatedCandidates(std::int64_t beamSize, float patience)
{
    // Truncates toward zero: beam 5 with patience 1.5 gives 7 candidates.
    const auto candidates = static_cast<std::int64_t>(static_cast<float>(beamSize) * patience);
    // The negated comparison also rejects a NaN patience; beam 1 with patience 0.5 gives 0.5 and
    // throws.
    if (!(static_cast<float>(beamSize) * patience >= 1.0f) || candidates <= 0) {
        std::ostringstream message;
        message << "Invalid beam size " << beamSize << " or patience " << patience;
        throw WhisperError(WhisperError::Kind::decodingFailed, message.str());
    }
    return candidates;
}

} // namespace

BeamSearchTokenSampler::BeamSearchTokenSampler(std::int64_t beamSize, std::int64_t eotToken, float patience)
    : beamSize(beamSize), eotToken(eotToken), patience(patience), maxCandidates(validatedCandidates(beamSize, patience))
{
}

asio::awaitable<SamplingResult> BeamSearchTokenSampler::update(
    std::vector<std::int64_t>, runtime::MultiArray, std::vector<float>)
{
    throw WhisperError(WhisperError::Kind::decodingFailed, "Not implemented: update(tokens:logits:logProbs:)");
    co_return SamplingResult{};
}

SamplingResult BeamSearchTokenSampler::finalize(std::vector<std::int64_t>, std::vector<float>)
{
    throw WhisperError(WhisperError::Kind::decodingFailed, "Not implemented: finalize(tokens:logProbs:)");
}

} // namespace auralis
