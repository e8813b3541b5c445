#pragma once

#include <cstddef>
#include <random>
#include <vector>

namespace auralis::testing {

// `count` values drawn uniformly from [-spread, spread], the same for the same seed.
inline std::vector<float> randomValues(std::size_t count, unsigned seed, float spread = 1.0f)
{
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> value(-spread, spread);
    std::vector<float> values(count);
    for (auto& v : values) {
        v = value(random);
    }
    return values;
}

} // namespace auralis::testing
