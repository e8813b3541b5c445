/*
 * Element-wise math kernels (exp, GELU, softmax and a shifted exp that returns its sum) with a
 * scalar path and an AVX-512 path, plus dot, axpy, LayerNorm and the linear layer. Each public
 * entry point checks cpuFeatures().avx512 on every call and otherwise runs loops compiled with
 * target_clones for AVX2 or generic code. linear chooses among OpenBLAS sgemv/sgemm splits,
 * bfloat16 panel products and int8 per-row products, based on the PackedMatrix precision, and
 * divides the work over the ThreadPool. Each chunk adds the bias and applies the activation to its
 * own rows or columns right after its product. Thread-local buffers hold the rounded inputs and
 * only grow, so repeated calls of the same size do not reallocate.
 */
#include "Auralis/Runtime/Kernels.h"

#include "Auralis/Runtime/PackedMatrix.h"
#include "Auralis/Runtime/ThreadPool.h"

#include <cblas.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <mutex>
#include <vector>

namespace auralis::runtime::kernels {

namespace {

// Below this exp is under the smallest normal float; it gives 0, so that a masked -inf score
// weighs nothing.
constexpr float kExpLowest = -87.3365447504f;

// Vectorisable exp: range reduction by ln 2, degree-6 Taylor polynomial on [-ln2/2, ln2/2]
// (relative error about 2e-7), and the power of two built in the exponent bits.
inline float expApprox(float x)
{
    // Inputs below the cutoff, including a masked -inf, return exactly 0. A NaN fails this test,
    // and the clamp below turns it into kExpLowest, because std::max returns its first argument
    // when the comparison is false.
    if (x < kExpLowest) {
        return 0.0f;
    }
    // The clamp keeps the biased exponent valid. At 88, k = floor(126.96 + 0.5) = 127, which gives
    // exponent field 254. At kExpLowest, k = floor(-126.0 + 0.5) = -126, which gives field 1, the
    // smallest normal value.
    x = std::min(88.0f, std::max(kExpLowest, x));
    // k is x / ln2 rounded to the nearest integer. For x = 1: floor(1.4427 + 0.5) = 1.
    const float k = std::floor(x * 1.44269504088896341f + 0.5f);
    // ln2 is split into 0.693359375, which has few significant bits so k times it is exact, and a
    // correction of 2.12e-4. For x = 1 this gives r = 1 - 0.693359375 + 0.000212 = 0.30685, and
    // e^r times 2^1 is about 2.718.
    const float r = x - k * 0.693359375f + k * 2.12194440e-4f;
    // Horner form of 1 + r + r^2/2 + r^3/6 + r^4/24 + r^5/120 + r^6/720.
    float p = 1.0f / 720.0f;
    p = p * r + 1.0f / 120.0f;
    p = p * r + 1.0f / 24.0f;
    p = p * r + 1.0f / 6.0f;
    p = p * r + 0.5f;
    p = p * r + 1.0f;
    p = p * r + 1.0f;
    // 2^k built directly: the biased exponent k + 127 goes into bits 23 to 30, and the mantissa is
    // zero.
    const std::int32_t bits = (static_cast<std::int32_t>(k) + 127) << 23;
    return p * std::bit_cast<float>(bits);
}

// GELU through the Abramowitz-Stegun 7.1.26 erf (absolute error below 1.5e-7).
inline float geluApprox(float x)
{
    // erf is evaluated at z = x / sqrt(2), since GELU(x) = x/2 * (1 + erf(x / sqrt(2))).
    const float z = x * 0.70710678118654752f;
    const float az = std::fabs(z);
    const float t = 1.0f / (1.0f + 0.3275911f * az);
    float poly = 1.061405429f;
    poly = poly * t - 1.453152027f;
    poly = poly * t + 1.421413741f;
    poly = poly * t - 0.284496736f;
    poly = poly * t + 0.254829592f;
    poly *= t;
    // The approximation covers only |z|: erf(|z|) = 1 - poly(t) * exp(-z^2), with t = 1 / (1 +
    // 0.3275911 |z|). The sign is restored next, because erf is odd.
    const float erfAbs = 1.0f - poly * expApprox(-az * az);
    const float erfZ = std::copysign(erfAbs, z);
    return 0.5f * x * (1.0f + erfZ);
}

// Works on columns [colBegin, colEnd) of `rows` rows with leading dimension ldc. The bias is
// indexed by absolute column, so a chunk of columns picks up its matching bias entries. A null
// bias skips the addition, and GELU runs only for Activation::gelu.
void addBiasAndActivate(float* c, std::size_t ldc, std::size_t rows, std::size_t colBegin, std::size_t colEnd,
    const float* bias, Activation activation)
{
    for (std::size_t r = 0; r < rows; ++r) {
        float* row = c + r * ldc;
        if (bias != nullptr) {
            for (std::size_t j = colBegin; j < colEnd; ++j) {
                row[j] += bias[j];
            }
        }
        if (activation == Activation::gelu) {
            geluInPlace(row + colBegin, colEnd - colBegin);
        }
    }
}

// target_clones builds an AVX2 version and a generic version, and the loader picks one by CPU.
// These run only when the AVX-512 path is not taken.
__attribute__((target_clones("avx2", "default"))) void geluInPlaceScalar(float* values, std::size_t count)
{
    for (std::size_t i = 0; i < count; ++i) {
        values[i] = geluApprox(values[i]);
    }
}

__attribute__((target_clones("avx2", "default"))) void expInPlaceScalar(float* values, std::size_t count)
{
    for (std::size_t i = 0; i < count; ++i) {
        values[i] = expApprox(values[i]);
    }
}

// The maximum is subtracted first, so every exponent is at most 0 and the largest term is exactly
// 1. This keeps the sum at least 1 for a nonempty row with a finite maximum.
__attribute__((target_clones("avx2", "default"))) void softmaxInPlaceScalar(float* values, std::size_t count)
{
    float maximum = -INFINITY;
    for (std::size_t i = 0; i < count; ++i) {
        maximum = std::max(maximum, values[i]);
    }
    float sum = 0;
    for (std::size_t i = 0; i < count; ++i) {
        values[i] = expApprox(values[i] - maximum);
        sum += values[i];
    }
    const float scale = 1.0f / sum;
    for (std::size_t i = 0; i < count; ++i) {
        values[i] *= scale;
    }
}

// Same as softmax without the final division: the unnormalised exponentials stay in place, and the
// sum is returned so the caller can scale later.
__attribute__((target_clones("avx2", "default"))) float expShiftedInPlaceScalar(float* values, std::size_t count)
{
    float maximum = -INFINITY;
    for (std::size_t i = 0; i < count; ++i) {
        maximum = std::max(maximum, values[i]);
    }
    // Sixteen partial sums, one per lane, let the loop vectorise without reordering a single
    // running sum. The tail and the partials are added afterwards.
    float partial[16] = {};
    std::size_t i = 0;
    for (; i + 16 <= count; i += 16) {
        for (int j = 0; j < 16; ++j) {
            values[i + j] = expApprox(values[i + j] - maximum);
            partial[j] += values[i + j];
        }
    }
    float sum = 0;
    for (; i < count; ++i) {
        values[i] = expApprox(values[i] - maximum);
        sum += values[i];
    }
    for (float p : partial) {
        sum += p;
    }
    return sum;
}

#if defined(__x86_64__)
// Only the functions marked with this are compiled for avx512f. They are reached only through the
// useAvx512() checks in the public entry points.
#define AURALIS_AVX512_TARGET __attribute__((target("avx512f")))

// The zero-masked forms with every lane selected: GCC 12 warns that the plain forms' undefined
// pass-through operand "may be used uninitialized".
constexpr __mmask16 kAllLanes = 0xFFFF;

// expApprox on 16 lanes, operation for operation (a NaN clamps to the low end as there).
AURALIS_AVX512_TARGET inline __m512 expApprox16(__m512 x)
{
    // Lanes not below the cutoff are kept. The unordered compare also keeps NaN, which the max
    // then replaces with kExpLowest. The zero-masked multiply at the end returns 0 for every other
    // lane, as the scalar early return does.
    const __mmask16 kept = _mm512_cmp_ps_mask(x, _mm512_set1_ps(kExpLowest), _CMP_NLT_UQ);
    x = _mm512_maskz_min_ps(kAllLanes, _mm512_maskz_max_ps(kAllLanes, x, _mm512_set1_ps(kExpLowest)), _mm512_set1_ps(88.0f));
    // Rounding toward negative infinity gives the floor of x * log2(e) + 0.5, the nearest-integer
    // k of the scalar form.
    const __m512 k = _mm512_maskz_roundscale_ps(kAllLanes, _mm512_fmadd_ps(x, _mm512_set1_ps(1.44269504088896341f), _mm512_set1_ps(0.5f)),
        _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
    const __m512 r = _mm512_fmadd_ps(k, _mm512_set1_ps(2.12194440e-4f), _mm512_fnmadd_ps(k, _mm512_set1_ps(0.693359375f), x));
    __m512 p = _mm512_set1_ps(1.0f / 720.0f);
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.0f / 120.0f));
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.0f / 24.0f));
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.0f / 6.0f));
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(0.5f));
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.0f));
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.0f));
    // k is already integral, so truncating to int32 is exact before the bias and shift build 2^k.
    const __m512i bits = _mm512_maskz_slli_epi32(kAllLanes, _mm512_add_epi32(_mm512_maskz_cvttps_epi32(kAllLanes, k), _mm512_set1_epi32(127)), 23);
    return _mm512_maskz_mul_ps(kept, p, _mm512_castsi512_ps(bits));
}

AURALIS_AVX512_TARGET inline __m512 geluApprox16(__m512 x)
{
    const __m512 one = _mm512_set1_ps(1.0f);
    const __m512i sign = _mm512_set1_epi32(static_cast<int>(0x80000000u));
    const __m512 z = _mm512_mul_ps(x, _mm512_set1_ps(0.70710678118654752f));
    // Clearing the sign bit gives |z|.
    const __m512 az = _mm512_castsi512_ps(_mm512_maskz_andnot_epi32(kAllLanes, sign, _mm512_castps_si512(z)));
    const __m512 t = _mm512_div_ps(one, _mm512_fmadd_ps(az, _mm512_set1_ps(0.3275911f), one));
    __m512 poly = _mm512_set1_ps(1.061405429f);
    poly = _mm512_fmadd_ps(poly, t, _mm512_set1_ps(-1.453152027f));
    poly = _mm512_fmadd_ps(poly, t, _mm512_set1_ps(1.421413741f));
    poly = _mm512_fmadd_ps(poly, t, _mm512_set1_ps(-0.284496736f));
    poly = _mm512_fmadd_ps(poly, t, _mm512_set1_ps(0.254829592f));
    poly = _mm512_mul_ps(poly, t);
    const __m512 negativeSquare = _mm512_mul_ps(_mm512_sub_ps(_mm512_setzero_ps(), az), az);
    const __m512 erfAbs = _mm512_fnmadd_ps(poly, expApprox16(negativeSquare), one);
    // ORs the sign bit of z into erf(|z|), which is the copysign of the scalar form.
    const __m512 erfZ = _mm512_castsi512_ps(_mm512_or_si512(
        _mm512_castps_si512(erfAbs), _mm512_and_si512(sign, _mm512_castps_si512(z))));
    return _mm512_mul_ps(_mm512_mul_ps(_mm512_set1_ps(0.5f), x), _mm512_add_ps(one, erfZ));
}

// Mask for the remaining elements of a 16-wide step, for example left = 5 gives 0x1F. Masked loads
// then read nothing past the end and fill idle lanes with zero, and masked stores leave memory
// past the end untouched.
inline __mmask16 laneMask(std::size_t left)
{
    return static_cast<__mmask16>(left >= 16 ? 0xFFFFu : (1u << left) - 1u);
}

// Horizontal reductions through an aligned 16-float array. They run once per call, not per
// element.
AURALIS_AVX512_TARGET float laneSum(__m512 v)
{
    alignas(64) float lanes[16];
    _mm512_store_ps(lanes, v);
    float sum = 0;
    for (float lane : lanes) {
        sum += lane;
    }
    return sum;
}

AURALIS_AVX512_TARGET float laneMax(__m512 v)
{
    alignas(64) float lanes[16];
    _mm512_store_ps(lanes, v);
    return *std::max_element(std::begin(lanes), std::end(lanes));
}

AURALIS_AVX512_TARGET void geluInPlaceAvx512(float* values, std::size_t count)
{
    for (std::size_t i = 0; i < count; i += 16) {
        const __mmask16 m = laneMask(count - i);
        _mm512_mask_storeu_ps(values + i, m, geluApprox16(_mm512_maskz_loadu_ps(m, values + i)));
    }
}

AURALIS_AVX512_TARGET void expInPlaceAvx512(float* values, std::size_t count)
{
    for (std::size_t i = 0; i < count; i += 16) {
        const __mmask16 m = laneMask(count - i);
        _mm512_mask_storeu_ps(values + i, m, expApprox16(_mm512_maskz_loadu_ps(m, values + i)));
    }
}

// values[i] = exp(values[i] - max); returns the sum.
AURALIS_AVX512_TARGET float expShiftedInPlaceAvx512(float* values, std::size_t count)
{
    __m512 maximum = _mm512_set1_ps(-INFINITY);
    for (std::size_t i = 0; i < count; i += 16) {
        const __mmask16 m = laneMask(count - i);
        // Passing `maximum` as the merge source keeps the old maximum in idle lanes. Without it,
        // the zeros from the masked load could exceed an all-negative row's true maximum.
        maximum = _mm512_mask_max_ps(maximum, m, _mm512_maskz_loadu_ps(m, values + i), maximum);
    }
    const __m512 shift = _mm512_set1_ps(laneMax(maximum));
    __m512 sum = _mm512_setzero_ps();
    for (std::size_t i = 0; i < count; i += 16) {
        const __mmask16 m = laneMask(count - i);
        const __m512 e = expApprox16(_mm512_sub_ps(_mm512_maskz_loadu_ps(m, values + i), shift));
        _mm512_mask_storeu_ps(values + i, m, e);
        // The masked add matters because idle lanes hold exp(0 - shift), which is not zero and
        // must not enter the sum.
        sum = _mm512_mask_add_ps(sum, m, sum, e);
    }
    return laneSum(sum);
}

AURALIS_AVX512_TARGET void scaleInPlaceAvx512(float* values, std::size_t count, float scale)
{
    const __m512 factor = _mm512_set1_ps(scale);
    for (std::size_t i = 0; i < count; i += 16) {
        const __mmask16 m = laneMask(count - i);
        _mm512_mask_storeu_ps(values + i, m, _mm512_mul_ps(_mm512_maskz_loadu_ps(m, values + i), factor));
    }
}
#endif

// Queried on every dispatch, so each call follows whatever cpuFeatures() reports.
bool useAvx512() { return cpuFeatures().avx512; }

} // namespace

// The element-wise functions run in 512-bit registers where the processor has them: the
// compiler leaves these loops scalar (floor and the clamps are not vectorised without
// fast-math), and the attention's exponentials cost as much as its products.
void geluInPlace(float* values, std::size_t count)
{
#if defined(__x86_64__)
    if (useAvx512()) {
        geluInPlaceAvx512(values, count);
        return;
    }
#endif
    geluInPlaceScalar(values, count);
}

float gelu(float x) { return geluApprox(x); }

void expInPlace(float* values, std::size_t count)
{
#if defined(__x86_64__)
    if (useAvx512()) {
        expInPlaceAvx512(values, count);
        return;
    }
#endif
    expInPlaceScalar(values, count);
}

void softmaxInPlace(float* values, std::size_t count)
{
#if defined(__x86_64__)
    if (useAvx512()) {
        // Softmax on AVX-512 is the shifted exp followed by one multiply by the reciprocal of its
        // sum.
        scaleInPlaceAvx512(values, count, 1.0f / expShiftedInPlaceAvx512(values, count));
        return;
    }
#endif
    softmaxInPlaceScalar(values, count);
}

float expShiftedInPlace(float* values, std::size_t count)
{
#if defined(__x86_64__)
    if (useAvx512()) {
        return expShiftedInPlaceAvx512(values, count);
    }
#endif
    return expShiftedInPlaceScalar(values, count);
}

// call_once makes repeated calls harmless: OpenBLAS's thread count is set to 1 only on the first
// one. linear already splits work over ThreadPool and calls BLAS once per chunk.
void useSingleThreadedBlas
()
{
    static std::once_flag once;
    std::call_once(once, [] { openblas_set_num_threads(1); });
}

__attribute__((target_clones("avx512f", "avx2", "default"))) float dot(const float* a, const float* b, std::size_t count)
{
    // Eight partial sums let the compiler vectorise without reassociating a single sum.
    float partial[8] = {};
    std::size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        for (int j = 0; j < 8; ++j) {
            partial[j] += a[i + j] * b[i + j];
        }
    }
    float sum = 0;
    // Elements past the last multiple of 8 go into a separate sum, which is added to the partials
    // at the end.
    for (; i < count; ++i) {
        sum += a[i] * b[i];
    }
    for (float p : partial) {
        sum += p;
    }
    return sum;
}

__attribute__((target_clones("avx512f", "avx2", "default"))) void axpy(float alpha, const float* x, float* y, std::size_t count)
{
    for (std::size_t i = 0; i < count; ++i) {
        y[i] += alpha * x[i];
    }
}

// Two passes: the mean first, then the variance of the centred values, with both sums kept in
// double to limit rounding over wide rows. The epsilon 1e-5 sits inside the square root. Each
// output element is written only after its input is read in the last pass, so output may be the
// same buffer as input.
void layerNormRow(std::size_t width, const float* input, const float* gamma, const float* beta, float* output)
{
    double sum = 0;
    for (std::size_t i = 0; i < width; ++i) {
        sum += input[i];
    }
    const float mean = static_cast<float>(sum / static_cast<double>(width));
    double squares = 0;
    for (std::size_t i = 0; i < width; ++i) {
        const float centred = input[i] - mean;
        squares += static_cast<double>(centred) * centred;
    }
    const float inverse = 1.0f / std::sqrt(static_cast<float>(squares / static_cast<double>(width)) + 1e-5f);
    for (std::size_t i = 0; i < width; ++i) {
        output[i] = (input[i] - mean) * inverse * gamma[i] + beta[i];
    }
}

void layerNorm(ThreadPool& pool, std::size_t rows, std::size_t width, const float* input, std::size_t ldIn,
    const float* gamma, const float* beta, float* output, std::size_t ldOut)
{
    // Rows are independent, so they are split in chunks of at least 8.
    pool.parallelFor(rows, 8, [&](std::size_t begin, std::size_t end) {
        for (std::size_t r = begin; r < end; ++r) {
            layerNormRow(width, input + r * ldIn, gamma, beta, output + r * ldOut);
        }
    });
}

// Computes C = beta*C + A * W^T, where W is row-major [n, k] and is read transposed by BLAS. The
// bias and activation are applied after the product, on the chunk each thread just wrote.
void linear(ThreadPool& pool, std::size_t m, std::size_t n, std::size_t k, const float* a, std::size_t lda,
    const float* w, std::size_t ldw, const float* bias, float beta, float* c, std::size_t ldc, Activation activation)
{
    const auto threads = static_cast<std::size_t>(pool.threadCount());
    // With a single input row the product is a matrix-vector one. Each thread takes a range of W's
    // rows, which is the same range of output columns.
    if (m == 1) {
        // A matrix-vector product: memory bound, so each thread streams its own rows of W.
        pool.parallelFor(n, 16, [&](std::size_t begin, std::size_t end) {
            cblas_sgemv(CblasRowMajor, CblasNoTrans, static_cast<int>(end - begin), static_cast<int>(k), 1.0f,
                w + begin * ldw, static_cast<int>(ldw), a, 1, beta, c + begin, 1);
            addBiasAndActivate(c, ldc, 1, begin, end, bias, activation);
        });
        return;
    }
    // When there are many rows, for example at least 256 with 8 threads, each thread takes 16 or
    // more rows of A against all of W.
    if (m >= 32 * threads) {
        pool.parallelFor(m, 16, [&](std::size_t begin, std::size_t end) {
            cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<int>(end - begin), static_cast<int>(n),
                static_cast<int>(k), 1.0f, a + begin * lda, static_cast<int>(lda), w, static_cast<int>(ldw), beta,
                c + begin * ldc, static_cast<int>(ldc));
            addBiasAndActivate(c + begin * ldc, ldc, end - begin, 0, n, bias, activation);
        });
        return;
    }
    // Otherwise the output columns (rows of W) are split in chunks of 64, so a small m still uses
    // every thread.
    pool.parallelFor(n, 64, [&](std::size_t begin, std::size_t end) {
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<int>(m), static_cast<int>(end - begin),
            static_cast<int>(k), 1.0f, a, static_cast<int>(lda), w + begin * ldw, static_cast<int>(ldw), beta,
            c + begin, static_cast<int>(ldc));
        addBiasAndActivate(c, ldc, m, begin, end, bias, activation);
    });
}

void linear(ThreadPool& pool, std::size_t m, const float* a, std::size_t lda, const PackedMatrix& w, const float* bias,
    float beta, float* c, std::size_t ldc, Activation activation)
{
    const std::size_t n = w.rows();
    const std::size_t k = w.columns();
    const auto threads = static_cast<std::size_t>(pool.threadCount());
    // The bfloat16 and int8 kernels receive only whether beta is nonzero, not its value.
    const bool accumulate = beta != 0.0f;
    const std::size_t panelRows = PackedMatrix::kPanelRows;
    // Rounded inputs, kept per thread so that steady-state products allocate nothing.
    thread_local std::vector<std::uint16_t> rowsBfloat16;
    thread_local std::vector<std::uint8_t> rowInt8;
    switch (w.precision()) {
    case MatrixPrecision::float32:
        linear(pool, m, n, k, a, lda, w.float32Data(), k, bias, beta, c, ldc, activation);
        return;
    case MatrixPrecision::bfloat16: {
        // k is padded to whole pairs, for example k = 1281 gives 641 pairs and a stride of 1282.
        // The extra slot is zeroed at the end of each row.
        const std::size_t pairs = (k + 1) / 2;
        const std::size_t stride = 2 * pairs;
        const auto round = [&](std::vector<std::uint16_t>& target, std::size_t begin, std::size_t end) {
            // The buffer only grows. assign zero-fills it, and later calls reuse what is there.
            if (target.size() < (end - begin) * stride) {
                target.assign((end - begin) * stride, 0);
            }
            for (std::size_t r = begin; r < end; ++r) {
                std::uint16_t* row = target.data() + (r - begin) * stride;
                convertToBfloat16(a + r * lda, row, k);
                if (stride != k) {
                    row[k] = 0;
                }
            }
        };
        // For few rows, every row is rounded once on the calling thread and W's panels are split
        // instead. Each chunk covers output columns begin*kPanelRows up to end*kPanelRows, clipped
        // to n.
        if (m < 16 * threads) {
            round(rowsBfloat16, 0, m);
            const std::uint16_t* rounded = rowsBfloat16.data();
            // Chunks of panels, about eight per thread, claimed by whichever thread is free.
            pool.parallelForChunks(w.panels(), std::max<std::size_t>(1, w.panels() / (8 * threads)), [&](std::size_t begin, std::size_t end) {
                gemmBfloat16(m, n, pairs, rounded, stride, w.bfloat16Data(), begin, end, c, ldc, accumulate);
                addBiasAndActivate(c, ldc, m, begin * panelRows, std::min(n, end * panelRows), bias, activation);
            });
            return;
        }
        // Chunks of 96 rows: each reuses every panel of W 96 times.
        pool.parallelForChunks(m, 96, [&](std::size_t begin, std::size_t end) {
            // Each worker rounds only its own 96 rows into its own thread-local buffer, so chunks
            // share no scratch memory.
            thread_local std::vector<std::uint16_t> part;
            round(part, begin, end);
            gemmBfloat16(end - begin, n, pairs, part.data(), stride, w.bfloat16Data(), 0, w.panels(), c + begin * ldc, ldc, accumulate);
            addBiasAndActivate(c + begin * ldc, ldc, end - begin, 0, n, bias, activation);
        });
        return;
    }
    case MatrixPrecision::int8: {
        // k is padded to whole groups of four bytes, for example k = 1281 gives 321 quads and 1284
        // bytes. The buffer is filled with 128 whenever it grows.
        const std::size_t quads = (k + 3) / 4;
        if (rowInt8.size() < 4 * quads) {
            rowInt8.assign(4 * quads, 128);
        }
        // Rows are handled one after another. Each is quantised with its own scale on the calling
        // thread, then the product for that row is split over W's panels before the next row
        // starts.
        for (std::size_t r = 0; r < m; ++r) {
            const float scale = quantizeForInt8(a + r * lda, k, rowInt8.data());
            const std::uint8_t* rounded = rowInt8.data();
            float* out = c + r * ldc;
            pool.parallelForChunks(w.panels(), std::max<std::size_t>(1, w.panels() / (8 * threads)), [&](std::size_t begin, std::size_t end) {
                gemvInt8(n, quads, rounded, scale, w.int8Data(), w.rowScales(), w.rowSums(), begin, end, out, accumulate);
                addBiasAndActivate(out, ldc, 1, begin * panelRows, std::min(n, end * panelRows), bias, activation);
            });
        }
        return;
    }
    }
}

} // namespace auralis::runtime::kernels
