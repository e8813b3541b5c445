#pragma once

#include "Auralis/Runtime/PackedMatrix.h"
#include "Auralis/Runtime/Stage.h"
#include "Auralis/Runtime/StageManifest.h"

#include <utility>
#include <vector>

namespace auralis::runtime {

class PackedWeights;
class SafeTensorsFile;
class ThreadPool;

// One step of the Whisper text decoder with an explicit self-attention cache.
//
// The token in "input_ids" at position "cache_length" attends over the cache slots that
// "decoder_key_padding_mask" opens (0 open, -10000 closed) and over itself: its own key and
// value take the place of the slot "kv_cache_update_mask" marks (that slot counts as open), or
// join as one more slot when no slot is marked. Cache channel l * dModel + c holds channel c of
// layer l. The step returns the logits, its own keys and values for the caller to store, and,
// when the model has alignment heads, their cross-attention weights averaged over the heads.
//
// Cross-attention keys and values depend only on the encoder output, so they are computed
// when the encoder output differs from the one last seen (compared byte for byte) and reused
// otherwise; outputs are always those of the stateless computation. A step allocates nothing.
//
// The step is bound by reading weights: every matrix is a PackedMatrix streamed once per step
// in `precision` (float32, bfloat16, or int8 for the step's matrices with bfloat16 cross
// keys and values), self-attention reads and converts only the open cache slots, and the
// logits are one pass over the tied embedding, which the token lookup reads too.
class TextDecoderStage final : public Stage {
public:
    // Matrices come from `packed` where it holds them in their precision, and are converted
    // from `weights` otherwise.
    TextDecoderStage(const TextDecoderParameters& parameters, const SafeTensorsFile& weights, ThreadPool& pool,
        MatrixPrecision precision = MatrixPrecision::float32, const PackedWeights* packed = nullptr);

    MatrixPrecision precision() const noexcept { return precision_; }
    // Each matrix with the name the packed weights file stores it under.
    void forEachMatrix(const PackedMatrixVisitor& visit) const override;

    void predict(std::span<const MultiArray> inputs, std::span<MultiArray> outputs) override;
    std::size_t weightBytes() const noexcept override;

private:
    struct Layer {
        PackedMatrix selfQkvWeight;
        std::vector<float> selfQkvBias;
        PackedMatrix selfOutWeight;
        std::vector<float> selfOutBias;
        std::vector<float> selfNormWeight;
        std::vector<float> selfNormBias;
        PackedMatrix crossQueryWeight;
        std::vector<float> crossQueryBias;
        PackedMatrix crossKeyWeight;
        PackedMatrix crossValueWeight;
        std::vector<float> crossValueBias;
        PackedMatrix crossOutWeight;
        std::vector<float> crossOutBias;
        std::vector<float> crossNormWeight;
        std::vector<float> crossNormBias;
        PackedMatrix fc1Weight;
        std::vector<float> fc1Bias;
        PackedMatrix fc2Weight;
        std::vector<float> fc2Bias;
        std::vector<float> mlpNormWeight;
        std::vector<float> mlpNormBias;
        // Cross-attention keys and values for the last encoder output: float32
        // [heads, positions, headDim], or per head bfloat16 panel matrices of the keys
        // [positions x headDim] and of the values transposed [headDim x positions].
        std::vector<float> crossKeys;
        std::vector<float> crossValues;
        AlignedArray<std::uint16_t> crossKeyPanels;
        AlignedArray<std::uint16_t> crossValuePanels;
    };

    void updateCrossAttentionCache(const MultiArray& encoderOutput);
    void selfAttention(std::size_t layer, const MultiArray& keyCache, const MultiArray& valueCache);
    void crossAttention(std::size_t layer);
    void crossAttentionBfloat16(std::size_t layer);
    void findOpenSlots(std::span<const std::int32_t> updateMask);

    TextDecoderParameters parameters_;
    ThreadPool& pool_;
    MatrixPrecision precision_;
    bool bfloat16Cross_ = false;
    // The tied token embedding: the logits' matrix and the token lookup.
    PackedMatrix logitsWeight_;
    std::vector<float> positionEmbedding_;
    std::vector<Layer> layers_;
    std::vector<float> finalNormWeight_;
    std::vector<float> finalNormBias_;
    std::vector<bool> isAlignmentHead_;
    // Row of each alignment head ([layer * heads + head]) in alignmentByHead_.
    std::vector<std::size_t> alignmentRow_;

    std::vector<std::byte> lastEncoderOutput_;
    bool crossCacheValid_ = false;

    // Scratch, allocated once; the first two hold a block of encoder positions.
    std::vector<float> encoderTimeMajor_;
    std::vector<float> projection_;
    std::vector<float> x_;
    std::vector<float> normed_;
    std::vector<float> qkv_;
    std::vector<float> attended_;
    std::vector<float> query_;
    std::vector<float> hidden_;
    std::vector<float> logits_;
    std::vector<float> selfScores_;
    std::vector<float> selfRows_;
    std::vector<float> crossScores_;
    std::vector<float> alignment_;
    std::vector<float> alignmentByHead_;
    std::vector<std::size_t> updateSlots_;
    std::vector<float> padding_;
    // The open cache slots of this step as runs [begin, end), the positions of the update
    // slots among them, and their padding, in run order.
    std::vector<std::pair<std::size_t, std::size_t>> openRuns_;
    std::vector<std::size_t> updatePositions_;
    std::vector<float> openPadding_;
    std::size_t openSlots_ = 0;
    // bfloat16 cross-attention: per-head queries and probabilities.
    AlignedArray<std::uint16_t> queryRounded_;
    AlignedArray<std::uint16_t> crossProbabilities_;
};

} // namespace auralis::runtime
