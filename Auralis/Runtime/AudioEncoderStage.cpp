#include "Auralis/Runtime/AudioEncoderStage.h"

#include "Auralis/Runtime/Kernels.h"
#include "Auralis/Runtime/PackedWeights.h"
#include "Auralis/Runtime/SafeTensors.h"
#include "Auralis/Runtime/Stage.h"
#include "Auralis/Runtime/ThreadPool.h"
#include "Auralis/Runtime/WhisperWeights.h"

#include <cblas.h>

#include <algorithm>
#include <cmath>

namespace auralis::runtime {

namespace {

// Query rows per attention task: small enough to spread over many threads, large enough that
// each product is efficient.
constexpr std::size_t kAttentionRowBlock = 192;
// Query rows per bfloat16 attention task: 48 rows of 1500 float scores (288 KB) and their
// bfloat16 probabilities stay in L2 between the two products.
constexpr std::size_t kBfloat16RowBlock = 48;
// Rows of the projections and of the MLP computed at a time in bfloat16: a multiple of the
// products' 96-row chunks (so blocking changes no result) and of the 64-row key panels.
constexpr std::size_t kLinearRowBlock = 384;

// PyTorch's Conv1d weight [out, in, kernel] reordered to [out, kernel, in], so that one output
// row is a dot product with three consecutive time-major input rows.
std::vector<float> kernelMajor(const std::vector<float>& weight, int out, int in)
{
    std::vector<float> reordered(weight.size());
    for (int o = 0; o < out; ++o) {
        for (int i = 0; i < in; ++i) {
            for (int k = 0; k < 3; ++k) {
                reordered[(static_cast<std::size_t>(o) * 3 + k) * in + i] = weight[(static_cast<std::size_t>(o) * in + i) * 3 + k];
            }
        }
    }
    return reordered;
}

} // namespace

AudioEncoderStage::AudioEncoderStage(const AudioEncoderParameters& p, const SafeTensorsFile& file, ThreadPool& pool,
    MatrixPrecision precision, const PackedWeights* packed)
    : parameters_(p)
    , pool_(pool)
    , precision_(precision == MatrixPrecision::int8 ? MatrixPrecision::bfloat16 : precision)
{
    using detail::weight;
    const int d = p.dModel;
    const auto dd = static_cast<std::size_t>(d);
    const auto mels = static_cast<std::size_t>(p.nMels);
    const auto ffnDim = static_cast<std::size_t>(p.ffnDim);
    const MatrixSource source(packed);
    const auto matrix = [&](const std::string& name, std::size_t rows, std::size_t columns, const std::function<std::vector<float>()>& convert) {
        return source(name, precision_, rows, columns, convert);
    };
    const auto tensor = [&](const std::string& name, std::vector<std::int64_t> shape) { return detail::portable(file, name, shape); };
    const auto conv1 = tensor("conv1.weight", { d, p.nMels, 3 });
    conv1Weight_ = matrix("conv1", dd, 3 * mels, [&] { return kernelMajor(conv1(), d, p.nMels); });
    conv1Bias_ = weight(file, "conv1.bias", { d });
    const auto conv2 = tensor("conv2.weight", { d, d, 3 });
    conv2Weight_ = matrix("conv2", dd, 3 * dd, [&] { return kernelMajor(conv2(), d, d); });
    conv2Bias_ = weight(file, "conv2.bias", { d });
    positions_ = weight(file, "embed_positions.weight", { p.positions, d });
    for (int i = 0; i < p.layers; ++i) {
        const std::string prefix = "layers." + std::to_string(i) + ".";
        Layer layer;
        detail::requireAttentionWeights(file, prefix + "self_attn.", d);
        layer.qkvWeight = matrix(prefix + "qkv", 3 * dd, dd, [&] { return detail::stackedAttentionWeight(file, prefix + "self_attn.", d, p.heads); });
        layer.qkvBias = detail::stackedAttentionBias(file, prefix + "self_attn.", d, p.heads);
        layer.outWeight = matrix(prefix + "out", dd, dd, tensor(prefix + "self_attn.out_proj.weight", { d, d }));
        layer.outBias = weight(file, prefix + "self_attn.out_proj.bias", { d });
        layer.attnNormWeight = weight(file, prefix + "self_attn_layer_norm.weight", { d });
        layer.attnNormBias = weight(file, prefix + "self_attn_layer_norm.bias", { d });
        layer.fc1Weight = matrix(prefix + "fc1", ffnDim, dd, tensor(prefix + "fc1.weight", { p.ffnDim, d }));
        layer.fc1Bias = weight(file, prefix + "fc1.bias", { p.ffnDim });
        layer.fc2Weight = matrix(prefix + "fc2", dd, ffnDim, tensor(prefix + "fc2.weight", { d, p.ffnDim }));
        layer.fc2Bias = weight(file, prefix + "fc2.bias", { d });
        layer.mlpNormWeight = weight(file, prefix + "final_layer_norm.weight", { d });
        layer.mlpNormBias = weight(file, prefix + "final_layer_norm.bias", { d });
        layers_.push_back(std::move(layer));
    }
    finalNormWeight_ = weight(file, "layer_norm.weight", { d });
    finalNormBias_ = weight(file, "layer_norm.bias", { d });

    const auto positions = static_cast<std::size_t>(p.positions);
    const auto frames = 2 * positions;
    const bool bfloat16 = precision_ == MatrixPrecision::bfloat16;
    x_.resize(positions * dd);
    // Offsets in floats, each region starting on a cache line.
    const auto floatsFor = [](std::size_t count, std::size_t bytes) { return (count * bytes + 63) / 64 * 16; };
    std::size_t offset = floatsFor(positions * dd, sizeof(float));
    std::size_t queries = 0, keys = 0, values = 0;
    if (bfloat16) {
        queries = offset;
        offset += floatsFor(positions * 2 * ((dd + 1) / 2), sizeof(std::uint16_t));
        keys = offset;
        offset += floatsFor(p.heads * keyPanelSize(), sizeof(std::uint16_t));
        values = offset;
        offset += floatsFor(p.heads * valuePanelSize(), sizeof(std::uint16_t));
    } else {
        const auto threads = static_cast<std::size_t>(pool.threadCount());
        scores_.resize(threads * kAttentionRowBlock * positions);
    }
    const std::size_t rows = offset;
    offset += (bfloat16 ? std::min(positions, kLinearRowBlock) : positions) * std::max(3 * dd, ffnDim);
    const std::size_t mel = std::max(offset, floatsFor((frames + 2) * dd, sizeof(float)));
    scratch_ = AlignedArray<float>(mel + (frames + 2) * mels);
    float* base = scratch_.data();
    conv1Padded_ = base;
    melPadded_ = base + mel;
    normed_ = base;
    rows_ = base + rows;
    if (bfloat16) {
        queries_ = reinterpret_cast<std::uint16_t*>(base + queries);
        keyPanels_ = reinterpret_cast<std::uint16_t*>(base + keys);
        valuePanels_ = reinterpret_cast<std::uint16_t*>(base + values);
    }
}

std::size_t AudioEncoderStage::keyPanelSize() const noexcept
{
    const auto panelRows = PackedMatrix::kPanelRows;
    const auto headDim = static_cast<std::size_t>(parameters_.dModel / parameters_.heads);
    return (static_cast<std::size_t>(parameters_.positions) + panelRows - 1) / panelRows * ((headDim + 1) / 2) * 2 * panelRows;
}

std::size_t AudioEncoderStage::valuePanelSize() const noexcept
{
    const auto panelRows = PackedMatrix::kPanelRows;
    const auto headDim = static_cast<std::size_t>(parameters_.dModel / parameters_.heads);
    return (headDim + panelRows - 1) / panelRows * ((static_cast<std::size_t>(parameters_.positions) + 1) / 2) * 2 * panelRows;
}

void AudioEncoderStage::forEachMatrix(const PackedMatrixVisitor& visit) const
{
    visit("conv1", conv1Weight_);
    visit("conv2", conv2Weight_);
    for (std::size_t i = 0; i < layers_.size(); ++i) {
        const std::string prefix = "layers." + std::to_string(i) + ".";
        visit(prefix + "qkv", layers_[i].qkvWeight);
        visit(prefix + "out", layers_[i].outWeight);
        visit(prefix + "fc1", layers_[i].fc1Weight);
        visit(prefix + "fc2", layers_[i].fc2Weight);
    }
}

std::size_t AudioEncoderStage::weightBytes() const noexcept
{
    const auto floats = [](const std::vector<float>& v) { return v.size() * sizeof(float); };
    std::size_t total = conv1Weight_.bytes() + floats(conv1Bias_) + conv2Weight_.bytes() + floats(conv2Bias_) + floats(positions_)
        + floats(finalNormWeight_) + floats(finalNormBias_);
    for (const auto& layer : layers_) {
        total += layer.qkvWeight.bytes() + floats(layer.qkvBias) + layer.outWeight.bytes() + floats(layer.outBias)
            + floats(layer.attnNormWeight) + floats(layer.attnNormBias) + layer.fc1Weight.bytes() + floats(layer.fc1Bias)
            + layer.fc2Weight.bytes() + floats(layer.fc2Bias) + floats(layer.mlpNormWeight) + floats(layer.mlpNormBias);
    }
    return total;
}

void AudioEncoderStage::attentionBfloat16()
{
    const auto positions = static_cast<std::size_t>(parameters_.positions);
    const auto d = static_cast<std::size_t>(parameters_.dModel);
    const auto heads = static_cast<std::size_t>(parameters_.heads);
    const auto headDim = d / heads;
    const auto panelRows = PackedMatrix::kPanelRows;
    const auto headPairs = (headDim + 1) / 2;
    const auto positionPairs = (positions + 1) / 2;
    const auto keyPanelCount = (positions + panelRows - 1) / panelRows;
    const auto valuePanelCount = (headDim + panelRows - 1) / panelRows;
    const auto keyPanels = keyPanelSize();
    const auto valuePanels = valuePanelSize();
    const auto stride = 2 * ((d + 1) / 2);

    const auto blocks = (positions + kBfloat16RowBlock - 1) / kBfloat16RowBlock;
    const auto probabilityStride = 2 * positionPairs;
    // Tasks are claimed one at a time (a thread slowed by other work takes fewer); each thread
    // keeps its scores and probabilities in its own scratch, allocated on first use.
    pool_.run(heads * blocks, [&](std::size_t task) {
        thread_local std::vector<float> scoreScratch;
        thread_local std::vector<std::uint16_t> probabilityScratch;
        thread_local std::vector<float> sumScratch;
        if (scoreScratch.size() < kBfloat16RowBlock * positions) {
            scoreScratch.resize(kBfloat16RowBlock * positions);
        }
        if (probabilityScratch.size() < kBfloat16RowBlock * probabilityStride) {
            probabilityScratch.resize(kBfloat16RowBlock * probabilityStride);
        }
        sumScratch.resize(kBfloat16RowBlock);
        float* scores = scoreScratch.data();
        std::uint16_t* probabilities = probabilityScratch.data();
        float* sums = sumScratch.data();
        const std::size_t head = task / blocks;
        const std::size_t row = (task % blocks) * kBfloat16RowBlock;
        const std::size_t rows = std::min(kBfloat16RowBlock, positions - row);
        kernels::gemmBfloat16(rows, positions, headPairs, queries_ + row * stride + head * headDim, stride,
            keyPanels_ + head * keyPanels, 0, keyPanelCount, scores, positions, false);
        for (std::size_t r = 0; r < rows; ++r) {
            float* line = scores + r * positions;
            sums[r] = kernels::expShiftedInPlace(line, positions);
            std::uint16_t* target = probabilities + r * probabilityStride;
            kernels::convertToBfloat16(line, target, positions);
            if (probabilityStride != positions) {
                target[positions] = 0;
            }
        }
        float* out = normed_ + row * d + head * headDim;
        kernels::gemmBfloat16(rows, headDim, positionPairs, probabilities, probabilityStride,
            valuePanels_ + head * valuePanels, 0, valuePanelCount, out, d, false);
        for (std::size_t r = 0; r < rows; ++r) {
            const float inverse = 1.0f / sums[r];
            for (std::size_t c = 0; c < headDim; ++c) {
                out[r * d + c] *= inverse;
            }
        }
    });
}

void AudioEncoderStage::storeProjections(std::size_t first, std::size_t count)
{
    const auto d = static_cast<std::size_t>(parameters_.dModel);
    const auto heads = static_cast<std::size_t>(parameters_.heads);
    const auto headDim = d / heads;
    const auto positionPairs = (static_cast<std::size_t>(parameters_.positions) + 1) / 2;
    const auto panelRows = PackedMatrix::kPanelRows;
    const auto stride = 2 * ((d + 1) / 2);
    pool_.parallelFor(count, 64, [&](std::size_t begin, std::size_t end) {
        for (std::size_t r = begin; r < end; ++r) {
            kernels::convertToBfloat16(rows_ + r * 3 * d, queries_ + (first + r) * stride, d);
        }
    });
    // Keys as a [positions x headDim] matrix, values transposed to [headDim x positions]: the
    // block starts on a panel of keys and on a pair of values.
    pool_.parallelFor(heads, 1, [&](std::size_t begin, std::size_t end) {
        for (std::size_t h = begin; h < end; ++h) {
            const std::size_t headPairs = (headDim + 1) / 2;
            kernels::packBfloat16Panels(count, headDim, rows_ + d + h * headDim, 3 * d, 1,
                keyPanels_ + h * keyPanelSize() + first / panelRows * headPairs * 2 * panelRows, headPairs);
            kernels::packBfloat16Panels(headDim, count, rows_ + 2 * d + h * headDim, 1, 3 * d,
                valuePanels_ + h * valuePanelSize() + first / 2 * 2 * panelRows, positionPairs);
        }
    });
}

void AudioEncoderStage::attention()
{
    const auto positions = static_cast<std::size_t>(parameters_.positions);
    const auto d = static_cast<std::size_t>(parameters_.dModel);
    const auto heads = static_cast<std::size_t>(parameters_.heads);
    const auto headDim = d / heads;
    const auto blocks = (positions + kAttentionRowBlock - 1) / kAttentionRowBlock;
    const auto ld = static_cast<int>(3 * d);
    pool_.parallelForParts(heads * blocks, 1, [&](std::size_t part, std::size_t begin, std::size_t end) {
        float* scores = scores_.data() + part * kAttentionRowBlock * positions;
        for (std::size_t task = begin; task < end; ++task) {
            const std::size_t head = task / blocks;
            const std::size_t row = (task % blocks) * kAttentionRowBlock;
            const std::size_t rows = std::min(kAttentionRowBlock, positions - row);
            const float* q = rows_ + row * 3 * d + head * headDim;
            const float* k = rows_ + d + head * headDim;
            const float* v = rows_ + 2 * d + head * headDim;
            cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<int>(rows), static_cast<int>(positions),
                static_cast<int>(headDim), 1.0f, q, ld, k, ld, 0.0f, scores, static_cast<int>(positions));
            for (std::size_t r = 0; r < rows; ++r) {
                kernels::softmaxInPlace(scores + r * positions, positions);
            }
            cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, static_cast<int>(rows), static_cast<int>(headDim),
                static_cast<int>(positions), 1.0f, scores, static_cast<int>(positions), v, ld, 0.0f,
                normed_ + row * d + head * headDim, static_cast<int>(d));
        }
    });
}

void AudioEncoderStage::predict(std::span<const MultiArray> inputs, std::span<MultiArray> outputs)
{
    const auto mel = inputs[0].float32Values();
    auto output = outputs[0].float32Values();
    const auto positions = static_cast<std::size_t>(parameters_.positions);
    const auto frames = 2 * positions;
    const auto d = static_cast<std::size_t>(parameters_.dModel);
    const auto nMels = static_cast<std::size_t>(parameters_.nMels);
    const auto ffn = static_cast<std::size_t>(parameters_.ffnDim);
    using kernels::Activation;

    // Time-major mel with one zero frame on each side (the convolutions' padding), and room
    // for the first convolution's output with a zero row on each side.
    float* melPadded = melPadded_;
    float* conv1Padded = conv1Padded_;
    std::fill_n(melPadded, nMels, 0.0f);
    std::fill_n(melPadded + (frames + 1) * nMels, nMels, 0.0f);
    std::fill_n(conv1Padded, d, 0.0f);
    std::fill_n(conv1Padded + (frames + 1) * d, d, 0.0f);
    pool_.parallelFor(frames, 64, [&](std::size_t begin, std::size_t end) {
        for (std::size_t t = begin; t < end; ++t) {
            for (std::size_t m = 0; m < nMels; ++m) {
                melPadded[(t + 1) * nMels + m] = mel[m * frames + t];
            }
        }
    });
    // Each convolution is three products, one per kernel tap k, accumulated: output row t
    // reads padded input row stride * t + k, and the tap's weights are columns
    // [k * in, (k + 1) * in) of the kernel-major weight matrix.
    // In bfloat16 the three taps are one product: output row t reads 3 * in consecutive
    // values of the padded input from row stride * t on, which matches the kernel-major weights.
    const auto convolution = [&](std::size_t rows, std::size_t in, std::size_t stride, const float* input,
                                 const PackedMatrix& weight, const std::vector<float>& bias, float* output) {
        if (weight.precision() != MatrixPrecision::float32) {
            kernels::linear(pool_, rows, input, stride * in, weight, bias.data(), 0.0f, output, d, Activation::gelu);
            return;
        }
        for (std::size_t k = 0; k < 3; ++k) {
            const bool last = k == 2;
            kernels::linear(pool_, rows, d, in, input + k * in, stride * in, weight.float32Data() + k * in, 3 * in,
                last ? bias.data() : nullptr, k == 0 ? 0.0f : 1.0f, output, d, last ? Activation::gelu : Activation::none);
        }
    };
    convolution(frames, nMels, 1, melPadded, conv1Weight_, conv1Bias_, conv1Padded + d);
    convolution(positions, d, 2, conv1Padded, conv2Weight_, conv2Bias_, x_.data());
    pool_.parallelFor(positions * d, 4096, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            x_[i] += positions_[i];
        }
    });

    // In bfloat16 the projections and the MLP run on blocks of rows (each row's result does
    // not depend on the others), so only a block of their float outputs is ever held; the
    // float32 path keeps every row for its attention products.
    const bool bfloat16 = precision_ == MatrixPrecision::bfloat16;
    const std::size_t block = bfloat16 ? kLinearRowBlock : positions;
    float* rows = rows_;
    for (const auto& layer : layers_) {
        // A window through the encoder of a large model takes the better part of a second: an
        // abandoned transcription ends at the next of these points rather than after it.
        throwIfStopRequested();
        kernels::layerNorm(pool_, positions, d, x_.data(), d, layer.attnNormWeight.data(), layer.attnNormBias.data(), normed_, d);
        for (std::size_t first = 0; first < positions; first += block) {
            const std::size_t count = std::min(block, positions - first);
            kernels::linear(pool_, count, normed_ + first * d, d, layer.qkvWeight, layer.qkvBias.data(), 0.0f, rows, 3 * d);
            if (bfloat16) {
                storeProjections(first, count);
            }
        }
        throwIfStopRequested();
        // Both write their output over the LayerNorm output, which the projections have read.
        if (bfloat16) {
            attentionBfloat16();
        } else {
            attention();
        }
        throwIfStopRequested();
        kernels::linear(pool_, positions, normed_, d, layer.outWeight, layer.outBias.data(), 1.0f, x_.data(), d);
        kernels::layerNorm(pool_, positions, d, x_.data(), d, layer.mlpNormWeight.data(), layer.mlpNormBias.data(), normed_, d);
        for (std::size_t first = 0; first < positions; first += block) {
            throwIfStopRequested();
            const std::size_t count = std::min(block, positions - first);
            kernels::linear(pool_, count, normed_ + first * d, d, layer.fc1Weight, layer.fc1Bias.data(), 0.0f, rows, ffn,
                Activation::gelu);
            kernels::linear(pool_, count, rows, ffn, layer.fc2Weight, layer.fc2Bias.data(), 1.0f, x_.data() + first * d, d);
        }
    }
    kernels::layerNorm(pool_, positions, d, x_.data(), d, finalNormWeight_.data(), finalNormBias_.data(), normed_, d);

    // [positions, d] -> [d, positions]
    pool_.parallelFor(d, 8, [&](std::size_t begin, std::size_t end) {
        for (std::size_t c = begin; c < end; ++c) {
            for (std::size_t t = 0; t < positions; ++t) {
                output[c * positions + t] = normed_[t * d + c];
            }
        }
    });
}

} // namespace auralis::runtime
