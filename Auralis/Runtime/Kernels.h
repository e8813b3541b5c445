#pragma once

#include <cstddef>
#include <cstdint>

namespace auralis::runtime {

class PackedMatrix;
class ThreadPool;

namespace kernels {

// Makes OpenBLAS run every call on the calling thread. The runtime partitions its products
// over its own pools, and OpenBLAS's own threads would otherwise spin against them.
void useSingleThreadedBlas();

enum class Activation {
    none,
    gelu,
};

// C[M x N] = A[M x K] * W^T (+ beta * C) + bias, then the activation, with W stored
// [N x K] row-major (the PyTorch Linear layout). Rows of A, W and C are lda, ldw and ldc
// floats apart. `bias` may be null. Large M is split over rows, small M over columns.
void linear(ThreadPool& pool, std::size_t m, std::size_t n, std::size_t k, const float* a, std::size_t lda,
    const float* w, std::size_t ldw, const float* bias, float beta, float* c, std::size_t ldc,
    Activation activation = Activation::none);

// The same product with W held by a PackedMatrix, computed in its precision: float32 as
// above; bfloat16 with A rounded to bfloat16 and float sums; int8 with each row of A rounded
// to 8 bits. `beta` is 0 or 1. Many rows are split over threads by rows, few by panels of W.
void linear(ThreadPool& pool, std::size_t m, const float* a, std::size_t lda, const PackedMatrix& w, const float* bias,
    float beta, float* c, std::size_t ldc, Activation activation = Activation::none);

// Row-wise LayerNorm with eps 1e-5 over `width` values, biased variance.
void layerNorm(ThreadPool& pool, std::size_t rows, std::size_t width, const float* input, std::size_t ldIn,
    const float* gamma, const float* beta, float* output, std::size_t ldOut);
void layerNormRow(std::size_t width, const float* input, const float* gamma, const float* beta, float* output);

// Exact (erf) GELU, in place.
void geluInPlace(float* values, std::size_t count);
float gelu(float x);

// Softmax over `count` values in place; returns nothing, leaves probabilities summing to 1.
void softmaxInPlace(float* values, std::size_t count);

// values[i] = exp(values[i] - max(values)); returns their sum (a softmax left unnormalised).
float expShiftedInPlace(float* values, std::size_t count);

// y[i] = exp(x[i]) for a vector, accurate to a few float ulps; 0 below about -87.34, where exp
// leaves the normal floats (so exp(-inf) is 0).
void expInPlace(float* values, std::size_t count);

float dot(const float* a, const float* b, std::size_t count);
// y += alpha * x
void axpy(float alpha, const float* x, float* y, std::size_t count);

} // namespace kernels
} // namespace auralis::runtime
