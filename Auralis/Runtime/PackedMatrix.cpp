/*
 * Converts float weight matrices into packed forms for matrix-vector and matrix-matrix kernels,
 * and runs those kernels with AVX-512 paths where the processor has them and portable loops
 * elsewhere. cpuFeatures detects the instruction sets once, and supportedPrecision steps a wanted
 * precision down (int8, then bfloat16, then float32) to what they allow. PackedMatrix either packs
 * rows itself or wraps existing byte arrays through view. It groups rows into panels of
 * kPanelRows, interleaving column pairs (bfloat16) or quads (int8) so that one 32-bit lane holds
 * consecutive columns of one row. The int8 form also keeps a per-row scale and the sum of its
 * quantized values. gemvInt8 expects inputs produced by quantizeForInt8, and gemmBfloat16 expects
 * panels laid out as packBfloat16Panels or the constructor write them.
 */
#include "Auralis/Runtime/PackedMatrix.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#define AURALIS_BF16_TARGET __attribute__((target("avx512f,avx512bw,avx512vl,avx512bf16")))
#define AURALIS_VNNI_TARGET __attribute__((target("avx512f,avx512bw,avx512vl,avx512vnni")))
#endif

namespace auralis::runtime {

namespace {

// Returns all flags false on non-x86-64 builds and whenever a check fails, so callers fall back to
// the portable loops.
CpuFeatures detectCpuFeatures()
{
    CpuFeatures features;
#if defined(__x86_64__)
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (__get_cpuid(1, &a, &b, &c, &d) == 0 || (c & (1u << 27)) == 0) {
        return features; // no OSXSAVE: the OS does not manage the extended registers
    }
    unsigned lo = 0, hi = 0;
    // xgetbv with ecx 0 reads XCR0, the mask of register states the OS saves across context
    // switches.
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    // SSE, AVX, opmask, upper halves of zmm0-15 and zmm16-31 all saved by the OS.
    const bool zmmState = (lo & 0xE6u) == 0xE6u;
    if (!zmmState || __get_cpuid_count(7, 0, &a, &b, &c, &d) == 0) {
        return features;
    }
    // Leaf 7 ebx bits 16, 30 and 31 are AVX-512 F, BW and VL, the base sets that both target
    // attributes list.
    features.avx512 = (b & (1u << 16)) != 0 && (b & (1u << 30)) != 0 && (b & (1u << 31)) != 0;
    // Leaf 7 ecx bit 11 is AVX-512 VNNI, which provides vpdpbusd.
    features.avx512vnni = features.avx512 && (c & (1u << 11)) != 0;
    if (__get_cpuid_count(7, 1, &a, &b, &c, &d) != 0) {
        // Leaf 7 subleaf 1 eax bit 5 is AVX-512 BF16, which provides vdpbf16ps and the
        // vcvtne2ps2bf16 conversion.
        features.avx512bf16 = features.avx512 && (a & (1u << 5)) != 0;
    }
#endif
    return features;
}

constexpr std::size_t kPanel = PackedMatrix::kPanelRows;

} // namespace

const CpuFeatures& cpuFeatures()
{
    // A function-local static is initialised once, thread-safely under C++ rules, so cpuid runs
    // only on the first call.
    static const CpuFeatures features = detectCpuFeatures();
    return features;
}

const char* toString(MatrixPrecision precision)
{
    switch (precision) {
    case MatrixPrecision::float32: return "float32";
    case MatrixPrecision::bfloat16: return "bfloat16";
    case MatrixPrecision::int8: return "int8";
    }
    // Reached only for a value outside the enumerators.
    return "unknown";
}

// For example, a processor with VNNI but no BF16 that asks for int8 gets bfloat16 from the first
// check and then float32 from the second.
MatrixPrecision supportedPrecision(MatrixPrecision wanted, const CpuFeatures& features)
{
    // The 8-bit decoder keeps bfloat16 cross-attention, so it needs both.
    if (wanted == MatrixPrecision::int8 && !(features.avx512vnni && features.avx512bf16)) {
        wanted = MatrixPrecision::bfloat16;
    }
    if (wanted == MatrixPrecision::bfloat16 && !features.avx512bf16) {
        wanted = MatrixPrecision::float32;
    }
    return wanted;
}

std::uint16_t toBfloat16(float value) noexcept
{
    std::uint32_t bits = std::bit_cast<std::uint32_t>(value);
    // NaN: rounding could carry into the exponent and produce infinity, so this truncates and sets
    // the quiet bit instead, keeping the value a NaN.
    if ((bits & 0x7FFFFFFFu) > 0x7F800000u) {
        return static_cast<std::uint16_t>((bits >> 16) | 0x40u);
    }
    // Round to nearest even. 0x3F808000 is exactly halfway with a kept low bit of 0, so adding
    // 0x7FFF gives 0x3F80FFFF, which truncates to 0x3F80. 0x3F818000 has a low bit of 1, so adding
    // 0x8000 gives 0x3F820000, which truncates to 0x3F82.
    bits += 0x7FFFu + ((bits >> 16) & 1u);
    return static_cast<std::uint16_t>(bits >> 16);
}

// Exact, since bfloat16 is the top half of a float.
float fromBfloat16(std::uint16_t bits) noexcept { return std::bit_cast<float>(static_cast<std::uint32_t>(bits) << 16); }

// float32 is stored unpadded, row after row. The other forms round rows up to whole panels and
// columns up to pairs or quads. With 64-row panels, 70 rows by 5 columns take 2 * 3 * 64 * 2 * 2 =
// 1536 bytes in bfloat16 and 2 * 2 * 64 * 4 = 1024 bytes in int8.
std::size_t PackedMatrix::panelBytes(MatrixPrecision precision, std::size_t rows, std::size_t columns) noexcept
{
    const std::size_t panels = (rows + kPanel - 1) / kPanel;
    switch (precision) {
    case MatrixPrecision::float32: return rows * columns * sizeof(float);
    case MatrixPrecision::bfloat16: return panels * ((columns + 1) / 2) * kPanel * 2 * sizeof(std::uint16_t);
    case MatrixPrecision::int8: return panels * ((columns + 3) / 4) * kPanel * 4;
    }
    return 0;
}

std::size_t PackedMatrix::rowBytes(MatrixPrecision precision, std::size_t rows) noexcept
{
    // Size of the scale array and of the sum array, one 4-byte entry per padded row. Only int8 has
    // them; the other forms use 0.
    return precision == MatrixPrecision::int8 ? (rows + kPanel - 1) / kPanel * kPanel * sizeof(float) : 0;
}

PackedMatrix::PackedMatrix(MatrixPrecision precision, std::size_t rows, std::size_t columns, const float* w,
    std::size_t rowStride, std::size_t columnStride)
    : precision_(precision)
    , rows_(rows)
    , columns_(columns)
    , ownedPanels_(panelBytes(precision, rows, columns))
{
    // The two strides let a transposed or strided source be packed without copying it first.
    const auto at = [&](std::size_t r, std::size_t c) { return w[r * rowStride + c * columnStride]; };
    panels_ = ownedPanels_.data();
    switch (precision) {
    case MatrixPrecision::float32: {
        auto* out = reinterpret_cast<float*>(ownedPanels_.data());
        for (std::size_t r = 0; r < rows; ++r) {
            for (std::size_t c = 0; c < columns; ++c) {
                out[r * columns + c] = at(r, c);
            }
        }
        break;
    }
    case MatrixPrecision::bfloat16: {
        auto* out = reinterpret_cast<std::uint16_t*>(ownedPanels_.data());
        const std::size_t pairs = (columns + 1) / 2;
        for (std::size_t r = 0; r < rows; ++r) {
            // Each pair of columns in a panel holds kPanel rows of two values each. With 64-row
            // panels and 5 columns (3 pairs), row 70 begins at 1 * 3 * 128 + 6 * 2 = 396, and its
            // column 3 lands at 396 + 1 * 128 + 1 = 525.
            std::uint16_t* panel = out + (r / kPanel) * pairs * kPanel * 2 + (r % kPanel) * 2;
            for (std::size_t c = 0; c < columns; ++c) {
                panel[(c / 2) * kPanel * 2 + (c % 2)] = toBfloat16(at(r, c));
            }
        }
        break;
    }
    case MatrixPrecision::int8: {
        auto* out = reinterpret_cast<std::int8_t*>(ownedPanels_.data());
        const std::size_t quads = (columns + 3) / 4;
        // Scales and sums get a slot for every padded row, so the kernels' full 16-lane loads stay
        // inside the arrays.
        ownedScales_ = AlignedArray<float>(panels() * kPanel);
        ownedSums_ = AlignedArray<std::int32_t>(panels() * kPanel);
        scales_ = ownedScales_.data();
        sums_ = ownedSums_.data();
        for (std::size_t r = 0; r < rows; ++r) {
            float largest = 0;
            for (std::size_t c = 0; c < columns; ++c) {
                largest = std::max(largest, std::fabs(at(r, c)));
            }
            // Symmetric per-row scaling: the row [0.5, -1.27, 0] has a largest magnitude of 1.27,
            // so scale is 0.01 and the values become 50, -127 and 0, with a sum of -77. An
            // all-zero row uses scale 1 to avoid dividing by zero.
            const float scale = largest > 0 ? largest / 127.0f : 1.0f;
            ownedScales_.data()[r] = scale;
            std::int8_t* panel = out + (r / kPanel) * quads * kPanel * 4 + (r % kPanel) * 4;
            std::int32_t sum = 0;
            for (std::size_t c = 0; c < columns; ++c) {
                const float q = std::clamp(std::nearbyint(at(r, c) / scale), -127.0f, 127.0f);
                panel[(c / 4) * kPanel * 4 + (c % 4)] = static_cast<std::int8_t>(q);
                // The sum lets the kernels undo the +128 offset carried by the inputs.
                sum += static_cast<std::int32_t>(q);
            }
            ownedSums_.data()[r] = sum;
        }
        break;
    }
    }
}

// Wraps already packed bytes without packing, after checking that each size matches what the
// constructor would produce. owner keeps the backing storage alive for as long as the matrix holds
// the pointers.
PackedMatrix PackedMatrix::view(MatrixPrecision precision, std::size_t rows, std::size_t columns, std::span<const std::byte> panels,
    std::span<const std::byte> scales, std::span<const std::byte> sums, std::shared_ptr<const void> owner)
{
    if (panels.size() != panelBytes(precision, rows, columns) || scales.size() != rowBytes(precision, rows)
        || sums.size() != rowBytes(precision, rows)) {
        throw std::invalid_argument(std::string("the arrays do not match a ") + toString(precision) + " matrix of "
            + std::to_string(rows) + " x " + std::to_string(columns));
    }
    PackedMatrix matrix;
    matrix.precision_ = precision;
    matrix.rows_ = rows;
    matrix.columns_ = columns;
    matrix.panels_ = panels.data();
    // Non-int8 views pass empty scale and sum arrays, which are stored as null.
    matrix.scales_ = scales.empty() ? nullptr : reinterpret_cast<const float*>(scales.data());
    matrix.sums_ = sums.empty() ? nullptr : reinterpret_cast<const std::int32_t*>(sums.data());
    // A placeholder is used when no owner is given, so owner_ is never empty.
    matrix.owner_ = owner ? std::move(owner) : std::make_shared<int>(0);
    return matrix;
}

std::size_t PackedMatrix::bytes() const noexcept
{
    return panelBytes(precision_, rows_, columns_) + 2 * rowBytes(precision_, rows_);
}

std::span<const std::byte> PackedMatrix::panelArray() const noexcept
{
    // A matrix that has no panels reports an empty span rather than a size it does not hold.
    return { static_cast<const std::byte*>(panels_), panels_ == nullptr ? 0 : panelBytes(precision_, rows_, columns_) };
}

std::span<const std::byte> PackedMatrix::scaleArray() const noexcept
{
    return { reinterpret_cast<const std::byte*>(scales_), scales_ == nullptr ? 0 : rowBytes(precision_, rows_) };
}

std::span<const std::byte> PackedMatrix::sumArray() const noexcept
{
    return { reinterpret_cast<const std::byte*>(sums_), sums_ == nullptr ? 0 : rowBytes(precision_, rows_) };
}

// Unpacks one row back to floats; int8 entries are multiplied by the row's scale, so the result
// approximates the original weights.
void PackedMatrix::row(std::size_t r, float* out) const noexcept
{
    const std::size_t panel = r / kPanel;
    const std::size_t within = r % kPanel;
    switch (precision_) {
    case MatrixPrecision::float32:
        std::memcpy(out, float32Data() + r * columns_, columns_ * sizeof(float));
        break;
    case MatrixPrecision::bfloat16: {
        const std::size_t pairs = (columns_ + 1) / 2;
        const std::uint16_t* base = bfloat16Data() + panel * pairs * kPanel * 2 + within * 2;
        for (std::size_t c = 0; c < columns_; ++c) {
            out[c] = fromBfloat16(base[(c / 2) * kPanel * 2 + (c % 2)]);
        }
        break;
    }
    case MatrixPrecision::int8: {
        const std::size_t quads = (columns_ + 3) / 4;
        const std::int8_t* base = int8Data() + panel * quads * kPanel * 4 + within * 4;
        const float scale = scales_[r];
        for (std::size_t c = 0; c < columns_; ++c) {
            out[c] = static_cast<float>(base[(c / 4) * kPanel * 4 + (c % 4)]) * scale;
        }
        break;
    }
    }
}

namespace kernels {

namespace {

#if defined(__x86_64__)

// Converts 32 floats per step into one 512-bit vector of bfloat16 values.
AURALIS_BF16_TARGET void convertToBfloat16Avx512(const float* input, std::uint16_t* output, std::size_t count)
{
    std::size_t i = 0;
    for (; i + 32 <= count; i += 32) {
        // The instruction puts its second operand in the low half, so the higher 16 inputs go
        // first to keep the outputs in order.
        const __m512bh packed = _mm512_cvtne2ps_pbh(_mm512_loadu_ps(input + i + 16), _mm512_loadu_ps(input + i));
        _mm512_storeu_si512(output + i, reinterpret_cast<const __m512i&>(packed));
    }
    // For count 40 the loop covers 32, leaving rest 8: low mask 0xFF, high mask 0 and store mask
    // 0xFF. Masked loads read zeros past the end and the masked store writes only 8 outputs.
    if (i < count) {
        const auto rest = static_cast<unsigned>(count - i);
        const __mmask16 low = static_cast<__mmask16>(rest >= 16 ? 0xFFFFu : (1u << rest) - 1u);
        const __mmask16 high = static_cast<__mmask16>(rest <= 16 ? 0u : (1u << (rest - 16)) - 1u);
        const __m512bh packed
            = _mm512_cvtne2ps_pbh(_mm512_maskz_loadu_ps(high, input + i + 16), _mm512_maskz_loadu_ps(low, input + i));
        const __mmask32 mask = static_cast<__mmask32>(rest >= 32 ? 0xFFFFFFFFu : (1u << rest) - 1u);
        _mm512_mask_storeu_epi16(output + i, mask, reinterpret_cast<const __m512i&>(packed));
    }
}

// Four unaligned bytes, either two bfloat16 values or four uint8 inputs, read as one int32 so they
// can be broadcast to every lane.
inline std::int32_t loadPair(const void* p)
{
    std::int32_t value;
    std::memcpy(&value, p, sizeof value);
    return value;
}

// One tile of MR rows by 64 outputs over `pairs` column pairs: 4 x MR accumulators stay in
// registers; each pair costs 4 loads of W, MR broadcasts of A and 4 x MR vdpbf16ps.
template <int MR>
AURALIS_BF16_TARGET inline void tileBfloat16(const std::uint16_t* a, std::size_t lda, const std::uint16_t* b,
    std::size_t pairs, float* c, std::size_t ldc, const __mmask16* masks, bool load)
{
    __m512 acc[MR][4];
#pragma GCC unroll 6
    for (int r = 0; r < MR; ++r) {
#pragma GCC unroll 4
        for (int q = 0; q < 4; ++q) {
            // load is false only on a first pass that is not accumulating, so the tile starts from
            // zero instead of whatever C already holds.
            acc[r][q] = load ? _mm512_maskz_loadu_ps(masks[q], c + r * ldc + 16 * q) : _mm512_setzero_ps();
        }
    }
    for (std::size_t p = 0; p < pairs; ++p) {
        const std::uint16_t* bp = b + p * 2 * kPanel;
        __m512i w[4];
#pragma GCC unroll 4
        for (int q = 0; q < 4; ++q) {
            w[q] = _mm512_loadu_si512(bp + 32 * q);
        }
#pragma GCC unroll 6
        for (int r = 0; r < MR; ++r) {
            // The row's pair of A values is broadcast to all 16 lanes, meeting each row's weight
            // pair in W.
            const __m512i x = _mm512_set1_epi32(loadPair(a + r * lda + 2 * p));
#pragma GCC unroll 4
            for (int q = 0; q < 4; ++q) {
                acc[r][q] = _mm512_dpbf16_ps(acc[r][q], reinterpret_cast<const __m512bh&>(x), reinterpret_cast<const __m512bh&>(w[q]));
            }
        }
    }
#pragma GCC unroll 6
    for (int r = 0; r < MR; ++r) {
#pragma GCC unroll 4
        for (int q = 0; q < 4; ++q) {
            // Masked stores leave the columns of C past n untouched in the last, partial panel.
            _mm512_mask_storeu_ps(c + r * ldc + 16 * q, masks[q], acc[r][q]);
        }
    }
}

AURALIS_BF16_TARGET void gemmBfloat16Avx512(std::size_t m, std::size_t n, std::size_t columnPairs, const std::uint16_t* a,
    std::size_t lda, const std::uint16_t* panels, std::size_t panelBegin, std::size_t panelEnd, float* c, std::size_t ldc,
    bool accumulate)
{
    // Column pairs per pass: one panel's slice of W (pairs x 256 bytes) stays in L1 while the
    // row tiles go past it; a single tile streams the whole row.
    const std::size_t block = m <= 6 ? std::max<std::size_t>(columnPairs, 1) : 96;
    // The "kb == 0" clause forces one pass when columnPairs is 0, so a non-accumulating call still
    // writes zeros into C. The break below then ends the loop.
    for (std::size_t kb = 0; kb < columnPairs || kb == 0; kb += block) {
        const std::size_t pairs = std::min(block, columnPairs - kb);
        // Blocks after the first must add to the partial sums already stored in C.
        const bool load = accumulate || kb > 0;
        for (std::size_t panel = panelBegin; panel < panelEnd; ++panel) {
            const std::size_t first = panel * kPanel;
            const std::size_t valid = std::min(kPanel, n - first);
            __mmask16 masks[4];
            // For n = 100, panel 1 has 36 valid rows: masks 0xFFFF, 0xFFFF, 0x000F and 0.
            for (std::size_t q = 0; q < 4; ++q) {
                const std::size_t left = valid > 16 * q ? valid - 16 * q : 0;
                masks[q] = static_cast<__mmask16>(left >= 16 ? 0xFFFFu : (1u << left) - 1u);
            }
            // Panels are columnPairs pairs long, and kb selects this block's slice. A advances by
            // the same number of pairs, so its rows must be stored as column pairs with lda
            // counted in bfloat16 elements.
            const std::uint16_t* b = panels + (panel * columnPairs + kb) * 2 * kPanel;
            const std::uint16_t* ak = a + 2 * kb;
            float* cp = c + first;
            std::size_t i = 0;
            // Six rows at a time keep 24 accumulators in registers; the switch handles the
            // remaining one to five rows.
            for (; i + 6 <= m; i += 6) {
                tileBfloat16<6>(ak + i * lda, lda, b, pairs, cp + i * ldc, ldc, masks, load);
            }
            switch (m - i) {
            case 5: tileBfloat16<5>(ak + i * lda, lda, b, pairs, cp + i * ldc, ldc, masks, load); break;
            case 4: tileBfloat16<4>(ak + i * lda, lda, b, pairs, cp + i * ldc, ldc, masks, load); break;
            case 3: tileBfloat16<3>(ak + i * lda, lda, b, pairs, cp + i * ldc, ldc, masks, load); break;
            case 2: tileBfloat16<2>(ak + i * lda, lda, b, pairs, cp + i * ldc, ldc, masks, load); break;
            case 1: tileBfloat16<1>(ak + i * lda, lda, b, pairs, cp + i * ldc, ldc, masks, load); break;
            default: break;
            }
        }
        if (columnPairs == 0) {
            break;
        }
    }
}

// Computes y = W x for one range of panels, with x from quantizeForInt8 and W from the int8
// PackedMatrix. vpdpbusd multiplies the unsigned input bytes by the signed weight bytes and adds
// each group of four products into an int32 lane.
AURALIS_VNNI_TARGET void gemvInt8Avx512(std::size_t n, std::size_t columnQuads, const std::uint8_t* x, float xScale,
    const std::int8_t* panels, const float* rowScales, const std::int32_t* rowSums, std::size_t panelBegin,
    std::size_t panelEnd, float* y, bool accumulate)
{
    const __m512 inputScale = _mm512_set1_ps(xScale);
    for (std::size_t panel = panelBegin; panel < panelEnd; ++panel) {
        const std::int8_t* w = panels + panel * columnQuads * 4 * kPanel;
        // Two sets of accumulators, even and odd quads, hide the vpdpbusd latency.
        __m512i even[4], odd[4];
        for (int q = 0; q < 4; ++q) {
            even[q] = _mm512_setzero_si512();
            odd[q] = _mm512_setzero_si512();
        }
        std::size_t g = 0;
        // Two quads per step, one into each accumulator set.
        for (; g + 2 <= columnQuads; g += 2) {
            const __m512i x0 = _mm512_set1_epi32(loadPair(x + 4 * g));
            const __m512i x1 = _mm512_set1_epi32(loadPair(x + 4 * g + 4));
            const std::int8_t* wg = w + g * 4 * kPanel;
#pragma GCC unroll 4
            for (int q = 0; q < 4; ++q) {
                even[q] = _mm512_dpbusd_epi32(even[q], x0, _mm512_loadu_si512(wg + 64 * q));
                odd[q] = _mm512_dpbusd_epi32(odd[q], x1, _mm512_loadu_si512(wg + 4 * kPanel + 64 * q));
            }
        }
        // An odd final quad goes into the even set.
        if (g < columnQuads) {
            const __m512i x0 = _mm512_set1_epi32(loadPair(x + 4 * g));
            const std::int8_t* wg = w + g * 4 * kPanel;
            for (int q = 0; q < 4; ++q) {
                even[q] = _mm512_dpbusd_epi32(even[q], x0, _mm512_loadu_si512(wg + 64 * q));
            }
        }
        const std::size_t first = panel * kPanel;
        const std::size_t valid = std::min(kPanel, n - first);
        for (std::size_t q = 0; q < 4; ++q) {
            const std::size_t left = valid > 16 * q ? valid - 16 * q : 0;
            if (left == 0) {
                // Stops once the panel's valid rows are covered.
                break;
            }
            const auto mask = static_cast<__mmask16>(left >= 16 ? 0xFFFFu : (1u << left) - 1u);
            // The inputs carry an offset of 128: remove 128 times each row's weight sum. (The
            // zero-masked forms: GCC 12 warns about the plain ones' undefined pass-through.)
            const __m512i sums = _mm512_maskz_slli_epi32(mask, _mm512_loadu_si512(rowSums + first + 16 * q), 7);
            const __m512i dots = _mm512_sub_epi32(_mm512_add_epi32(even[q], odd[q]), sums);
            // Example: sum((q + 128) * w) = sum(q * w) + 128 * sum(w), so after subtracting the
            // second term the dot product is scaled back by the input scale and the row's scale.
            __m512 value = _mm512_mul_ps(_mm512_mul_ps(_mm512_maskz_cvtepi32_ps(mask, dots), inputScale), _mm512_loadu_ps(rowScales + first + 16 * q));
            if (accumulate) {
                value = _mm512_add_ps(value, _mm512_maskz_loadu_ps(mask, y + first + 16 * q));
            }
            _mm512_mask_storeu_ps(y + first + 16 * q, mask, value);
        }
    }
}

#endif

} // namespace

void convertToBfloat16(const float* input, std::uint16_t* output, std::size_t count)
{
#if defined(__x86_64__)
    // Uses the vector path only when AVX-512 BF16 was detected; otherwise converts element by
    // element with the same rounding.
    if (cpuFeatures().avx512bf16) {
        convertToBfloat16Avx512(input, output, count);
        return;
    }
#endif
    for (std::size_t i = 0; i < count; ++i) {
        output[i] = toBfloat16(input[i]);
    }
}

// Writes the same pair-interleaved panel layout as the PackedMatrix constructor, but with
// panelPairs as the pair stride of each panel, which may exceed the pairs needed for this matrix's
// columns.
void packBfloat16Panels(std::size_t rows, std::size_t columns, const float* w, std::size_t rowStride, std::size_t columnStride,
    std::uint16_t* out, std::size_t panelPairs)
{
    const std::size_t pairs = (columns + 1) / 2;
    const std::size_t panels = (rows + kPanel - 1) / kPanel;
    for (std::size_t panel = 0; panel < panels; ++panel) {
        const std::size_t first = panel * kPanel;
        const std::size_t valid = std::min(kPanel, rows - first);
        for (std::size_t p = 0; p < pairs; ++p) {
            std::uint16_t* target = out + (panel * panelPairs + p) * 2 * kPanel;
            const std::size_t c = 2 * p;
            const bool second = c + 1 < columns;
            for (std::size_t r = 0; r < valid; ++r) {
                const float* source = w + (first + r) * rowStride + c * columnStride;
                target[2 * r] = toBfloat16(source[0]);
                // An odd final column is paired with 0, so the padded half adds nothing to the dot
                // products.
                target[2 * r + 1] = second ? toBfloat16(source[columnStride]) : std::uint16_t { 0 };
            }
            // Rows past the end of the last panel are zero-filled as well.
            std::fill(target + 2 * valid, target + 2 * kPanel, std::uint16_t { 0 });
        }
    }
}

void gemmBfloat16(std::size_t m, std::size_t n, std::size_t columnPairs, const std::uint16_t* a, std::size_t lda,
    const std::uint16_t* panels, std::size_t panelBegin, std::size_t panelEnd, float* c, std::size_t ldc, bool accumulate)
{
#if defined(__x86_64__)
    // Uses the vector path only when AVX-512 BF16 was detected.
    if (cpuFeatures().avx512bf16) {
        gemmBfloat16Avx512(m, n, columnPairs, a, lda, panels, panelBegin, panelEnd, c, ldc, accumulate);
        return;
    }
#endif
    // Portable form of the same arithmetic (products of bfloat16 values, float sums), for
    // processors without the instructions; the runtime only picks bfloat16 where they exist.
    for (std::size_t i = 0; i < m; ++i) {
        for (std::size_t panel = panelBegin; panel < panelEnd; ++panel) {
            for (std::size_t r = 0; r < kPanel && panel * kPanel + r < n; ++r) {
                // Reads C when accumulating, so the same call can add several products into one
                // output, as the vector path does.
                float sum = accumulate ? c[i * ldc + panel * kPanel + r] : 0.0f;
                for (std::size_t p = 0; p < columnPairs; ++p) {
                    const std::uint16_t* w = panels + (panel * columnPairs + p) * 2 * kPanel + 2 * r;
                    sum += fromBfloat16(a[i * lda + 2 * p]) * fromBfloat16(w[0]) + fromBfloat16(a[i * lda + 2 * p + 1]) * fromBfloat16(w[1]);
                }
                c[i * ldc + panel * kPanel + r] = sum;
            }
        }
    }
}

void gemvInt8(std::size_t n, std::size_t columnQuads, const std::uint8_t* x, float xScale, const std::int8_t* panels,
    const float* rowScales, const std::int32_t* rowSums, std::size_t panelBegin, std::size_t panelEnd, float* y, bool accumulate)
{
#if defined(__x86_64__)
    // Uses the vector path only when VNNI was detected.
    if (cpuFeatures().avx512vnni) {
        gemvInt8Avx512(n, columnQuads, x, xScale, panels, rowScales, rowSums, panelBegin, panelEnd, y, accumulate);
        return;
    }
#endif
    for (std::size_t panel = panelBegin; panel < panelEnd; ++panel) {
        for (std::size_t r = 0; r < kPanel && panel * kPanel + r < n; ++r) {
            const std::size_t row = panel * kPanel + r;
            std::int32_t dot = 0;
            for (std::size_t g = 0; g < 4 * columnQuads; ++g) {
                // Loops over every padded input, including quantizeForInt8's padding of 128.
                dot += static_cast<std::int32_t>(x[g]) * panels[(panel * columnQuads + g / 4) * 4 * kPanel + 4 * r + g % 4];
            }
            // Removes the +128 input offset using the row sum, then applies both scales.
            const float value = static_cast<float>(dot - 128 * rowSums[row]) * xScale * rowScales[row];
            y[row] = accumulate ? y[row] + value : value;
        }
    }
}

// Quantizes a vector symmetrically to signed values in -127..127 and stores them offset by 128 as
// unsigned bytes, as vpdpbusd requires, returning the scale. For x = [2.54, -1.0] the scale is
// 0.02, so q is 127 and -50, stored as 255 and 78.
float quantizeForInt8(const float* x, std::size_t count, std::uint8_t* out)
{
    float largest = 0;
    for (std::size_t i = 0; i < count; ++i) {
        largest = std::max(largest, std::fabs(x[i]));
    }
    const float scale = largest > 0 ? largest / 127.0f : 1.0f;
    const float inverse = 1.0f / scale;
    for (std::size_t i = 0; i < count; ++i) {
        const float q = std::clamp(std::nearbyint(x[i] * inverse), -127.0f, 127.0f);
        out[i] = static_cast<std::uint8_t>(static_cast<int>(q) + 128);
    }
    // Pads out to a multiple of 4 with 128, which stands for zero after the offset. out must
    // therefore have room for count rounded up to 4.
    for (std::size_t i = count; i % 4 != 0; ++i) {
        out[i] = 128;
    }
    return scale;
}

} // namespace kernels
} // namespace auralis::runtime
