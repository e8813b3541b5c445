// The packed matrix products against double-precision sums written out here: bfloat16 on
// the rounded inputs (so only the float accumulation may differ), int8 within the bound its
// rounding allows, float32 exactly as the reference path.
#include "Auralis/Runtime/Kernels.h"
#include "Auralis/Runtime/Model.h"
#include "Auralis/Runtime/PackedMatrix.h"
#include "Auralis/Runtime/ThreadPool.h"

#include "tests/Auralis/Support/RandomValues.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace auralis::runtime {
namespace {

using testing::randomValues;

// Reference sums pass every input through this round trip, so they multiply exactly the values the
// bfloat16 kernel sees.
float roundedToBfloat16(float x) { return fromBfloat16(toBfloat16(x)); }

TEST(PackedMatrix, Bfloat16RoundsToNearestEven)
{
    struct Case {
        float value;
        std::uint16_t bits;
    };
    // 1.01171875 is 1 + 3·2^-8, halfway between 0x3F81 and 0x3F82, so ties-to-even gives 0x3F82,
    // the one with the even mantissa.
    const Case cases[] = {
        { 1.0f, 0x3F80 },
        { -2.0f, 0xC000 },
        { 0.0f, 0x0000 },
        // 1 + 2^-8 lies halfway between 1 and 1 + 2^-7: ties go to the even mantissa.
        { 1.00390625f, 0x3F80 },
        { 1.01171875f, 0x3F82 },
        { INFINITY, 0x7F80 },
        // The largest float rounds up to infinity, as IEEE rounding does.
        { 3.4028235e38f, 0x7F80 },
    };
    for (const auto& c : cases) {
        // The streamed value names the failing input in the message.
        EXPECT_EQ(toBfloat16(c.value), c.bits) << c.value;
    }
    // Just above halfway rounds up.
    EXPECT_EQ(toBfloat16(std::nextafter(1.00390625f, 2.0f)), 0x3F81);
    // Only NaN-ness is required of the round trip; no particular NaN bits are checked.
    EXPECT_TRUE(std::isnan(fromBfloat16(toBfloat16(NAN))));
    EXPECT_EQ(fromBfloat16(0x3F80), 1.0f);

    // The bulk conversion (AVX512_BF16 where present) agrees with the scalar one, tails included.
    for (const std::size_t count : { 1u, 15u, 16u, 17u, 31u, 32u, 33u, 100u }) {
        // Seeding with the count gives each length its own values, and failures can be reproduced.
        const auto values = randomValues(count, static_cast<unsigned>(count), 100.0f);
        // One extra element preset to 0xFFFF works as a sentinel: the bulk conversion must leave
        // it alone, which is checked after the comparison loop.
        std::vector<std::uint16_t> bulk(count + 1, 0xFFFF);
        kernels::convertToBfloat16(values.data(), bulk.data(), count);
        for (std::size_t i = 0; i < count; ++i) {
            // ASSERT stops at the first mismatch, so one bad lane doesn't flood the output.
            ASSERT_EQ(bulk[i], toBfloat16(values[i])) << "count " << count << " index " << i;
        }
        EXPECT_EQ(bulk[count], 0xFFFF) << "wrote past the end, count " << count;
    }
}

// The indexing in checkProducts makes a row-major m×k input, w row-major n×k (one row per output
// column), and k the shared inner length.
struct Shape {
    std::size_t m, n, k;
};

// Shapes around the kernel's edges: single rows and columns, partial tiles of rows (6) and
// panels (64), odd k, k past one pass of column pairs (192), many rows split by rows.
constexpr Shape kShapes[] = {
    { 1, 1, 1 },
    { 1, 130, 161 },
    { 5, 64, 80 },
    { 7, 65, 3 },
    { 13, 200, 450 },
    { 70, 129, 96 },
};

// The reference adds bias[j] and beta times the old output to the product, then applies the
// activation to that sum.
struct Epilogue {
    float beta;
    bool bias;
    kernels::Activation activation;
};

// These cover overwriting the output, accumulating into it with a bias, and bias followed by GELU.
constexpr Epilogue kEpilogues[] = {
    { 0.0f, false, kernels::Activation::none },
    { 1.0f, true, kernels::Activation::none },
    { 0.0f, true, kernels::Activation::gelu },
};

// Runs linear() in `precision` for every shape and epilogue and checks each output against
// `expected(row, column)` (the plain product) within `tolerance(row, column)`.
template <typename Expected, typename Tolerance>
void checkProducts(MatrixPrecision precision, Expected expected, Tolerance tolerance)
{
    // A pool of two threads, so any splitting of rows across workers is exercised.
    ThreadPool pool(2);
    for (const auto& shape : kShapes) {
        // Fixed seeds (11 to 14) make every run draw the same matrices.
        const auto a = randomValues(shape.m * shape.k, 11);
        const auto w = randomValues(shape.n * shape.k, 12);
        const auto bias = randomValues(shape.n, 13);
        // The weights are packed once per shape, with leading dimension k, and reused for all
        // three epilogues.
        const PackedMatrix packed(precision, shape.n, shape.k, w.data(), shape.k);
        for (const auto& epilogue : kEpilogues) {
            SCOPED_TRACE(::testing::Message() << "m " << shape.m << " n " << shape.n << " k " << shape.k << " beta "
                                            << epilogue.beta << " bias " << epilogue.bias << " gelu "
                                            << (epilogue.activation == kernels::Activation::gelu));
            // An output row wider than n shows that nothing is written past the row's end.
            const std::size_t ldc = shape.n + 3;
            // The output starts from random values, not zeros. This lets beta 0 prove the old
            // contents are ignored and beta 1 prove they are added, and it keeps the padding
            // columns for the check below.
            const auto initial = randomValues(shape.m * ldc, 14);
            auto c = initial;
            kernels::linear(pool, shape.m, a.data(), shape.k, packed, epilogue.bias ? bias.data() : nullptr, epilogue.beta,
                c.data(), ldc, epilogue.activation);
            for (std::size_t i = 0; i < shape.m; ++i) {
                for (std::size_t j = 0; j < shape.n; ++j) {
                    // With beta 0 and no bias this is just the product. With beta 1 and a bias it
                    // is product + bias[j] + initial[i*ldc+j].
                    double want = expected(a, w, shape, i, j) + (epilogue.bias ? bias[j] : 0.0) + epilogue.beta * initial[i * ldc + j];
                    double slack = tolerance(a, w, shape, i, j);
                    if (epilogue.activation == kernels::Activation::gelu) {
                        // Exact GELU through erf, computed in double on the reference value.
                        want = 0.5 * want * (1.0 + std::erf(want / std::sqrt(2.0)));
                        // GELU's slope rises a little above 1, so the error carried over from
                        // before the activation is widened by 1.2, plus a small term relative to
                        // the output.
                        slack = 1.2 * slack + 1e-6 * (1.0 + std::fabs(want));
                    }
                    ASSERT_NEAR(c[i * ldc + j], want, slack) << "row " << i << " column " << j;
                }
                // Columns n to ldc-1 lie past the row's end and must stay bit-identical to their
                // initial values.
                for (std::size_t j = shape.n; j < ldc; ++j) {
                    ASSERT_EQ(c[i * ldc + j], initial[i * ldc + j]) << "row " << i << " padding " << j;
                }
            }
        }
    }
}

// The sum of |a·w| terms bounds the rounding error of a float dot product even when the terms
// cancel. The tolerances scale with it, so long or large rows get proportionally more slack.
double magnitude(const std::vector<float>& a, const std::vector<float>& w, const Shape& s, std::size_t i, std::size_t j)
{
    double sum = 0;
    for (std::size_t p = 0; p < s.k; ++p) {
        sum += std::fabs(static_cast<double>(a[i * s.k + p]) * w[j * s.k + p]);
    }
    return sum;
}

TEST(PackedMatrix, Float32ProductsAreThePlainProducts)
{
    // The float32 reference is the plain dot product in double, allowed an error of 1e-5 relative
    // to the magnitude plus 1e-5 absolute.
    checkProducts(
        MatrixPrecision::float32,
        [](const auto& a, const auto& w, const Shape& s, std::size_t i, std::size_t j) {
            double sum = 0;
            for (std::size_t p = 0; p < s.k; ++p) {
                sum += static_cast<double>(a[i * s.k + p]) * w[j * s.k + p];
            }
            return sum;
        },
        [](const auto& a, const auto& w, const Shape& s, std::size_t i, std::size_t j) { return 1e-5 * (1.0 + magnitude(a, w, s, i, j)); });
}

TEST(PackedMatrix, Bfloat16ProductsSumTheRoundedInputsInFloat)
{
    // Without AVX512_BF16 the runtime doesn't use this path, so the test is skipped rather than
    // failed.
    if (!cpuFeatures().avx512bf16) {
        GTEST_SKIP() << "this processor has no AVX512_BF16; the runtime uses float32 here";
    }
    checkProducts(
        MatrixPrecision::bfloat16,
        [](const auto& a, const auto& w, const Shape& s, std::size_t i, std::size_t j) {
            double sum = 0;
            for (std::size_t p = 0; p < s.k; ++p) {
                // Both factors are rounded to bfloat16 before the double multiply. The only
                // difference left is float accumulation, so the float32 tolerance applies
                // unchanged.
                sum += static_cast<double>(roundedToBfloat16(a[i * s.k + p])) * roundedToBfloat16(w[j * s.k + p]);
            }
            return sum;
        },
        [](const auto& a, const auto& w, const Shape& s, std::size_t i, std::size_t j) { return 1e-5 * (1.0 + magnitude(a, w, s, i, j)); });
}

TEST(PackedMatrix, Int8ProductsStayWithinTheirRoundingBound)
{
    // The int8 path needs AVX512_VNNI, so without it the test is skipped.
    if (!cpuFeatures().avx512vnni) {
        GTEST_SKIP() << "this processor has no AVX512_VNNI; the runtime uses bfloat16 or float32 here";
    }
    // Each weight moves by at most half its row's step (max |w| / 254), each input by half
    // the row's input step (max |a| / 254).
    const auto bound = [](const auto& a, const auto& w, const Shape& s, std::size_t i, std::size_t j) {
        // The per-row maxima of a's row i and w's row j set the quantisation steps. For example,
        // aMax 2 gives aStep = 2/254 ≈ 0.00787.
        double aMax = 0, wMax = 0;
        for (std::size_t p = 0; p < s.k; ++p) {
            aMax = std::max(aMax, std::fabs(static_cast<double>(a[i * s.k + p])));
            wMax = std::max(wMax, std::fabs(static_cast<double>(w[j * s.k + p])));
        }
        const double aStep = aMax / 254, wStep = wMax / 254;
        double sum = 0;
        for (std::size_t p = 0; p < s.k; ++p) {
            // This expands |(a+da)(w+dw) − aw| ≤ |a|·|dw| + |w|·|da| + |da|·|dw|, term by term,
            // with |da| ≤ aStep and |dw| ≤ wStep.
            sum += std::fabs(a[i * s.k + p]) * wStep + std::fabs(w[j * s.k + p]) * aStep + aStep * wStep;
        }
        // A 0.1% margin plus 1e-5 absolute covers the float rounding that the quantisation bound
        // leaves out.
        return sum * 1.001 + 1e-5;
    };
    checkProducts(
        MatrixPrecision::int8,
        [](const auto& a, const auto& w, const Shape& s, std::size_t i, std::size_t j) {
            double sum = 0;
            for (std::size_t p = 0; p < s.k; ++p) {
                sum += static_cast<double>(a[i * s.k + p]) * w[j * s.k + p];
            }
            return sum;
        },
        bound);
}

TEST(PackedMatrix, ComputeUnitsPickThePrecision)
{
    // Default-constructed features, which lead to float32 in every case that uses them.
    const CpuFeatures none;
    const CpuFeatures bf16 { true, true, false };
    const CpuFeatures both { true, true, true };
    const CpuFeatures vnniOnly { true, false, true };
    struct Case {
        ComputeUnits units;
        std::optional<bool> eightBit;
        bool folderAsks;
        CpuFeatures features;
        MatrixPrecision expected;
    };
    // Reading the table: cpuOnly always gives float32. An unset eightBitDecoder follows the
    // folder's request, and an explicit value overrides it. int8 appears only with `both`, `bf16`
    // falls back to bfloat16, and `vnniOnly` and `none` fall back to float32.
    const Case cases[] = {
        { ComputeUnits::cpuOnly, std::nullopt, false, both, MatrixPrecision::float32 },
        { ComputeUnits::cpuOnly, true, true, both, MatrixPrecision::float32 },
        { ComputeUnits::all, std::nullopt, false, both, MatrixPrecision::bfloat16 },
        { ComputeUnits::cpuAndGPU, std::nullopt, false, bf16, MatrixPrecision::bfloat16 },
        { ComputeUnits::cpuAndNeuralEngine, std::nullopt, false, none, MatrixPrecision::float32 },
        { ComputeUnits::all, std::nullopt, true, both, MatrixPrecision::int8 },
        { ComputeUnits::all, false, true, both, MatrixPrecision::bfloat16 },
        { ComputeUnits::all, true, false, both, MatrixPrecision::int8 },
        { ComputeUnits::all, true, false, bf16, MatrixPrecision::bfloat16 },
        { ComputeUnits::all, true, false, vnniOnly, MatrixPrecision::float32 },
        { ComputeUnits::all, true, false, none, MatrixPrecision::float32 },
    };
    for (const auto& c : cases) {
        ModelConfiguration configuration;
        configuration.computeUnits = c.units;
        configuration.eightBitDecoder = c.eightBit;
        // The message prints every input of the case, since the table alone doesn't say which row
        // failed.
        EXPECT_EQ(matrixPrecision(configuration, c.folderAsks, c.features), c.expected)
            << toString(c.units) << " eight-bit " << (c.eightBit ? (*c.eightBit ? "yes" : "no") : "unset") << " folder "
            << c.folderAsks << " features " << c.features.avx512bf16 << c.features.avx512vnni;
    }
}

} // namespace
} // namespace auralis::runtime
