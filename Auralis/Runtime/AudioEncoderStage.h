#pragma once

#include "Auralis/Runtime/PackedMatrix.h"
#include "Auralis/Runtime/Stage.h"
#include "Auralis/Runtime/StageManifest.h"

#include <functional>
#include <string>
#include <vector>

namespace auralis::runtime {

class PackedWeights;
class SafeTensorsFile;
class ThreadPool;

// The Whisper audio encoder: two GELU convolutions (the second with stride 2), the
// sinusoidal position table, pre-LayerNorm transformer blocks and the final LayerNorm.
// Activations are kept time-major ([positions, dModel]) so every projection is one row-major
// matrix product; the output is transposed to [1, dModel, 1, positions] at the end.
//
// Every matrix product runs in `precision` (float32 or bfloat16). In bfloat16, attention
// works on blocks of query rows whose scores stay in the core's L2 cache; the softmax writes
// bfloat16 probabilities straight into the second product and divides its output rows by
// the sums.
class AudioEncoderStage final : public Stage {
public:
    // Matrices come from `packed` where it holds them in the stage's precision, and are
    // converted from `weights` otherwise.
    AudioEncoderStage(const AudioEncoderParameters& parameters, const SafeTensorsFile& weights, ThreadPool& pool,
        MatrixPrecision precision = MatrixPrecision::float32, const PackedWeights* packed = nullptr);

    MatrixPrecision precision() const noexcept { return precision_; }
    // Each matrix with the name the packed weights file stores it under.
    void forEachMatrix(const PackedMatrixVisitor& visit) const override;

    void predict(std::span<const MultiArray> inputs, std::span<MultiArray> outputs) override;
    std::size_t weightBytes() const noexcept override;

private:
    struct Layer {
        PackedMatrix qkvWeight;
        std::vector<float> qkvBias;
        PackedMatrix outWeight;
        std::vector<float> outBias;
        std::vector<float> attnNormWeight;
        std::vector<float> attnNormBias;
        PackedMatrix fc1Weight;
        std::vector<float> fc1Bias;
        PackedMatrix fc2Weight;
        std::vector<float> fc2Bias;
        std::vector<float> mlpNormWeight;
        std::vector<float> mlpNormBias;
    };

    void attention();
    void attentionBfloat16();
    // Rounds a block of projected rows for bfloat16 attention: queries, keys and values.
    void storeProjections(std::size_t first, std::size_t count);
    // bfloat16 values of one head's key and value panel matrices.
    std::size_t keyPanelSize() const noexcept;
    std::size_t valuePanelSize() const noexcept;

    AudioEncoderParameters parameters_;
    ThreadPool& pool_;
    MatrixPrecision precision_;
    // Kernel-major convolution weights [out, kernel * in].
    PackedMatrix conv1Weight_;
    std::vector<float> conv1Bias_;
    PackedMatrix conv2Weight_;
    std::vector<float> conv2Bias_;
    std::vector<float> positions_;
    std::vector<Layer> layers_;
    std::vector<float> finalNormWeight_;
    std::vector<float> finalNormBias_;

    // Scratch, allocated once: the residual stream [positions, dModel], and one region laid
    // out twice, since the convolutions and the transformer blocks never need it at once:
    //  - convolutions: the padded output of the first one, then the padded mel at the end;
    //  - blocks: the LayerNorm output (overwritten by the attention output once the
    //    projections have read it), in bfloat16 the rounded queries and each head's keys and
    //    values as panel matrices, then the float rows of a block of projections or of MLP
    //    hidden units (float32: of every row, for its attention products).
    std::vector<float> x_;
    AlignedArray<float> scratch_;
    float* conv1Padded_ = nullptr;
    float* melPadded_ = nullptr;
    float* normed_ = nullptr;
    std::uint16_t* queries_ = nullptr;
    std::uint16_t* keyPanels_ = nullptr;
    std::uint16_t* valuePanels_ = nullptr;
    float* rows_ = nullptr;
    std::vector<float> scores_;
};

} // namespace auralis::runtime
