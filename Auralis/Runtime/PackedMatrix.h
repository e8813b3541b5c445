#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <functional>
#include <new>
#include <string>
#include <span>

namespace auralis::runtime {

// What the processor offers the matrix kernels, read once with CPUID (and XGETBV, so a
// system that does not save the 512-bit registers counts as lacking them).
struct CpuFeatures {
    bool avx512 = false;     // AVX-512 F and BW, with the OS saving zmm state
    bool avx512bf16 = false; // vdpbf16ps and the bfloat16 conversions
    bool avx512vnni = false; // vpdpbusd
};
const CpuFeatures& cpuFeatures();

// How a weight matrix is stored and multiplied.
//  - float32: the reference path, row-major float, products through OpenBLAS.
//  - bfloat16: weights rounded to bfloat16 once, activations rounded to bfloat16 as matrix
//    inputs only, products accumulated in float32 (AVX512_BF16).
//  - int8: weights rounded to 8 bits with one float scale per output row, the input vector
//    to 8 bits with one scale, products accumulated in int32 (AVX512_VNNI). Made for the
//    decoder's matrix-vector products, which only read weights.
enum class MatrixPrecision {
    float32,
    bfloat16,
    int8,
};
const char* toString(MatrixPrecision precision);

// The precision the processor supports that comes closest to the one asked for: int8 (which
// needs AVX512_VNNI and AVX512_BF16) falls back to bfloat16, bfloat16 to float32.
MatrixPrecision supportedPrecision(MatrixPrecision wanted, const CpuFeatures& features = cpuFeatures());

// Memory aligned to a cache line, zero-filled.
template <typename T>
class AlignedArray {
public:
    AlignedArray() = default;
    explicit AlignedArray(std::size_t count)
        : size_(count)
    {
        const std::size_t bytes = ((count * sizeof(T) + 63) / 64) * 64;
        if (bytes != 0) {
            void* p = std::aligned_alloc(64, bytes);
            if (p == nullptr) {
                throw std::bad_alloc();
            }
            std::memset(p, 0, bytes);
            data_.reset(static_cast<T*>(p));
        }
    }
    T* data() noexcept { return data_.get(); }
    const T* data() const noexcept { return data_.get(); }
    std::size_t size() const noexcept { return size_; }

private:
    struct Free {
        void operator()(T* p) const noexcept { std::free(p); }
    };
    std::unique_ptr<T[], Free> data_;
    std::size_t size_ = 0;
};

// A weight matrix W with `rows` outputs and `columns` inputs (PyTorch's Linear layout),
// held the way its precision's kernels stream it:
//  - float32: row-major [rows x columns];
//  - bfloat16: panels of 64 rows; inside a panel, for each pair of columns, the 64 rows'
//    two values side by side ([columnPairs][64][2]), so one 64-byte load feeds one vdpbf16ps
//    for 16 outputs. Rows past the end of the last panel and an odd last column are zero.
//  - int8: the same panels over groups of four columns ([columnQuads][64][4]), for vpdpbusd;
//    a scale and the sum of the 8-bit values per row.
class PackedMatrix {
public:
    static constexpr std::size_t kPanelRows = 64;

    PackedMatrix() = default;
    // Element (r, c) of the source is w[r * rowStride + c * columnStride].
    PackedMatrix(MatrixPrecision precision, std::size_t rows, std::size_t columns, const float* w, std::size_t rowStride,
        std::size_t columnStride = 1);

    // Bytes of the panels (float32: the row-major matrix) and of the per-row scales and sums
    // (int8 only; 0 otherwise) of a matrix of this precision and shape.
    static std::size_t panelBytes(MatrixPrecision precision, std::size_t rows, std::size_t columns) noexcept;
    static std::size_t rowBytes(MatrixPrecision precision, std::size_t rows) noexcept;
    // A matrix whose arrays, already in this layout, live in memory `owner` keeps (a mapped
    // file): nothing is copied. The spans must hold panelBytes() and rowBytes() bytes (sums
    // and scales empty unless int8); throws std::invalid_argument otherwise.
    static PackedMatrix view(MatrixPrecision precision, std::size_t rows, std::size_t columns, std::span<const std::byte> panels,
        std::span<const std::byte> scales, std::span<const std::byte> sums, std::shared_ptr<const void> owner);
    // Whether the arrays are a view of memory the matrix does not own.
    bool isView() const noexcept { return owner_ != nullptr; }

    MatrixPrecision precision() const noexcept { return precision_; }
    std::size_t rows() const noexcept { return rows_; }
    std::size_t columns() const noexcept { return columns_; }
    std::size_t panels() const noexcept { return (rows_ + kPanelRows - 1) / kPanelRows; }
    // Bytes of weights a product reads.
    std::size_t bytes() const noexcept;
    // Row r as the products see it (rounded to bfloat16, or 8 bits times the row's scale), in
    // `columns()` floats: lets a lookup table tied to the matrix live only in packed form.
    void row(std::size_t r, float* out) const noexcept;

    const float* float32Data() const noexcept { return static_cast<const float*>(panels_); }
    const std::uint16_t* bfloat16Data() const noexcept { return static_cast<const std::uint16_t*>(panels_); }
    const std::int8_t* int8Data() const noexcept { return static_cast<const std::int8_t*>(panels_); }
    const float* rowScales() const noexcept { return scales_; }
    const std::int32_t* rowSums() const noexcept { return sums_; }
    // The arrays as stored, for writing them to a file.
    std::span<const std::byte> panelArray() const noexcept;
    std::span<const std::byte> scaleArray() const noexcept;
    std::span<const std::byte> sumArray() const noexcept;

private:
    MatrixPrecision precision_ = MatrixPrecision::float32;
    std::size_t rows_ = 0;
    std::size_t columns_ = 0;
    // Owned arrays, unless the matrix is a view.
    AlignedArray<std::byte> ownedPanels_;
    AlignedArray<float> ownedScales_;
    AlignedArray<std::int32_t> ownedSums_;
    const void* panels_ = nullptr;
    const float* scales_ = nullptr;
    const std::int32_t* sums_ = nullptr;
    std::shared_ptr<const void> owner_;
};

// Called with each of a stage's packed matrices and its name.
using PackedMatrixVisitor = std::function<void(const std::string& name, const PackedMatrix& matrix)>;

// bfloat16 with round-to-nearest-even (NaN stays NaN).
std::uint16_t toBfloat16(float value) noexcept;
float fromBfloat16(std::uint16_t bits) noexcept;

namespace kernels {

// Rounds `count` floats to bfloat16.
void convertToBfloat16(const float* input, std::uint16_t* output, std::size_t count);

// Rounds a float matrix to bfloat16 into the panel layout of PackedMatrix (bfloat16): element
// (r, c) is w[r * rowStride + c * columnStride]. Panels start `panelPairs` column pairs apart
// in `out` (at least (columns + 1) / 2), so a block of rows (starting on a panel) or of columns
// (starting on an even column) can be packed straight into a larger matrix's panels.
void packBfloat16Panels(std::size_t rows, std::size_t columns, const float* w, std::size_t rowStride, std::size_t columnStride,
    std::uint16_t* out, std::size_t panelPairs);

// C[m x n] (+)= A[m x k] * W^T on one thread for the panels [panelBegin, panelEnd) of a
// bfloat16 panel matrix W with `columnPairs` pairs per panel. A is bfloat16, row-major with
// `lda` (even) values per row, k padded with zeros to an even count. `accumulate` adds to C.
// Needs cpuFeatures().avx512bf16.
void gemmBfloat16(std::size_t m, std::size_t n, std::size_t columnPairs, const std::uint16_t* a, std::size_t lda,
    const std::uint16_t* panels, std::size_t panelBegin, std::size_t panelEnd, float* c, std::size_t ldc, bool accumulate);

// y[n] (+)= W x for panels [panelBegin, panelEnd) of an int8 panel matrix with `columnQuads`
// groups of four columns per panel; `x` holds the input rounded to 8 bits with an offset of
// 128 (value = (x - 128) * xScale), padded with 128. Needs cpuFeatures().avx512vnni.
void gemvInt8(std::size_t n, std::size_t columnQuads, const std::uint8_t* x, float xScale, const std::int8_t* panels,
    const float* rowScales, const std::int32_t* rowSums, std::size_t panelBegin, std::size_t panelEnd, float* y,
    bool accumulate);

// Rounds x to 8 bits for gemvInt8 (`out` has room for the count rounded up to 4); returns the scale.
float quantizeForInt8(const float* x, std::size_t count, std::uint8_t* out);

} // namespace kernels
} // namespace auralis::runtime
