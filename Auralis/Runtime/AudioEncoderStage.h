#pragma once

#include "Auralis/Runtime/PackedMatrix.h"
#include "Auralis/Runtime/Stage.h"
#include "Auralis/Runtime/StageManifest.h"

#include <vector>

namespace auralis::runtime {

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
    AudioEncoderStage(const AudioEncoderParameters& parameters, const SafeTensorsFile& weights, ThreadPool& pool,
        MatrixPrecision precision = MatrixPrecision::float32);

    MatrixPrecision precision() const noexcept { return precision_; }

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

    // Scratch, allocated once and shared between the steps that never need it at once:
    //  - x_: the residual stream [positions, dModel];
    //  - normed_: LayerNorm output, the padded mel during the first convolution, and the
    //    attention output (the projections have read the LayerNorm output by then);
    //  - wide_: the padded output of the first convolution, then rows of the query, key and
    //    value projections (float32: all of them) and blocks of MLP hidden rows.
    std::vector<float> x_;
    std::vector<float> normed_;
    AlignedArray<float> wide_;
    std::vector<float> scores_;
    // bfloat16 attention: the projections rounded, and each head's keys and values packed as
    // panel matrices.
    AlignedArray<std::uint16_t> qkvRounded_;
    AlignedArray<std::uint16_t> keyPanels_;
    AlignedArray<std::uint16_t> valuePanels_;
};

} // namespace auralis::runtime
