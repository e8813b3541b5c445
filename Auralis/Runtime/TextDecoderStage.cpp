/*
 * Runs one step of the text decoder for a single token: the token's embedding plus its position's
 * embedding passes through each layer's self-attention, cross-attention and GELU MLP, each
 * normalised first and added back onto the running row, and a final norm and a product with the
 * embedding matrix give the logits. Self-attention reads the caller's half-precision key/value
 * cache, puts the token's own key and value into the slots the update mask marks, and returns the
 * new keys and values for the caller to store. Cross-attention keys and values are projected from
 * the encoder output and reused until those bytes change. The constructor loads the weights and
 * sizes the scratch buffers that every predict call reuses. predict checks its inputs, converts
 * the padding, finds the open slots and refreshes the cross cache before the layers run, and
 * writes the averaged and per-head cross-attention weights of the alignment heads when its output
 * span reaches them.
 */
#include "Auralis/Runtime/TextDecoderStage.h"

#include "Auralis/Runtime/Float16.h"
#include "Auralis/Runtime/Kernels.h"
#include "Auralis/Runtime/ModelError.h"
#include "Auralis/Runtime/PackedWeights.h"
#include "Auralis/Runtime/SafeTensors.h"
#include "Auralis/Runtime/ThreadPool.h"
#include "Auralis/Runtime/WhisperWeights.h"

#include <cblas.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace auralis::runtime {

namespace {

// Position of each input in the span predict receives; the caller must pass them in this order.
enum Input : std::size_t {
    inputIds,
    cacheLength,
    keyCache,
    valueCache,
    kvCacheUpdateMask,
    encoderOutputEmbeds,
    decoderKeyPaddingMask,
};

// Position of each output in the span predict receives; the last two are written only when the
// span is long enough to hold them.
enum Output : std::size_t {
    logits,
    keyCacheUpdates,
    valueCacheUpdates,
    alignmentHeadsWeights,
    alignmentWeightsByHead,
};

// Encoder positions whose cross-attention keys and values are computed at a time: a multiple
// of the products' 96-row chunks (so blocking changes no result) and of the 64-row key panels.
constexpr std::size_t kCrossRowBlock = 384;

// Bad inputs found while predicting raise predictionFailed, which keeps them apart from loadFailed
// errors.
[[noreturn]] void rejected(const std::string& message) { throw ModelError(ModelError::Kind::predictionFailed, message); }

} // namespace

// Cross keys and values use bfloat16 panels for every precision but float32, int8 included. That
// one flag chooses both the layout of the cross cache and the cross-attention path predict takes.
TextDecoderStage::TextDecoderStage(const TextDecoderParameters& p, const SafeTensorsFile& file, ThreadPool& pool,
    MatrixPrecision precision, const PackedWeights* packed)
    : parameters_(p)
    , pool_(pool)
    , precision_(precision)
    , bfloat16Cross_(precision != MatrixPrecision::float32)
{
    using detail::weight;
    const int d = p.dModel;
    const auto dd = static_cast<std::size_t>(d);
    const auto ffnDim = static_cast<std::size_t>(p.ffnDim);
    // The keys and values of the encoder output are a product of 1500 rows, computed once per
    // window: 8-bit weights would only cost accuracy there.
    const MatrixPrecision crossPrecision = precision == MatrixPrecision::int8 ? MatrixPrecision::bfloat16 : precision;
    const MatrixSource source(packed);
    // Gives what detail::portable returns for a named tensor of the given shape; calling the
    // result yields the float values, which the cross query below scales before a matrix is built
    // from them.
    const auto tensor = [&](const std::string& name, std::vector<std::int64_t> shape) { return detail::portable(file, name, shape); };
    // The embedding is both the token lookup and the logits' matrix: held once, in the form the
    // logits' product reads, and looked up from there.
    logitsWeight_ = source("logits", precision, static_cast<std::size_t>(p.vocabSize), dd, tensor("embed_tokens.weight", { p.vocabSize, d }));
    positionEmbedding_ = weight(file, "embed_positions.weight", { p.maxTargetPositions, d });
    // One over the square root of the head width, with d / heads in integer division. It is folded
    // into the cross query's weight and bias below, so the cross scores need no separate scaling.
    // With d 768 and 12 heads the width is 64 and the scale 0.125.
    const float scale = 1.0f / std::sqrt(static_cast<float>(d / p.heads));
    for (int i = 0; i < p.layers; ++i) {
        const std::string prefix = "layers." + std::to_string(i) + ".";
        Layer layer;
        // The self-attention tensors are checked here, whether or not source ever calls the lambda
        // that stacks them.
        detail::requireAttentionWeights(file, prefix + "self_attn.", d);
        layer.selfQkvWeight = source(prefix + "self_qkv", precision, 3 * dd, dd,
            [&] { return detail::stackedAttentionWeight(file, prefix + "self_attn.", d, p.heads); });
        // Stacked to match the weight: query, key and value thirds, the order predict reads back
        // from qkv_ (query at 0, key at d, value at 2d).
        layer.selfQkvBias = detail::stackedAttentionBias(file, prefix + "self_attn.", d, p.heads);
        layer.selfOutWeight = source(prefix + "self_out", precision, dd, dd, tensor(prefix + "self_attn.out_proj.weight", { d, d }));
        layer.selfOutBias = weight(file, prefix + "self_attn.out_proj.bias", { d });
        layer.selfNormWeight = weight(file, prefix + "self_attn_layer_norm.weight", { d });
        layer.selfNormBias = weight(file, prefix + "self_attn_layer_norm.bias", { d });
        const auto crossQueryWeight = tensor(prefix + "encoder_attn.q_proj.weight", { d, d });
        // The scale is applied to a copy inside the callable, and the bias is scaled below as
        // well, so the whole projection W·x + b comes out scaled.
        layer.crossQueryWeight = source(prefix + "cross_query", precision, dd, dd, [&] {
            auto crossQuery = crossQueryWeight();
            for (auto& w : crossQuery) {
                w *= scale;
            }
            return crossQuery;
        });
        layer.crossQueryBias = weight(file, prefix + "encoder_attn.q_proj.bias", { d });
        for (auto& b : layer.crossQueryBias) {
            b *= scale;
        }
        // No key bias is loaded: it would add the same q·b to every position's score, and the
        // softmax cancels any such shift.
        layer.crossKeyWeight = source(prefix + "cross_key", crossPrecision, dd, dd, tensor(prefix + "encoder_attn.k_proj.weight", { d, d }));
        layer.crossValueWeight = source(prefix + "cross_value", crossPrecision, dd, dd, tensor(prefix + "encoder_attn.v_proj.weight", { d, d }));
        layer.crossValueBias = weight(file, prefix + "encoder_attn.v_proj.bias", { d });
        layer.crossOutWeight = source(prefix + "cross_out", precision, dd, dd, tensor(prefix + "encoder_attn.out_proj.weight", { d, d }));
        layer.crossOutBias = weight(file, prefix + "encoder_attn.out_proj.bias", { d });
        layer.crossNormWeight = weight(file, prefix + "encoder_attn_layer_norm.weight", { d });
        layer.crossNormBias = weight(file, prefix + "encoder_attn_layer_norm.bias", { d });
        layer.fc1Weight = source(prefix + "fc1", precision, ffnDim, dd, tensor(prefix + "fc1.weight", { p.ffnDim, d }));
        layer.fc1Bias = weight(file, prefix + "fc1.bias", { p.ffnDim });
        layer.fc2Weight = source(prefix + "fc2", precision, dd, ffnDim, tensor(prefix + "fc2.weight", { d, p.ffnDim }));
        layer.fc2Bias = weight(file, prefix + "fc2.bias", { d });
        layer.mlpNormWeight = weight(file, prefix + "final_layer_norm.weight", { d });
        layer.mlpNormBias = weight(file, prefix + "final_layer_norm.bias", { d });
        layers_.push_back(std::move(layer));
    }
    finalNormWeight_ = weight(file, "layer_norm.weight", { d });
    finalNormBias_ = weight(file, "layer_norm.bias", { d });
    // Tables indexed by layer × heads + head: whether that head is an alignment head, and which
    // row of the per-head output it fills. With 12 heads, pair (5, 3) lands at index 63; a pair
    // listed twice keeps the row of its last listing.
    isAlignmentHead_.assign(static_cast<std::size_t>(p.layers) * p.heads, false);
    alignmentRow_.assign(static_cast<std::size_t>(p.layers) * p.heads, 0);
    for (std::size_t k = 0; k < p.alignmentHeads.size(); ++k) {
        const auto [layer, head] = p.alignmentHeads[k];
        isAlignmentHead_[static_cast<std::size_t>(layer) * p.heads + head] = true;
        alignmentRow_[static_cast<std::size_t>(layer) * p.heads + head] = k;
    }

    const auto positions = static_cast<std::size_t>(p.encoderPositions);
    const auto slots = static_cast<std::size_t>(p.kvCacheLength);
    const auto heads = static_cast<std::size_t>(p.heads);
    const auto headDim = dd / heads;
    const auto panelRows = PackedMatrix::kPanelRows;
    // Each layer's cross cache is either float32 rows laid out [head][position][channel] or
    // bfloat16 panels. Per head, keys take ceil(positions / panelRows) panels of headPairs × 2 ×
    // panelRows entries, while values swap the roles, paneling channels and pairing positions.
    // With 1500 positions, 64 channels and 64-row panels, a head holds 24 × 32 × 2 × 64 = 98304
    // key entries and 1 × 750 × 2 × 64 = 96000 value entries.
    for (auto& layer : layers_) {
        if (bfloat16Cross_) {
            layer.crossKeyPanels = AlignedArray<std::uint16_t>(
                heads * ((positions + panelRows - 1) / panelRows) * ((headDim + 1) / 2) * 2 * panelRows);
            layer.crossValuePanels = AlignedArray<std::uint16_t>(
                heads * ((headDim + panelRows - 1) / panelRows) * ((positions + 1) / 2) * 2 * panelRows);
        } else {
            layer.crossKeys.resize(positions * dd);
            layer.crossValues.resize(positions * dd);
        }
    }
    if (bfloat16Cross_) {
        // Per-head scratch for the bfloat16 path: the query and the probabilities after rounding,
        // each padded to an even length for the pairs the products read.
        queryRounded_ = AlignedArray<std::uint16_t>(heads * ((headDim + 1) / 2) * 2);
        crossProbabilities_ = AlignedArray<std::uint16_t>(heads * ((positions + 1) / 2) * 2);
    }
    // Byte copy of the last encoder output, compared on each call to decide whether the cross
    // cache still matches it.
    lastEncoderOutput_.resize(positions * dd * sizeof(float));
    // Only one block of encoder positions is transposed and projected at a time, so these two hold
    // at most kCrossRowBlock rows.
    encoderTimeMajor_.resize(std::min(positions, kCrossRowBlock) * dd);
    projection_.resize(std::min(positions, kCrossRowBlock) * dd);
    x_.resize(dd);
    normed_.resize(dd);
    qkv_.resize(3 * dd);
    attended_.resize(dd);
    query_.resize(dd);
    hidden_.resize(static_cast<std::size_t>(p.ffnDim));
    logits_.resize(static_cast<std::size_t>(p.vocabSize));
    // One extra slot per head for a token whose update slot is not marked.
    selfScores_.resize(heads * (slots + 1));
    selfRows_.resize(heads * (slots + 1));
    crossScores_.resize(heads * positions);
    alignment_.resize(positions);
    alignmentByHead_.resize(p.alignmentHeads.size() * positions);
    // findOpenSlots pushes at most one entry per slot into each of these, so they stay within the
    // reserve.
    updateSlots_.reserve(slots);
    padding_.resize(slots);
    openRuns_.reserve(slots);
    updatePositions_.reserve(slots);
    openPadding_.resize(slots + 1);
}

// Visits the matrices under the same names the constructor passed to source, so anything stored
// under these names lines up with what a later construction asks for.
void TextDecoderStage::forEachMatrix(const PackedMatrixVisitor& visit) const
{
    visit("logits", logitsWeight_);
    for (std::size_t i = 0; i < layers_.size(); ++i) {
        const std::string prefix = "layers." + std::to_string(i) + ".";
        const auto& layer = layers_[i];
        visit(prefix + "self_qkv", layer.selfQkvWeight);
        visit(prefix + "self_out", layer.selfOutWeight);
        visit(prefix + "cross_query", layer.crossQueryWeight);
        visit(prefix + "cross_key", layer.crossKeyWeight);
        visit(prefix + "cross_value", layer.crossValueWeight);
        visit(prefix + "cross_out", layer.crossOutWeight);
        visit(prefix + "fc1", layer.fc1Weight);
        visit(prefix + "fc2", layer.fc2Weight);
    }
}

// Counts the loaded weights only: matrices by their own byte size and the rest as float vectors.
// The cross-attention caches and scratch buffers are left out.
std::size_t TextDecoderStage::weightBytes() const noexcept
{
    const auto floats = [](const std::vector<float>& v) { return v.size() * sizeof(float); };
    std::size_t total = logitsWeight_.bytes() + floats(positionEmbedding_) + floats(finalNormWeight_) + floats(finalNormBias_);
    for (const auto& layer : layers_) {
        total += layer.selfQkvWeight.bytes() + floats(layer.selfQkvBias) + layer.selfOutWeight.bytes() + floats(layer.selfOutBias)
            + floats(layer.selfNormWeight) + floats(layer.selfNormBias) + layer.crossQueryWeight.bytes()
            + floats(layer.crossQueryBias) + layer.crossKeyWeight.bytes() + layer.crossValueWeight.bytes()
            + floats(layer.crossValueBias) + layer.crossOutWeight.bytes() + floats(layer.crossOutBias)
            + floats(layer.crossNormWeight) + floats(layer.crossNormBias) + layer.fc1Weight.bytes() + floats(layer.fc1Bias)
            + layer.fc2Weight.bytes() + floats(layer.fc2Bias) + floats(layer.mlpNormWeight) + floats(layer.mlpNormBias);
    }
    return total;
}

// Recomputes every layer's cross keys and values, unless the encoder output's bytes equal the last
// ones seen. The flag is cleared before the work starts, so if the work stops partway, the next
// call recomputes instead of reusing half-filled caches.
void TextDecoderStage::updateCrossAttentionCache(const MultiArray& encoderOutput)
{
    const auto bytes = encoderOutput.bytes();
    if (crossCacheValid_ && std::memcmp(bytes.data(), lastEncoderOutput_.data(), bytes.size()) == 0) {
        return;
    }
    crossCacheValid_ = false;
    std::memcpy(lastEncoderOutput_.data(), bytes.data(), bytes.size());
    const auto d = static_cast<std::size_t>(parameters_.dModel);
    const auto positions = static_cast<std::size_t>(parameters_.encoderPositions);
    const auto heads = static_cast<std::size_t>(parameters_.heads);
    const auto headDim = d / heads;
    // The encoder output is channel-major, [d, positions]: channel c of position t sits at c ×
    // positions + t.
    const auto encoder = encoderOutput.float32Values();
    const auto panelRows = PackedMatrix::kPanelRows;
    const auto headPairs = (headDim + 1) / 2;
    const auto positionPairs = (positions + 1) / 2;
    const auto keyPanelSize = ((positions + panelRows - 1) / panelRows) * headPairs * 2 * panelRows;
    const auto valuePanelSize = ((headDim + panelRows - 1) / panelRows) * positionPairs * 2 * panelRows;
    // Blocks of encoder positions: only a block of the time-major input and of a projection
    // is held. A block starts on a panel of keys and on a pair of values.
    for (std::size_t first = 0; first < positions; first += kCrossRowBlock) {
        // With 1500 positions the blocks start at 0, 384, 768 and 1152 and hold 384, 384, 384 and
        // 348 rows.
        const std::size_t count = std::min(kCrossRowBlock, positions - first);
        // [d, positions] -> [count, d]
        pool_.parallelFor(count, 32, [&](std::size_t begin, std::size_t end) {
            for (std::size_t t = begin; t < end; ++t) {
                for (std::size_t c = 0; c < d; ++c) {
                    encoderTimeMajor_[t * d + c] = encoder[c * positions + first + t];
                }
            }
        });
        // Copies each head's slice of projection_ into the layer's cache. The float32 path copies
        // headDim channels per position. Key panels start at panel first / panelRows, a whole
        // panel since first is a multiple of 384. Value panels are packed transposed, by swapping
        // the strides, and start at position pair first / 2.
        const auto store = [&](std::vector<float>& target, AlignedArray<std::uint16_t>& panels, bool transposed) {
            pool_.parallelFor(heads, 1, [&](std::size_t begin, std::size_t end) {
                for (std::size_t h = begin; h < end; ++h) {
                    const float* source = projection_.data() + h * headDim;
                    if (!bfloat16Cross_) {
                        for (std::size_t t = 0; t < count; ++t) {
                            std::memcpy(target.data() + (h * positions + first + t) * headDim, source + t * d, headDim * sizeof(float));
                        }
                    } else if (!transposed) {
                        kernels::packBfloat16Panels(count, headDim, source, d, 1,
                            panels.data() + h * keyPanelSize + first / panelRows * headPairs * 2 * panelRows, headPairs);
                    } else {
                        kernels::packBfloat16Panels(headDim, count, source, 1, d,
                            panels.data() + h * valuePanelSize + first / 2 * 2 * panelRows, positionPairs);
                    }
                }
            });
        };
        // The key and value products share projection_, so each store has to finish before the
        // next product overwrites it. Only the value product adds a bias.
        for (auto& layer : layers_) {
            kernels::linear(pool_, count, encoderTimeMajor_.data(), d, layer.crossKeyWeight, nullptr, 0.0f, projection_.data(), d);
            store(layer.crossKeys, layer.crossKeyPanels, false);
            kernels::linear(pool_, count, encoderTimeMajor_.data(), d, layer.crossValueWeight, layer.crossValueBias.data(), 0.0f,
                projection_.data(), d);
            store(layer.crossValues, layer.crossValuePanels, true);
        }
    }
    crossCacheValid_ = true;
}

// From padding_ and the update mask, lists the slots self-attention reads. Marked slots get zero
// padding, so the token's own key is never masked. The open slots are grouped into runs of
// consecutive indices, and updatePositions_ records where each marked slot lands in the compacted
// row. Example: padding [0, 0, -inf, ...] with slot 2 marked opens slots 0 to 2 as the single run
// (0, 3), records the update at position 2 and sets openSlots_ to 3.
void TextDecoderStage::findOpenSlots(std::span<const std::int32_t> updateMask)
{
    const auto slots = static_cast<std::size_t>(parameters_.kvCacheLength);
    updateSlots_.clear();
    for (std::size_t s = 0; s < slots; ++s) {
        if (updateMask[s] != 0) {
            updateSlots_.push_back(s);
            padding_[s] = 0.0f;
        }
    }
    // A slot masked with -10000 (or less) gets a weight that rounds to zero next to the
    // token's own, so it is left out rather than read and converted.
    openRuns_.clear();
    updatePositions_.clear();
    openSlots_ = 0;
    // This loop runs only after every marked slot's padding has been zeroed. The negated
    // comparison also skips a NaN padding.
    for (std::size_t s = 0; s < slots; ++s) {
        const bool update = updateMask[s] != 0;
        if (!update && !(padding_[s] > -10000.0f)) {
            continue;
        }
        if (!openRuns_.empty() && openRuns_.back().second == s) {
            openRuns_.back().second = s + 1;
        } else {
            openRuns_.emplace_back(s, s + 1);
        }
        if (update) {
            updatePositions_.push_back(openSlots_);
        }
        openPadding_[openSlots_++] = padding_[s];
    }
}

// Self-attention for one layer, one head per task. Scores are built one channel at a time: that
// channel of the cached keys is gathered across the open slots and added, times the query's
// channel, into the head's scores. Values are gathered the same way and dotted with the
// probabilities. The cache is channel-major, indexed [layer × d + channel][slot].
void TextDecoderStage::selfAttention(std::size_t layer, const MultiArray& keyCacheArray, const MultiArray& valueCacheArray)
{
    const auto d = static_cast<std::size_t>(parameters_.dModel);
    const auto heads = static_cast<std::size_t>(parameters_.heads);
    const auto headDim = d / heads;
    const auto slots = static_cast<std::size_t>(parameters_.kvCacheLength);
    // With no slot marked, the token's own key and value go in as one extra entry after the open
    // slots, with no padding. So keys is never zero: either a marked slot is open or the extra
    // entry is added.
    const bool extraSlot = updateSlots_.empty();
    const std::size_t keys = openSlots_ + (extraSlot ? 1 : 0);
    const std::uint16_t* keyCache = keyCacheArray.float16Bits().data();
    const std::uint16_t* valueCache = valueCacheArray.float16Bits().data();
    const float* query = qkv_.data();
    const float* ownKey = qkv_.data() + d;
    const float* ownValue = qkv_.data() + 2 * d;

    // One channel of the open slots, in run order, with the token's own value in its place.
    const auto gather = [&](const std::uint16_t* cache, std::size_t channel, float own, float* row) {
        std::size_t offset = 0;
        for (const auto& [begin, end] : openRuns_) {
            convertHalfToFloat(cache + channel * slots + begin, row + offset, end - begin);
            offset += end - begin;
        }
        // Marked slots still hold the cache's old contents; the token's own key or value replaces
        // them in the gathered row.
        for (const auto position : updatePositions_) {
            row[position] = own;
        }
        if (extraSlot) {
            row[offset] = own;
        }
    };
    pool_.parallelFor(heads, 1, [&](std::size_t begin, std::size_t end) {
        for (std::size_t h = begin; h < end; ++h) {
            // Each head works in its own slots + 1 strip of selfScores_ and selfRows_, so heads
            // running in parallel never share scratch.
            float* scores = selfScores_.data() + h * (slots + 1);
            float* row = selfRows_.data() + h * (slots + 1);
            std::fill(scores, scores + keys, 0.0f);
            for (std::size_t c = 0; c < headDim; ++c) {
                gather(keyCache, layer * d + h * headDim + c, ownKey[h * headDim + c], row);
                kernels::axpy(query[h * headDim + c], row, scores, keys);
            }
            // Padding applies to the open slots only; the extra entry, when present, is left
            // unpadded.
            for (std::size_t s = 0; s < openSlots_; ++s) {
                scores[s] += openPadding_[s];
            }
            kernels::softmaxInPlace(scores, keys);
            for (std::size_t c = 0; c < headDim; ++c) {
                gather(valueCache, layer * d + h * headDim + c, ownValue[h * headDim + c], row);
                attended_[h * headDim + c] = kernels::dot(scores, row, keys);
            }
        }
    });
}

// Float32 cross-attention, one head per task. The keys [positions, headDim] times the query give
// the scores. The softmax turns them into probabilities, which stay in crossScores_. The
// transposed values times those probabilities give the head's output in attended_. The query
// already carries the 1/sqrt scale.
void TextDecoderStage::crossAttention(std::size_t layerIndex)
{
    const auto& layer = layers_[layerIndex];
    const auto d = static_cast<std::size_t>(parameters_.dModel);
    const auto heads = static_cast<std::size_t>(parameters_.heads);
    const auto headDim = d / heads;
    const auto positions = static_cast<std::size_t>(parameters_.encoderPositions);
    pool_.parallelFor(heads, 1, [&](std::size_t begin, std::size_t end) {
        for (std::size_t h = begin; h < end; ++h) {
            float* scores = crossScores_.data() + h * positions;
            const float* keys = layer.crossKeys.data() + h * positions * headDim;
            const float* values = layer.crossValues.data() + h * positions * headDim;
            const float* q = query_.data() + h * headDim;
            const auto rows = static_cast<int>(positions);
            const auto columns = static_cast<int>(headDim);
            cblas_sgemv(CblasRowMajor, CblasNoTrans, rows, columns, 1.0f, keys, columns, q, 1, 0.0f, scores, 1);
            kernels::softmaxInPlace(scores, positions);
            cblas_sgemv(CblasRowMajor, CblasTrans, rows, columns, 1.0f, values, columns, scores, 1, 0.0f,
                attended_.data() + h * headDim, 1);
        }
    });
    // Alignment heads are handled serially after the parallel loop, because every head adds into
    // the one alignment_ row, which predict zeroes at the start of each step. Each head's
    // probabilities are also copied to its own row of alignmentByHead_.
    for (std::size_t h = 0; h < heads; ++h) {
        if (isAlignmentHead_[layerIndex * heads + h]) {
            kernels::axpy(1.0f, crossScores_.data() + h * positions, alignment_.data(), positions);
            std::copy_n(crossScores_.data() + h * positions, positions,
                alignmentByHead_.data() + alignmentRow_[layerIndex * heads + h] * positions);
        }
    }
}

// The same attention over the bfloat16 panels. The query is rounded before the key product and the
// probabilities are rounded before the value product, while crossScores_ keeps the float32
// probabilities for the alignment outputs.
void TextDecoderStage::crossAttentionBfloat16(std::size_t layerIndex)
{
    const auto& layer = layers_[layerIndex];
    const auto d = static_cast<std::size_t>(parameters_.dModel);
    const auto heads = static_cast<std::size_t>(parameters_.heads);
    const auto headDim = d / heads;
    const auto positions = static_cast<std::size_t>(parameters_.encoderPositions);
    const auto panelRows = PackedMatrix::kPanelRows;
    const auto headPairs = (headDim + 1) / 2;
    const auto positionPairs = (positions + 1) / 2;
    const auto keyPanelCount = (positions + panelRows - 1) / panelRows;
    const auto valuePanelCount = (headDim + panelRows - 1) / panelRows;
    const auto keyPanelSize = keyPanelCount * headPairs * 2 * panelRows;
    const auto valuePanelSize = valuePanelCount * positionPairs * 2 * panelRows;
    pool_.parallelFor(heads, 1, [&](std::size_t begin, std::size_t end) {
        for (std::size_t h = begin; h < end; ++h) {
            float* scores = crossScores_.data() + h * positions;
            std::uint16_t* query = queryRounded_.data() + h * 2 * headPairs;
            std::uint16_t* probabilities = crossProbabilities_.data() + h * 2 * positionPairs;
            kernels::convertToBfloat16(query_.data() + h * headDim, query, headDim);
            // A 1 × positions product over headPairs pairs, filling every position's score for
            // this head.
            kernels::gemmBfloat16(1, positions, headPairs, query, 2 * headPairs, layer.crossKeyPanels.data() + h * keyPanelSize, 0,
                keyPanelCount, scores, positions, false);
            kernels::softmaxInPlace(scores, positions);
            kernels::convertToBfloat16(scores, probabilities, positions);
            kernels::gemmBfloat16(1, headDim, positionPairs, probabilities, 2 * positionPairs,
                layer.crossValuePanels.data() + h * valuePanelSize, 0, valuePanelCount, attended_.data() + h * headDim, headDim, false);
        }
    });
    for (std::size_t h = 0; h < heads; ++h) {
        if (isAlignmentHead_[layerIndex * heads + h]) {
            kernels::axpy(1.0f, crossScores_.data() + h * positions, alignment_.data(), positions);
            std::copy_n(crossScores_.data() + h * positions, positions,
                alignmentByHead_.data() + alignmentRow_[layerIndex * heads + h] * positions);
        }
    }
}

// The padding must be converted before findOpenSlots reads it, and both the open slots and the
// cross cache must be ready before the first layer.
void TextDecoderStage::predict(std::span<const MultiArray> inputs, std::span<MultiArray> outputs)
{
    const auto d = static_cast<std::size_t>(parameters_.dModel);
    const auto slots = static_cast<std::size_t>(parameters_.kvCacheLength);
    const auto ffn = static_cast<std::size_t>(parameters_.ffnDim);
    const auto vocab = static_cast<std::size_t>(parameters_.vocabSize);

    // Only the first element of each is read: one token per step.
    const std::int32_t token = inputs[inputIds].int32Values()[0];
    const std::int32_t position = inputs[cacheLength].int32Values()[0];
    // These checks keep the embedding row and the position row below within range. With a
    // vocabulary of 51865, tokens 0 to 51864 pass.
    if (token < 0 || static_cast<std::size_t>(token) >= vocab) {
        rejected("input_ids holds token " + std::to_string(token) + ", outside the vocabulary of " + std::to_string(vocab));
    }
    if (position < 0 || position >= parameters_.maxTargetPositions) {
        rejected("cache_length is " + std::to_string(position) + ", outside 0 to " + std::to_string(parameters_.maxTargetPositions - 1));
    }
    convertHalfToFloat(inputs[decoderKeyPaddingMask].float16Bits().data(), padding_.data(), slots);
    findOpenSlots(inputs[kvCacheUpdateMask].int32Values());
    updateCrossAttentionCache(inputs[encoderOutputEmbeds]);

    // The token's row of the logits matrix is its embedding; the position's row is added to it.
    logitsWeight_.row(static_cast<std::size_t>(token), x_.data());
    const float* positionRow = positionEmbedding_.data() + static_cast<std::size_t>(position) * d;
    for (std::size_t c = 0; c < d; ++c) {
        x_[c] += positionRow[c];
    }
    // alignment_ sums across all layers and must start each step at zero. The per-head rows are
    // overwritten, not summed.
    std::fill(alignment_.begin(), alignment_.end(), 0.0f);
    // Layer l's d new key or value channels go at offset l × d of these outputs.
    auto keyUpdates = outputs[keyCacheUpdates].float16Bits();
    auto valueUpdates = outputs[valueCacheUpdates].float16Bits();

    for (std::size_t l = 0; l < layers_.size(); ++l) {
        const auto& layer = layers_[l];
        // Each block normalises x_ into normed_. Its last product passes 1.0f and adds onto x_,
        // which forms the residual; the products that pass 0.0f overwrite their output.
        kernels::layerNormRow(d, x_.data(), layer.selfNormWeight.data(), layer.selfNormBias.data(), normed_.data());
        kernels::linear(pool_, 1, normed_.data(), d, layer.selfQkvWeight, layer.selfQkvBias.data(), 0.0f, qkv_.data(), 3 * d);
        // The new key and value leave in half precision before self-attention runs, which reads
        // the float copies still in qkv_.
        convertFloatToHalf(qkv_.data() + d, keyUpdates.data() + l * d, d);
        convertFloatToHalf(qkv_.data() + 2 * d, valueUpdates.data() + l * d, d);
        selfAttention(l, inputs[keyCache], inputs[valueCache]);
        kernels::linear(pool_, 1, attended_.data(), d, layer.selfOutWeight, layer.selfOutBias.data(), 1.0f, x_.data(), d);

        kernels::layerNormRow(d, x_.data(), layer.crossNormWeight.data(), layer.crossNormBias.data(), normed_.data());
        kernels::linear(pool_, 1, normed_.data(), d, layer.crossQueryWeight, layer.crossQueryBias.data(), 0.0f, query_.data(), d);
        if (bfloat16Cross_) {
            crossAttentionBfloat16(l);
        } else {
            crossAttention(l);
        }
        kernels::linear(pool_, 1, attended_.data(), d, layer.crossOutWeight, layer.crossOutBias.data(), 1.0f, x_.data(), d);

        kernels::layerNormRow(d, x_.data(), layer.mlpNormWeight.data(), layer.mlpNormBias.data(), normed_.data());
        kernels::linear(pool_, 1, normed_.data(), d, layer.fc1Weight, layer.fc1Bias.data(), 0.0f, hidden_.data(), ffn,
            kernels::Activation::gelu);
        kernels::linear(pool_, 1, hidden_.data(), ffn, layer.fc2Weight, layer.fc2Bias.data(), 1.0f, x_.data(), d);
    }
    kernels::layerNormRow(d, x_.data(), finalNormWeight_.data(), finalNormBias_.data(), normed_.data());
    // The embedding matrix again, with no bias, gives one logit per vocabulary entry.
    kernels::linear(pool_, 1, normed_.data(), d, logitsWeight_, nullptr, 0.0f, logits_.data(), vocab);
    convertFloatToHalf(logits_.data(), outputs[logits].float16Bits().data(), vocab);

    // The mean over the alignment heads: alignment_ holds their sum, so with 6 heads each weight
    // is multiplied by 1/6.
    if (outputs.size() > alignmentHeadsWeights) {
        const float share = 1.0f / static_cast<float>(parameters_.alignmentHeads.size());
        for (auto& weight : alignment_) {
            weight *= share;
        }
        convertFloatToHalf(alignment_.data(), outputs[alignmentHeadsWeights].float16Bits().data(), alignment_.size());
    }
    // One row per alignment head, in the order alignmentHeads lists them.
    if (outputs.size() > alignmentWeightsByHead) {
        convertFloatToHalf(alignmentByHead_.data(), outputs[alignmentWeightsByHead].float16Bits().data(), alignmentByHead_.size());
    }
}

} // namespace auralis::runtime
