// The runtime's own bfloat16 kernels against oneDNN's bfloat16 matmul on the same products,
// for choosing between them: the encoder's linear layers (1500 rows) and the decoder's
// matrix-vector products (one row, the logits included). Both read bfloat16 weights laid out
// once beforehand (our panels, oneDNN's preferred format through a reorder) and bfloat16
// inputs, and write float32. Built only where oneDNN (libdnnl-dev) is installed; it threads
// with OpenMP, given the same thread count as our pool.
//
// Run: build-bench/bin/hushnote_bench --benchmark_filter=KernelChoice
#include "Auralis/Runtime/Kernels.h"
#include "Auralis/Runtime/PackedMatrix.h"
#include "Auralis/Runtime/ThreadPool.h"

#include <benchmark/benchmark.h>
#include <oneapi/dnnl/dnnl.hpp>
#include <omp.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace {

using namespace auralis::runtime;

// Reads the thread count from HUSHNOTE_BENCH_THREADS; unset, non-numeric (atoi gives 0) or
// non-positive values fall back to the hardware concurrency, so both kernel families get the same
// count.
int benchThreads()
{
    const char* value = std::getenv("HUSHNOTE_BENCH_THREADS");
    const int threads = value != nullptr ? std::atoi(value) : 0;
    return threads > 0 ? threads : static_cast<int>(std::thread::hardware_concurrency());
}

// One product shape: an m×k input times n×k weights giving an m×n float32 output, repeated `count`
// times in the set.
struct Product {
    int m, n, k, count;
};

// One encoder's linear layers (12 layers: fused query/key/value, output, two MLP matrices).
const std::vector<Product> kEncoder = {
    { 1500, 2304, 768, 12 },
    { 1500, 768, 768, 12 },
    { 1500, 3072, 768, 12 },
    { 1500, 768, 3072, 12 },
};

// One decoder step's matrix-vector products (12 layers: self query/key/value and output,
// cross query and output, two MLP matrices) and the logits over the tied embedding.
const std::vector<Product> kDecoder = {
    { 1, 2304, 768, 12 },
    { 1, 768, 768, 36 },
    { 1, 3072, 768, 12 },
    { 1, 768, 3072, 12 },
    { 1, 51865, 768, 1 },
};

// Each output element costs k multiply-adds, so 2·m·n·k per product; the first encoder row gives
// 2·1500·2304·768·12 ≈ 63.7 GFLOP per run.
double flops(const std::vector<Product>& products)
{
    double total = 0;
    for (const auto& p : products) {
        total += 2.0 * p.m * p.n * p.k * p.count;
    }
    return total;
}

// Weight traffic only, at 2 bytes per bfloat16 value: the logits product alone is 51865·768·2 ≈
// 79.7 MB; inputs and outputs are not counted.
double weightBytes(const std::vector<Product>& products)
{
    double total = 0;
    for (const auto& p : products) {
        total += 2.0 * p.n * p.k * p.count;
    }
    return total;
}

// The input buffer is sized once for the biggest product, and every product reads its own m·k
// prefix of it.
std::size_t largestInput(const std::vector<Product>& products)
{
    std::size_t largest = 0;
    for (const auto& p : products) {
        largest = std::max(largest, static_cast<std::size_t>(p.m) * p.k);
    }
    return largest;
}

// Likewise for the shared output, which each product overwrites; for the decoder set the logits'
// 51865 floats decide the size.
std::size_t largestOutput(const std::vector<Product>& products)
{
    std::size_t largest = 0;
    for (const auto& p : products) {
        largest = std::max(largest, static_cast<std::size_t>(p.m) * p.n);
    }
    return largest;
}

// Uniform values in [-1, 1) from a fixed seed, so both families multiply identical weights (seed
// 3) and inputs (seed 5).
std::vector<float> randomValues(std::size_t count, unsigned seed)
{
    std::vector<float> values(count);
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> distribution(-1.0f, 1.0f);
    for (auto& v : values) {
        v = distribution(random);
    }
    return values;
}

// Every product gets weights of its own (count copies), so the decoder set streams its
// weights from memory as a real step does.
struct OwnKernels {
    // Each of the `count` copies is packed into its own PackedMatrix, so repeated layers do not
    // share cached weights.
    explicit OwnKernels(const std::vector<Product>& products)
        : pool(benchThreads())
    {
        for (const auto& p : products) {
            const auto w = randomValues(static_cast<std::size_t>(p.n) * p.k, 3);
            for (int i = 0; i < p.count; ++i) {
                weights.push_back(std::make_unique<PackedMatrix>(MatrixPrecision::bfloat16, p.n, p.k, w.data(), p.k));
                shapes.push_back(p);
            }
        }
        input = randomValues(largestInput(products), 5);
        output.resize(largestOutput(products));
    }

    void run()
    {
        for (std::size_t i = 0; i < weights.size(); ++i) {
            const auto& p = shapes[i];
            // The products run one after another on the shared input and output buffers; only the
            // time matters, not the results.
            kernels::linear(pool, p.m, input.data(), p.k, *weights[i], nullptr, 0.0f, output.data(), p.n);
        }
    }

    ThreadPool pool;
    std::vector<Product> shapes;
    std::vector<std::unique_ptr<PackedMatrix>> weights;
    std::vector<float> input;
    std::vector<float> output;
};

// Weights are declared with format `any` so oneDNN picks its preferred layout, then reordered once
// into it from the plain column-major copy.
struct OneDnn {
    explicit OneDnn(const std::vector<Product>& products)
        : engine(dnnl::engine::kind::cpu, 0)
        , stream(engine)
    {
        using dt = dnnl::memory::data_type;
        using tag = dnnl::memory::format_tag;
        const auto input = randomValues(largestInput(products), 5);
        inputRounded.resize(input.size());
        // The input is rounded to bfloat16 here, whereas OwnKernels receives float32 input.
        kernels::convertToBfloat16(input.data(), inputRounded.data(), input.size());
        output.resize(largestOutput(products));
        std::vector<std::uint16_t> rounded;
        for (const auto& p : products) {
            const dnnl::memory::desc source({ p.m, p.k }, dt::bf16, tag::ab);
            const dnnl::memory::desc anyWeights({ p.k, p.n }, dt::bf16, tag::any);
            const dnnl::memory::desc destination({ p.m, p.n }, dt::f32, tag::ab);
            const dnnl::matmul::primitive_desc description(dnnl::matmul::desc(source, anyWeights, destination), engine);
            // Overwritten for each product, so the label shows the implementation chosen for the
            // last shape in the set.
            implementation = description.impl_info_str();
            // PyTorch's [n x k] weights are [k x n] in column-major order ("ba").
            const auto w = randomValues(static_cast<std::size_t>(p.n) * p.k, 3);
            rounded.resize(w.size());
            kernels::convertToBfloat16(w.data(), rounded.data(), w.size());
            // Wraps `rounded` without owning it, so the reorders below must finish before the next
            // product resizes that buffer.
            dnnl::memory plain({ { p.k, p.n }, dt::bf16, tag::ba }, engine, rounded.data());
            for (int i = 0; i < p.count; ++i) {
                dnnl::memory packed(description.weights_desc(), engine);
                dnnl::reorder(plain, packed).execute(stream, plain, packed);
                // Waiting after each reorder keeps `rounded` alive and unchanged while oneDNN
                // still reads it.
                stream.wait();
                // Source and destination wrap inputRounded and output directly, so those vectors
                // must not be resized once steps exist.
                Step step { dnnl::matmul(description), std::move(packed), dnnl::memory(source, engine, inputRounded.data()),
                    dnnl::memory(destination, engine, output.data()) };
                steps.push_back(std::move(step));
            }
        }
    }

    void run()
    {
        // Execution is only queued on the stream; the wait below makes the timed iteration include
        // completion.
        for (auto& step : steps) {
            step.product.execute(stream, { { DNNL_ARG_SRC, step.source }, { DNNL_ARG_WEIGHTS, step.weights }, { DNNL_ARG_DST, step.destination } });
        }
        stream.wait();
    }

    struct Step {
        dnnl::matmul product;
        dnnl::memory weights, source, destination;
    };
    dnnl::engine engine;
    dnnl::stream stream;
    std::vector<Step> steps;
    std::vector<std::uint16_t> inputRounded;
    std::vector<float> output;
    std::string implementation;
};

// A readable name for the label; ISAs other than the four listed show as "another ISA".
const char* isaName()
{
    switch (dnnl::get_effective_cpu_isa()) {
    case dnnl::cpu_isa::avx512_core_bf16: return "avx512_core_bf16";
    case dnnl::cpu_isa::avx512_core_vnni: return "avx512_core_vnni";
    case dnnl::cpu_isa::avx512_core: return "avx512_core";
    case dnnl::cpu_isa::avx2: return "avx2";
    default: return "another ISA";
    }
}

template <typename Kernels>
void measure(benchmark::State& state, const std::vector<Product>& products)
{
    // Both families are skipped on such a CPU, so a comparison is only ever reported where the
    // bfloat16 instructions exist.
    if (!cpuFeatures().avx512bf16) {
        state.SkipWithError("no AVX512_BF16");
        return;
    }
    // Set before construction so oneDNN's OpenMP threads match the pool size that OwnKernels reads
    // from benchThreads().
    omp_set_num_threads(benchThreads());
    Kernels kernels(products);
    // An untimed first run absorbs first-touch and lazy-initialisation costs.
    kernels.run();
    for (auto _ : state) {
        kernels.run();
        benchmark::ClobberMemory();
    }
    // Iteration-invariant rates multiply the per-run totals by the iteration count and divide by
    // the elapsed time, giving GFLOP/s and GB/s.
    state.counters["GFLOP/s"] = benchmark::Counter(flops(products) * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["weight_GB/s"] = benchmark::Counter(weightBytes(products) * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
    if constexpr (std::is_same_v<Kernels, OneDnn>) {
        state.SetLabel(kernels.implementation + " on " + isaName());
    }
}

void BM_KernelChoiceEncoderOwn(benchmark::State& state) { measure<OwnKernels>(state, kEncoder); }
void BM_KernelChoiceEncoderOneDnn(benchmark::State& state) { measure<OneDnn>(state, kEncoder); }
void BM_KernelChoiceDecoderOwn(benchmark::State& state) { measure<OwnKernels>(state, kDecoder); }
void BM_KernelChoiceDecoderOneDnn(benchmark::State& state) { measure<OneDnn>(state, kDecoder); }

} // namespace

// Fixed iteration counts, with fewer for the far heavier encoder sets than for the decoder steps.
BENCHMARK(BM_KernelChoiceEncoderOwn)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_KernelChoiceEncoderOneDnn)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_KernelChoiceDecoderOwn)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);
BENCHMARK(BM_KernelChoiceDecoderOneDnn)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);
