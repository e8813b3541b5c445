#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace auralis::runtime {

// Where a model may run. Every choice runs on the CPU on this platform, and the choice picks
// the arithmetic: cpuOnly is the float32 reference path; cpuAndGPU, all and
// cpuAndNeuralEngine are the fastest path the processor has (bfloat16 matrix products with
// AVX512_BF16, and 8-bit decoder weights with AVX512_VNNI where the model asks for them).
// See ModelConfiguration.
enum class ComputeUnits {
    cpuOnly,
    cpuAndGPU,
    all,
    cpuAndNeuralEngine,
};

inline constexpr std::array kAllComputeUnits {
    ComputeUnits::cpuOnly,
    ComputeUnits::cpuAndGPU,
    ComputeUnits::all,
    ComputeUnits::cpuAndNeuralEngine,
};

const char* toString(ComputeUnits units);
std::optional<ComputeUnits> computeUnitsFromString(std::string_view text);

} // namespace auralis::runtime
