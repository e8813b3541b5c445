#pragma once

#include "Auralis/Runtime/SafeTensors.h"

#include <cmath>
#include <functional>
#include <cstdint>
#include <string>
#include <vector>

namespace auralis::runtime::detail {

// Reads a float tensor of the stage's weights file, checked against its expected shape.
inline std::vector<float> weight(const SafeTensorsFile& file, const std::string& name, std::vector<std::int64_t> shape)
{
    return file.floatTensor(name, shape);
}

// A portable weight a packed matrix stands for: checked for presence and shape even when the
// packed file provides the matrix, so a folder loads on one path only if it loads on all.
// Returns the reader that converts it, for when the packed file does not.
inline std::function<std::vector<float>()> portable(const SafeTensorsFile& file, std::string name, std::vector<std::int64_t> shape)
{
    file.requireFloatTensor(name, shape);
    return [&file, name = std::move(name), shape = std::move(shape)] { return file.floatTensor(name, shape); };
}

// The query, key and value projections of one attention block stacked into one [3d, d]
// matrix and [3d] bias, with the 1/sqrt(headDim) score scale folded into the query rows.
// Whisper's key projection has no bias.
inline void requireAttentionWeights(const SafeTensorsFile& file, const std::string& prefix, int d)
{
    const std::vector<std::int64_t> square { d, d };
    for (const char* projection : { "q_proj.weight", "k_proj.weight", "v_proj.weight" }) {
        file.requireFloatTensor(prefix + projection, square);
    }
}

inline std::vector<float> stackedAttentionWeight(const SafeTensorsFile& file, const std::string& prefix, int d, int heads)
{
    const auto dd = static_cast<std::size_t>(d);
    const float scale = 1.0f / std::sqrt(static_cast<float>(d / heads));
    std::vector<float> weight(3 * dd * dd, 0.0f);
    const std::vector<std::int64_t> square { d, d };
    file.readFloatTensor(prefix + "q_proj.weight", square, weight.data());
    file.readFloatTensor(prefix + "k_proj.weight", square, weight.data() + dd * dd);
    file.readFloatTensor(prefix + "v_proj.weight", square, weight.data() + 2 * dd * dd);
    for (std::size_t i = 0; i < dd * dd; ++i) {
        weight[i] *= scale;
    }
    return weight;
}

inline std::vector<float> stackedAttentionBias(const SafeTensorsFile& file, const std::string& prefix, int d, int heads)
{
    const auto dd = static_cast<std::size_t>(d);
    const float scale = 1.0f / std::sqrt(static_cast<float>(d / heads));
    std::vector<float> bias(3 * dd, 0.0f);
    const std::vector<std::int64_t> vector { d };
    file.readFloatTensor(prefix + "q_proj.bias", vector, bias.data());
    file.readFloatTensor(prefix + "v_proj.bias", vector, bias.data() + 2 * dd);
    for (std::size_t i = 0; i < dd; ++i) {
        bias[i] *= scale;
    }
    return bias;
}

} // namespace auralis::runtime::detail
