// The optimised kernels against naive double-precision formulas written out here.
#include "Auralis/Runtime/Kernels.h"
#include "Auralis/Runtime/ThreadPool.h"

#include "tests/Auralis/Support/RandomValues.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

namespace auralis::runtime {
namespace {

using testing::randomValues;

TEST(Kernels, GeluIsTheErfForm)
{
    // Reference values of 0.5·x·(1 + erf(x/√2)) at 1, -1 and 0.5.
    EXPECT_NEAR(kernels::gelu(1.0f), 0.841344746f, 1e-6f);
    EXPECT_NEAR(kernels::gelu(-1.0f), -0.158655254f, 1e-6f);
    EXPECT_NEAR(kernels::gelu(0.5f), 0.345731231f, 1e-6f);
    auto values = randomValues(1000, 1, 8.0f);
    auto expected = values;
    kernels::geluInPlace(values.data(), values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        const double x = expected[i];
        const double exact = 0.5 * x * (1.0 + std::erf(x / std::sqrt(2.0)));
        // The tolerance grows with |x|, since GELU of a large input is about x itself.
        ASSERT_NEAR(values[i], exact, 1e-6 * (1.0 + std::fabs(x))) << "index " << i << " x " << x;
    }
}

TEST(Kernels, ExpAndSoftmaxFollowTheFormulas)
{
    auto values = randomValues(2000, 2, 80.0f);
    auto inputs = values;
    kernels::expInPlace(values.data(), values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        const double exact = std::exp(static_cast<double>(inputs[i]));
        // Compares as a ratio because the exponentials span many orders of magnitude.
        ASSERT_NEAR(values[i] / exact, 1.0, 1e-6) << "index " << i << " x " << inputs[i];
    }
    auto scores = randomValues(1501, 3, 20.0f);
    // A very negative score, standing in for a masked position.
    scores[7] = -10000.0f;
    auto raw = scores;
    kernels::softmaxInPlace(scores.data(), scores.size());
    // The reference subtracts the maximum before exponentiating, the same shift that keeps a
    // softmax from overflowing.
    double maximum = -1e9;
    for (float s : raw) {
        maximum = std::max(maximum, static_cast<double>(s));
    }
    double sum = 0;
    for (float s : raw) {
        sum += std::exp(s - maximum);
    }
    for (std::size_t i = 0; i < scores.size(); ++i) {
        ASSERT_NEAR(scores[i], std::exp(raw[i] - maximum) / sum, 1e-6) << "index " << i;
    }
    EXPECT_LT(scores[7], 1e-30f);

    // The unnormalised form, on a length that leaves a partial vector, with a masked score.
    auto shifted = randomValues(37, 4, 20.0f);
    shifted[36] = -INFINITY;
    const auto before = shifted;
    const double top = *std::max_element(before.begin(), before.end());
    // Returns the sum of the shifted exponentials, which the check below compares with the exact
    // total.
    const float total = kernels::expShiftedInPlace(shifted.data(), shifted.size());
    double exactTotal = 0;
    for (std::size_t i = 0; i < shifted.size(); ++i) {
        const double exact = std::exp(before[i] - top);
        exactTotal += exact;
        // The float difference x - max carries a rounding error of its own.
        ASSERT_NEAR(shifted[i], exact, 1e-5 * exact + 1e-30) << "index " << i;
    }
    EXPECT_NEAR(total, exactTotal, 1e-6 * exactTotal);
    EXPECT_EQ(shifted[36], 0.0f) << "a masked score weighs nothing";
}

TEST(Kernels, LayerNormUsesTheBiasedVariance)
{
    const std::size_t width = 96;
    const auto input = randomValues(3 * width, 4, 5.0f);
    const auto gamma = randomValues(width, 5);
    const auto beta = randomValues(width, 6);
    std::vector<float> output(3 * width);
    ThreadPool pool(2);
    // Three rows of width 96, with input and output rows packed at a stride equal to the width.
    kernels::layerNorm(pool, 3, width, input.data(), width, gamma.data(), beta.data(), output.data(), width);
    for (std::size_t r = 0; r < 3; ++r) {
        double mean = 0;
        for (std::size_t i = 0; i < width; ++i) {
            mean += input[r * width + i];
        }
        mean /= width;
        double variance = 0;
        for (std::size_t i = 0; i < width; ++i) {
            variance += (input[r * width + i] - mean) * (input[r * width + i] - mean);
        }
        // Dividing by width rather than width - 1 gives the biased variance that the test name
        // refers to.
        variance /= width;
        for (std::size_t i = 0; i < width; ++i) {
            // 1e-5 is the epsilon added to the variance before the square root.
            const double expected = (input[r * width + i] - mean) / std::sqrt(variance + 1e-5) * gamma[i] + beta[i];
            ASSERT_NEAR(output[r * width + i], expected, 1e-5) << "row " << r << " index " << i;
        }
    }
}

// Matrix-vector, column-split and row-split products, with strided rows, accumulation, bias
// and GELU, on pools of one and three threads.
TEST(Kernels, LinearMatchesANaiveProductInEveryPartitioning)
{
    struct Case {
        std::size_t m, n, k;
        float beta;
        kernels::Activation activation;
    };
    // Cases with m = 1 take the matrix-vector path; the wider ones are split by columns or by
    // rows.
    const Case cases[] = {
        { 1, 200, 48, 0.0f, kernels::Activation::none },
        { 1, 37, 300, 1.0f, kernels::Activation::gelu },
        { 40, 130, 64, 0.0f, kernels::Activation::gelu },
        { 500, 72, 33, 1.0f, kernels::Activation::none },
    };
    for (const int threads : { 1, 3 }) {
        ThreadPool pool(threads);
        for (const auto& c : cases) {
            SCOPED_TRACE("m " + std::to_string(c.m) + " n " + std::to_string(c.n) + " threads " + std::to_string(threads));
            // Adds 5 and 3 columns of padding to the input and output rows, so the strides differ
            // from k and n.
            const std::size_t lda = c.k + 5;
            const std::size_t ldc = c.n + 3;
            const auto a = randomValues(c.m * lda, 7);
            const auto w = randomValues(c.n * c.k, 8);
            const auto bias = randomValues(c.n, 9);
            const auto initial = randomValues(c.m * ldc, 10);
            auto out = initial;
            kernels::linear(pool, c.m, c.n, c.k, a.data(), lda, w.data(), c.k, bias.data(), c.beta, out.data(), ldc, c.activation);
            for (std::size_t i = 0; i < c.m; ++i) {
                for (std::size_t j = 0; j < c.n; ++j) {
                    // The reference is beta times the prior output, plus the bias, plus the dot
                    // product of row i of a with row j of w (w is stored n by k).
                    double sum = c.beta * initial[i * ldc + j] + bias[j];
                    for (std::size_t p = 0; p < c.k; ++p) {
                        sum += static_cast<double>(a[i * lda + p]) * w[j * c.k + p];
                    }
                    if (c.activation == kernels::Activation::gelu) {
                        sum = 0.5 * sum * (1.0 + std::erf(sum / std::sqrt(2.0)));
                    }
                    ASSERT_NEAR(out[i * ldc + j], sum, 1e-4 * (1.0 + std::fabs(sum))) << "row " << i << " column " << j;
                }
                // Columns past n in each output row must keep their initial values.
                for (std::size_t j = c.n; j < ldc; ++j) {
                    ASSERT_EQ(out[i * ldc + j], initial[i * ldc + j]) << "padding of row " << i << " was written";
                }
            }
        }
    }
}

TEST(ThreadPool, RunsEveryTaskOnceAndRethrowsTheFirstFailure)
{
    ThreadPool pool(3);
    std::vector<int> hits(1000, 0);
    // Each of the 1000 indices must be hit exactly once.
    pool.run(hits.size(), [&](std::size_t task) { ++hits[task]; });
    for (std::size_t i = 0; i < hits.size(); ++i) {
        ASSERT_EQ(hits[i], 1) << i;
    }
    std::vector<int> covered(77, 0);
    // Chunks of 8 over 77 items: ten chunks, the last covering 72 to 77, each starting at a
    // multiple of 8.
    pool.parallelFor(covered.size(), 8, [&](std::size_t begin, std::size_t end) {
        EXPECT_EQ(begin % 8, 0u);
        for (std::size_t i = begin; i < end; ++i) {
            ++covered[i];
        }
    });
    EXPECT_EQ(std::count(covered.begin(), covered.end(), 1), 77);
    // The exception thrown in task 4 is rethrown from run.
    EXPECT_THROW(pool.run(10, [](std::size_t task) {
        if (task == 4) {
            throw std::runtime_error("task failed");
        }
    }),
        std::runtime_error);
    int after = 0;
    // The pool must still run tasks after a failure.
    pool.run(5, [&](std::size_t) {});
    pool.run(1, [&](std::size_t) { ++after; });
    EXPECT_EQ(after, 1);
}

} // namespace
} // namespace auralis::runtime
