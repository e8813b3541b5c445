// Speed of the model runtime on random weights of openai/whisper-small's shape (d_model 768,
// 12 + 12 layers, 12 heads, 80 mels, vocabulary 51865), on the float32 reference path (CPU
// only) and the fast paths (bfloat16 matrix products; 8-bit decoder weights), with the
// machine's own yardsticks measured in the same run: float32 and bfloat16 arithmetic peaks
// (register-only FMA / vdpbf16ps loops on every thread), OpenBLAS sgemm on the encoder's
// shapes, and the memory bandwidth of streaming reads. BM_ModelRuntimeTargets prints
// min / median / max of 5 timed iterations after one warm-up, the load average, and how the
// stages compare with the yardsticks.
//
// Targets (two threads): encoder <= 2.0 s per window; decoder step with a full 224-slot
// cache <= 11 ms in bfloat16, <= 7 ms with 8-bit weights.
//
// What a user feels, in the same run: loading the three stages from a warm page cache
// (target <= 0.3 s), the peak resident memory of `hushnote-transcribe` transcribing a 30 s
// file (its whole process's high-water mark, from wait4; target <= 600 MB, <= 450 MB with
// 8-bit decoder weights; the tool is looked for beside this benchmark's executable), and the
// end-to-end time of a 5 s and a 30 s file through the engine with the model already loaded
// (25 tokens per window, no temperature fallback: the time a user waits after releasing the
// key; target <= 0.6 s for the 5 s file).
//
// Kernel choice. Debian 12's OpenBLAS (0.3.21) is built without sbgemm; oneDNN (libdnnl-dev)
// brings its own OpenMP threads, which would fight the runtime's pool, so the bfloat16 and
// 8-bit products are our own AVX-512 kernels (Auralis/Runtime/PackedMatrix.cpp). Figures are
// in bench/README.md.
//
// Run: build-bench/bin/hushnote_bench --benchmark_filter=ModelRuntime
// (HUSHNOTE_BENCH_THREADS sets the thread count; default: one per hardware thread.)
#include "Auralis/Core/Auralis.h"
#include "Auralis/Runtime/Kernels.h"
#include "Auralis/Runtime/Model.h"
#include "Auralis/Runtime/ModelImporter.h"
#include "Auralis/Runtime/PackedMatrix.h"
#include "Auralis/Runtime/ThreadPool.h"

#include "tests/Support/WhisperCheckpoint.h"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <benchmark/benchmark.h>
#include <cblas.h>
#include <fcntl.h>
#include <immintrin.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace auralis::runtime;
namespace fs = std::filesystem;

constexpr int kD = 768;
constexpr int kLayers = 12;
constexpr int kFfn = 3072;
constexpr int kMels = 80;
constexpr int kVocab = 51865;
constexpr int kPositions = 1500;
constexpr int kSlots = 224;

int threadCount()
{
    if (const char* text = std::getenv("HUSHNOTE_BENCH_THREADS")) {
        return std::max(1, std::atoi(text));
    }
    return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

double encoderFlops()
{
    const double p = kPositions;
    const double d = kD;
    double flops = 2.0 * 2 * p * d * 3 * kMels + 2.0 * p * d * 3 * d;
    flops += kLayers * (2.0 * p * 3 * d * d + 2.0 * p * d * d + 2.0 * 2 * p * d * kFfn + 2.0 * 2 * p * p * d);
    return flops;
}

// Bytes a decoder step reads: the step's matrices (self q/k/v and output, cross query and
// output, both MLP layers, the tied embedding for the logits) in the given bytes per weight,
// plus the cross-attention keys and values (float32 on the reference path, else bfloat16).
double decoderStepBytes(double bytesPerWeight, double crossBytes)
{
    const double d = kD;
    const double weights = kLayers * (6 * d * d + 2 * d * kFfn) + static_cast<double>(kVocab) * d;
    const double cross = kLayers * 2.0 * kPositions * d;
    return weights * bytesPerWeight + cross * crossBytes;
}

// Timed iterations; the first is a warm-up and not kept.
struct Samples {
    std::vector<double> seconds;
    bool warmedUp = false;

    void add(double value)
    {
        if (!warmedUp) {
            warmedUp = true;
            return;
        }
        seconds.push_back(value);
    }
    bool empty() const { return seconds.empty(); }
    double min() const { return *std::min_element(seconds.begin(), seconds.end()); }
    double max() const { return *std::max_element(seconds.begin(), seconds.end()); }
    double median() const
    {
        auto sorted = seconds;
        std::sort(sorted.begin(), sorted.end());
        const auto n = sorted.size();
        return n % 2 == 1 ? sorted[n / 2] : 0.5 * (sorted[n / 2 - 1] + sorted[n / 2]);
    }
};

// One warm-up and five timed iterations.
constexpr int kIterations = 6;

struct Figures {
    Samples mel;
    Samples encoderFloat32, encoderFast;
    Samples decoderFloat32, decoderBfloat16, decoderInt8;
    Samples float32Peak, bfloat16Peak;
    Samples sgemm;
    double sgemmFlops = 0;
    Samples bandwidth;
    Samples loadFast, loadInt8;
    // Peak resident memory of the tool in MiB, and its whole run in seconds.
    Samples toolPeakFast, toolPeakInt8, toolRunFast, toolRunInt8;
    Samples endToEnd5, endToEnd30;
    MatrixPrecision encoderPrecision = MatrixPrecision::float32;
    MatrixPrecision bfloat16DecoderPrecision = MatrixPrecision::float32;
    MatrixPrecision int8DecoderPrecision = MatrixPrecision::float32;
};
Figures figures;

class IterationTimer {
public:
    explicit IterationTimer(Samples& samples) : samples_(samples), start_(std::chrono::steady_clock::now()) {}
    ~IterationTimer()
    {
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start_;
        samples_.add(elapsed.count());
    }

private:
    Samples& samples_;
    std::chrono::steady_clock::time_point start_;
};

// Writes `seconds` of noise as a 16 kHz mono 16-bit WAV file.
void writeNoiseWav(const fs::path& path, double seconds)
{
    const auto count = static_cast<std::uint32_t>(seconds * 16000);
    std::mt19937 random(11);
    std::normal_distribution<float> noise(0.0f, 0.1f);
    std::vector<std::int16_t> samples(count);
    for (auto& sample : samples) {
        sample = static_cast<std::int16_t>(std::clamp(noise(random), -1.0f, 1.0f) * 32767.0f);
    }
    const auto word = [](std::ofstream& out, std::uint32_t value, int bytes) {
        for (int i = 0; i < bytes; ++i) {
            out.put(static_cast<char>((value >> (8 * i)) & 0xFF));
        }
    };
    std::ofstream out(path, std::ios::binary);
    const std::uint32_t dataBytes = count * 2;
    out.write("RIFF", 4);
    word(out, 36 + dataBytes, 4);
    out.write("WAVEfmt ", 8);
    word(out, 16, 4);
    word(out, 1, 2); // PCM
    word(out, 1, 2); // mono
    word(out, 16000, 4);
    word(out, 32000, 4);
    word(out, 2, 2);
    word(out, 16, 2);
    out.write("data", 4);
    word(out, dataBytes, 4);
    out.write(reinterpret_cast<const char*>(samples.data()), dataBytes);
}

// The whisper-small-shaped model folder, generated and imported once per run (also with the
// 8-bit decoder marked), each stage loaded for the reference path and the fast paths; the
// folders and two noise files stay until the run ends.
class SmallModel {
public:
    static SmallModel& instance()
    {
        static SmallModel model;
        return model;
    }
    ~SmallModel()
    {
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }

    std::shared_ptr<Model> mel, encoderFloat32, encoderFast, decoderFloat32, decoderBfloat16, decoderInt8;
    fs::path folder() const { return root_ / "model"; }
    fs::path eightBitFolder() const { return root_ / "model-int8"; }
    fs::path wav(int seconds) const { return root_ / ("noise-" + std::to_string(seconds) + ".wav"); }

private:
    SmallModel()
    {
        std::string pattern = (fs::temp_directory_path() / "hushnote-bench-small-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            std::abort();
        }
        root_ = pattern;
        hushnote::testing::WhisperCheckpointLayout layout;
        layout.dModel = kD;
        layout.encoderLayers = kLayers;
        layout.decoderLayers = kLayers;
        layout.heads = 12;
        layout.ffnDim = kFfn;
        layout.alignmentHeads = { { 5, 3 }, { 5, 9 }, { 8, 0 }, { 8, 4 }, { 8, 7 }, { 8, 8 }, { 9, 0 }, { 9, 7 }, { 9, 9 }, { 10, 5 } };
        hushnote::testing::writeWhisperCheckpoint(root_ / "checkpoint", layout);
        importCheckpoint(root_ / "checkpoint", folder());
        ImportOptions eightBitImport;
        eightBitImport.eightBitDecoder = true;
        importCheckpoint(root_ / "checkpoint", eightBitFolder(), eightBitImport);
        fs::remove_all(root_ / "checkpoint");
        writeNoiseWav(wav(5), 5);
        writeNoiseWav(wav(30), 30);
        const ModelConfiguration reference { ComputeUnits::cpuOnly, threadCount() };
        ModelConfiguration fast { ComputeUnits::all, threadCount() };
        fast.eightBitDecoder = false;
        ModelConfiguration eightBit = fast;
        eightBit.eightBitDecoder = true;
        mel = Model::load(folder() / "MelSpectrogram.mlmodelc", reference);
        encoderFloat32 = Model::load(folder() / "AudioEncoder.mlmodelc", reference);
        encoderFast = Model::load(folder() / "AudioEncoder.mlmodelc", fast);
        decoderFloat32 = Model::load(folder() / "TextDecoder.mlmodelc", reference);
        decoderBfloat16 = Model::load(folder() / "TextDecoder.mlmodelc", fast);
        decoderInt8 = Model::load(folder() / "TextDecoder.mlmodelc", eightBit);
        figures.encoderPrecision = encoderFast->precision();
        figures.bfloat16DecoderPrecision = decoderBfloat16->precision();
        figures.int8DecoderPrecision = decoderInt8->precision();
    }

    fs::path root_;
};

MultiArray noiseWindow()
{
    MultiArray audio({ 480000 }, MultiArrayDataType::float32);
    std::mt19937 random(7);
    std::normal_distribution<float> noise(0.0f, 0.1f);
    for (auto& sample : audio.float32Values()) {
        sample = noise(random);
    }
    return audio;
}

MultiArray melWindow()
{
    auto& model = SmallModel::instance();
    return model.mel->prediction(DictionaryFeatureProvider { { "audio", noiseWindow() } }).array("melspectrogram_features");
}

void BM_ModelRuntimeMelWindow(benchmark::State& state)
{
    auto& model = SmallModel::instance();
    const DictionaryFeatureProvider input { { "audio", noiseWindow() } };
    for (auto _ : state) {
        const IterationTimer timer(figures.mel);
        benchmark::DoNotOptimize(model.mel->prediction(input));
    }
}

void encoderWindow(benchmark::State& state, Model& encoder, Samples& samples)
{
    const DictionaryFeatureProvider input { { "melspectrogram_features", melWindow() } };
    for (auto _ : state) {
        const IterationTimer timer(samples);
        benchmark::DoNotOptimize(encoder.prediction(input));
    }
    state.counters["GFLOP/s"] = benchmark::Counter(encoderFlops() * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_ModelRuntimeEncoderWindowFloat32(benchmark::State& state)
{
    encoderWindow(state, *SmallModel::instance().encoderFloat32, figures.encoderFloat32);
}

void BM_ModelRuntimeEncoderWindowFast(benchmark::State& state)
{
    encoderWindow(state, *SmallModel::instance().encoderFast, figures.encoderFast);
}

// One step at the last position with all 224 self-attention slots open, the cross-attention
// cache already computed for this encoder output. Each timed iteration runs 20 steps.
constexpr int kStepsPerIteration = 20;

void decoderStep(benchmark::State& state, Model& decoder, Samples& samples)
{
    auto& model = SmallModel::instance();
    const auto encoded = model.encoderFast->prediction(DictionaryFeatureProvider { { "melspectrogram_features", melWindow() } })
                             .array("encoder_output_embeds");
    const std::int64_t embed = static_cast<std::int64_t>(kLayers) * kD;
    MultiArray keys({ 1, embed, 1, kSlots }, MultiArrayDataType::float16, 0.01);
    MultiArray values({ 1, embed, 1, kSlots }, MultiArrayDataType::float16, -0.01);
    MultiArray updateMask({ 1, kSlots }, MultiArrayDataType::int32);
    updateMask.setValue(kSlots - 1, 1);
    const DictionaryFeatureProvider input {
        { "input_ids", MultiArray({ 1 }, MultiArrayDataType::int32, 50364) },
        { "cache_length", MultiArray({ 1 }, MultiArrayDataType::int32, kSlots - 1) },
        { "key_cache", keys },
        { "value_cache", values },
        { "kv_cache_update_mask", updateMask },
        { "encoder_output_embeds", encoded },
        { "decoder_key_padding_mask", MultiArray({ 1, kSlots }, MultiArrayDataType::float16, 0) },
    };
    decoder.prediction(input);
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < kStepsPerIteration; ++i) {
            benchmark::DoNotOptimize(decoder.prediction(input));
        }
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        samples.add(elapsed.count() / kStepsPerIteration);
    }
}

void BM_ModelRuntimeDecoderStepFloat32(benchmark::State& state)
{
    decoderStep(state, *SmallModel::instance().decoderFloat32, figures.decoderFloat32);
}

void BM_ModelRuntimeDecoderStepBfloat16(benchmark::State& state)
{
    decoderStep(state, *SmallModel::instance().decoderBfloat16, figures.decoderBfloat16);
}

void BM_ModelRuntimeDecoderStepInt8(benchmark::State& state)
{
    decoderStep(state, *SmallModel::instance().decoderInt8, figures.decoderInt8);
}

// Loading the three stages the way the engine does, from a folder in the page cache (the
// warm-up reads it there), with the precision the folder was imported for.
void loadStages(benchmark::State& state, const fs::path& folder, Samples& samples)
{
    const ModelConfiguration configuration { ComputeUnits::all, threadCount() };
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        auto mel = Model::load(folder / "MelSpectrogram.mlmodelc", configuration);
        auto encoder = Model::load(folder / "AudioEncoder.mlmodelc", configuration);
        auto decoder = Model::load(folder / "TextDecoder.mlmodelc", configuration);
        samples.add(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        benchmark::DoNotOptimize(decoder.get());
    }
}

void BM_ModelRuntimeLoadFast(benchmark::State& state) { loadStages(state, SmallModel::instance().folder(), figures.loadFast); }
void BM_ModelRuntimeLoadInt8(benchmark::State& state) { loadStages(state, SmallModel::instance().eightBitFolder(), figures.loadInt8); }

// `hushnote-transcribe` on the 30 s file: its peak resident memory (the whole process's
// high-water mark) and its whole run, loading included. GNU time starts it: a child forked
// from this process would count this process's memory in its high-water mark until its exec.
void toolPeakMemory(benchmark::State& state, const fs::path& folder, Samples& peaks, Samples& runs)
{
    std::error_code error;
    const auto tool = fs::read_symlink("/proc/self/exe", error).parent_path() / "hushnote-transcribe";
    if (error || !fs::exists(tool)) {
        state.SkipWithError("hushnote-transcribe is not built beside the benchmark");
        return;
    }
    const fs::path time = "/usr/bin/time";
    if (!fs::exists(time)) {
        state.SkipWithError("needs /usr/bin/time (Debian package time)");
        return;
    }
    const auto wav = SmallModel::instance().wav(30);
    const auto report = SmallModel::instance().folder().parent_path() / "time-report";
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const pid_t child = ::fork();
        if (child == 0) {
            const int quiet = ::open("/dev/null", O_WRONLY);
            ::dup2(quiet, 1);
            ::dup2(quiet, 2);
            ::execl(time.c_str(), "time", "-f", "%M", "-o", report.c_str(), tool.c_str(), "--model", folder.c_str(), "--sample-length",
                "25", "--no-fallback", wav.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            state.SkipWithError("hushnote-transcribe failed");
            return;
        }
        runs.add(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        double kib = 0;
        std::ifstream(report) >> kib;
        peaks.add(kib / 1024.0);
    }
}

void BM_ModelRuntimeToolPeakMemoryFast(benchmark::State& state)
{
    toolPeakMemory(state, SmallModel::instance().folder(), figures.toolPeakFast, figures.toolRunFast);
}

void BM_ModelRuntimeToolPeakMemoryInt8(benchmark::State& state)
{
    toolPeakMemory(state, SmallModel::instance().eightBitFolder(), figures.toolPeakInt8, figures.toolRunInt8);
}

template <typename T>
T await(asio::awaitable<T> operation)
{
    asio::io_context context;
    auto future = asio::co_spawn(context, std::move(operation), asio::use_future);
    context.run();
    return future.get();
}

// The engine on the default path with the model loaded beforehand: one file from the call to
// the result, 25 tokens per window and no temperature fallback (random weights would retry).
void endToEnd(benchmark::State& state, int seconds, Samples& samples)
{
    static std::unique_ptr<auralis::Auralis> engine = [] {
        auralis::AuralisConfig config;
        config.modelFolder = SmallModel::instance().folder().string();
        return await(auralis::Auralis::create(config));
    }();
    auralis::DecodingOptionsArguments arguments;
    arguments.sampleLength = 25;
    arguments.temperatureFallbackCount = 0;
    const auralis::DecodingOptions options(arguments);
    const auto wav = SmallModel::instance().wav(seconds);
    for (auto _ : state) {
        engine->clearState();
        const IterationTimer timer(samples);
        benchmark::DoNotOptimize(await(engine->transcribe(wav, options)));
    }
}

void BM_ModelRuntimeEndToEnd5s(benchmark::State& state) { endToEnd(state, 5, figures.endToEnd5); }
void BM_ModelRuntimeEndToEnd30s(benchmark::State& state) { endToEnd(state, 30, figures.endToEnd30); }

// The sum of a register's lanes (GCC 12 warns inside _mm512_reduce_add_ps).
__attribute__((target("avx512f"))) float laneSum(__m512 v)
{
    alignas(64) float lanes[16];
    _mm512_store_ps(lanes, v);
    return std::accumulate(std::begin(lanes), std::end(lanes), 0.0f);
}

// Register-only loops: twelve independent accumulators per thread, enough to cover the
// instructions' latency, so they run at the arithmetic units' throughput.
constexpr long kPeakRounds = 20'000'000;

__attribute__((target("avx512f"))) float float32PeakLoop(long rounds)
{
    __m512 acc[12];
    for (auto& a : acc) {
        a = _mm512_set1_ps(0.0f);
    }
    const __m512 x = _mm512_set1_ps(1e-8f);
    const __m512 y = _mm512_set1_ps(0.5f);
    for (long i = 0; i < rounds; ++i) {
#pragma GCC unroll 12
        for (auto& a : acc) {
            a = _mm512_fmadd_ps(x, y, a);
        }
    }
    __m512 sum = acc[0];
    for (int i = 1; i < 12; ++i) {
        sum = _mm512_add_ps(sum, acc[i]);
    }
    return laneSum(sum);
}

__attribute__((target("avx512f,avx512bw,avx512bf16"))) float bfloat16PeakLoop(long rounds)
{
    __m512 acc[12];
    for (auto& a : acc) {
        a = _mm512_set1_ps(0.0f);
    }
    const __m512i ones = _mm512_set1_epi16(0x3F80);
    const __m512bh x = reinterpret_cast<const __m512bh&>(ones);
    for (long i = 0; i < rounds; ++i) {
#pragma GCC unroll 12
        for (auto& a : acc) {
            a = _mm512_dpbf16_ps(a, x, x);
        }
    }
    __m512 sum = acc[0];
    for (int i = 1; i < 12; ++i) {
        sum = _mm512_add_ps(sum, acc[i]);
    }
    return laneSum(sum);
}

void peak(benchmark::State& state, float (*loop)(long), double flopsPerInstruction, Samples& samples)
{
    ThreadPool pool(threadCount());
    std::vector<float> sink(static_cast<std::size_t>(pool.threadCount()));
    for (auto _ : state) {
        const IterationTimer timer(samples);
        pool.run(sink.size(), [&](std::size_t task) { sink[task] = loop(kPeakRounds); });
        benchmark::DoNotOptimize(sink.data());
    }
    const double flops = flopsPerInstruction * 12.0 * kPeakRounds * static_cast<double>(sink.size());
    state.counters["GFLOP/s"] = benchmark::Counter(flops * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
}

double peakFlops(double flopsPerInstruction)
{
    return flopsPerInstruction * 12.0 * kPeakRounds * threadCount();
}

void BM_ModelRuntimePeakFloat32(benchmark::State& state)
{
    if (!cpuFeatures().avx512) {
        state.SkipWithError("no AVX-512");
        return;
    }
    peak(state, float32PeakLoop, 32, figures.float32Peak);
}

void BM_ModelRuntimePeakBfloat16(benchmark::State& state)
{
    if (!cpuFeatures().avx512bf16) {
        state.SkipWithError("no AVX512_BF16");
        return;
    }
    peak(state, bfloat16PeakLoop, 64, figures.bfloat16Peak);
}

// One encoder's worth of matrix products, with OpenBLAS threading them itself.
void BM_ModelRuntimeSgemmEncoderShapes(benchmark::State& state)
{
    const int threads = threadCount();
    struct Shape {
        int m, n, k, count;
    };
    const Shape shapes[] = {
        { 2 * kPositions, kD, kMels, 3 },
        { kPositions, kD, kD, 3 },
        { kPositions, 3 * kD, kD, kLayers },
        { kPositions, kD, kD, kLayers },
        { kPositions, kFfn, kD, kLayers },
        { kPositions, kD, kFfn, kLayers },
        { kPositions, kPositions, kD / 12, kLayers * 12 },
        { kPositions, kD / 12, kPositions, kLayers * 12 },
    };
    std::size_t largest = 0;
    for (const auto& s : shapes) {
        largest = std::max({ largest, static_cast<std::size_t>(s.m) * s.k, static_cast<std::size_t>(s.n) * s.k,
            static_cast<std::size_t>(s.m) * s.n });
    }
    std::vector<float> a(largest, 0.5f), b(largest, 0.25f), c(largest);
    double flops = 0;
    for (const auto& s : shapes) {
        flops += 2.0 * s.m * s.n * s.k * s.count;
    }
    openblas_set_num_threads(threads);
    for (auto _ : state) {
        const IterationTimer timer(figures.sgemm);
        for (const auto& s : shapes) {
            for (int i = 0; i < s.count; ++i) {
                cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, s.m, s.n, s.k, 1.0f, a.data(), s.k, b.data(), s.k, 0.0f,
                    c.data(), s.n);
            }
        }
        benchmark::ClobberMemory();
    }
    openblas_set_num_threads(1);
    state.counters["GFLOP/s"] = benchmark::Counter(flops * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
    figures.sgemmFlops = flops;
}

constexpr std::size_t kBandwidthBytes = std::size_t { 1 } << 30;

// Sums `count` floats (a multiple of 128) with eight independent accumulators, so that the
// loads, not the additions' latency, set the pace.
__attribute__((target("avx512f"))) float streamingSum(const float* data, std::size_t count)
{
    __m512 acc[8];
    for (auto& a : acc) {
        a = _mm512_setzero_ps();
    }
    for (std::size_t i = 0; i < count; i += 128) {
#pragma GCC unroll 8
        for (int j = 0; j < 8; ++j) {
            acc[j] = _mm512_add_ps(acc[j], _mm512_load_ps(data + i + 16 * j));
        }
    }
    for (int j = 1; j < 8; ++j) {
        acc[0] = _mm512_add_ps(acc[0], acc[j]);
    }
    return laneSum(acc[0]);
}

// Streaming reads over 1 GiB, split over the pool like the decoder's weight reads.
void BM_ModelRuntimeMemoryBandwidth(benchmark::State& state)
{
    const std::size_t count = kBandwidthBytes / sizeof(float);
    AlignedArray<float> buffer(count);
    std::fill(buffer.data(), buffer.data() + count, 1.0f);
    ThreadPool pool(threadCount());
    std::vector<float> sums(static_cast<std::size_t>(pool.threadCount()));
    for (auto _ : state) {
        const IterationTimer timer(figures.bandwidth);
        pool.parallelForParts(count, 4096, [&](std::size_t part, std::size_t begin, std::size_t end) {
            sums[part] = streamingSum(buffer.data() + begin, end - begin);
        });
        benchmark::DoNotOptimize(sums.data());
    }
    state.counters["GB/s"] = benchmark::Counter(static_cast<double>(kBandwidthBytes) * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
}

std::string loadAverage()
{
    std::ifstream file("/proc/loadavg");
    std::string one, five, fifteen;
    file >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

// "min / median / max" of seconds scaled by `scale`.
std::string spread(const Samples& s, double scale, const char* format = "%.3f")
{
    if (s.empty()) {
        return "not measured";
    }
    char buffer[128];
    const std::string f = std::string(format) + " / " + format + " / " + format;
    std::snprintf(buffer, sizeof buffer, f.c_str(), s.min() * scale, s.median() * scale, s.max() * scale);
    return buffer;
}

// Compares the stages with the yardsticks measured above; runs last.
void BM_ModelRuntimeTargets(benchmark::State& state)
{
    for (auto _ : state) {
    }
    if (figures.encoderFast.empty() || figures.decoderBfloat16.empty() || figures.bandwidth.empty()) {
        state.SkipWithError("run all BM_ModelRuntime benchmarks together");
        return;
    }
    const double flops = encoderFlops();
    const double fp32Peak = figures.float32Peak.empty() ? 0 : peakFlops(32) / figures.float32Peak.min();
    const double bf16Peak = figures.bfloat16Peak.empty() ? 0 : peakFlops(64) / figures.bfloat16Peak.min();
    const double bandwidth = static_cast<double>(kBandwidthBytes) / figures.bandwidth.min();
    const double sgemmRate = figures.sgemm.empty() ? 0 : figures.sgemmFlops / figures.sgemm.min();

    std::printf("\nModel runtime on whisper-small-shaped weights, %d threads; min / median / max of %d runs after a warm-up\n",
        threadCount(), kIterations - 1);
    std::printf("  load average at the end (1, 5, 15 min): %s\n", loadAverage().c_str());
    std::printf("  machine: float32 FMA peak %.0f GFLOP/s, bfloat16 vdpbf16ps peak %.0f GFLOP/s, OpenBLAS sgemm on the "
                "encoder's shapes %.0f GFLOP/s, streaming reads %.1f GB/s (best runs)\n",
        fp32Peak * 1e-9, bf16Peak * 1e-9, sgemmRate * 1e-9, bandwidth * 1e-9);
    std::printf("  mel:               %s s per 30 s window\n", spread(figures.mel, 1, "%.4f").c_str());
    const auto encoderLine = [&](const char* name, const Samples& s) {
        if (s.empty()) {
            return;
        }
        const double rate = flops / s.min();
        std::printf("  encoder %-9s  %s s per window; best %.0f GFLOP/s over %.0f GFLOP = %.0f%% of the bfloat16 peak, "
                    "%.0f%% of the float32 peak\n",
            name, spread(s, 1).c_str(), rate * 1e-9, flops * 1e-9, bf16Peak > 0 ? 100 * rate / bf16Peak : 0.0,
            fp32Peak > 0 ? 100 * rate / fp32Peak : 0.0);
    };
    encoderLine("float32:", figures.encoderFloat32);
    encoderLine((std::string(toString(figures.encoderPrecision)) + ":").c_str(), figures.encoderFast);
    std::printf("    (target: <= 2.0 s per window)\n");
    const auto decoderLine = [&](const char* name, MatrixPrecision precision, const Samples& s) {
        if (s.empty()) {
            return;
        }
        const double bytes = precision == MatrixPrecision::float32 ? decoderStepBytes(4, 4)
            : precision == MatrixPrecision::bfloat16                ? decoderStepBytes(2, 2)
                                                                    : decoderStepBytes(1, 2);
        const double rate = bytes / s.min();
        std::printf("  decoder %-9s  %s ms per step (224-slot cache); reads %.0f MB: best %.1f GB/s = %.0f%% of the "
                    "measured bandwidth\n",
            name, spread(s, 1e3, "%.2f").c_str(), bytes * 1e-6, rate * 1e-9, 100 * rate / bandwidth);
    };
    decoderLine("float32:", MatrixPrecision::float32, figures.decoderFloat32);
    decoderLine((std::string(toString(figures.bfloat16DecoderPrecision)) + ":").c_str(), figures.bfloat16DecoderPrecision,
        figures.decoderBfloat16);
    decoderLine((std::string(toString(figures.int8DecoderPrecision)) + ":").c_str(), figures.int8DecoderPrecision,
        figures.decoderInt8);
    std::printf("    (targets: <= 11 ms bfloat16, <= 7 ms int8)\n");
    std::printf("  load, three stages, warm page cache: %s s default path, %s s 8-bit decoder (target <= 0.3 s)\n",
        spread(figures.loadFast, 1).c_str(), spread(figures.loadInt8, 1).c_str());
    const auto toolLine = [&](const char* name, const Samples& peaks, const Samples& runs) {
        if (peaks.empty()) {
            std::printf("  hushnote-transcribe, 30 s file, %s: not measured\n", name);
            return;
        }
        std::printf("  hushnote-transcribe, 30 s file, %s: peak resident %s MiB (%.0f MB at most), whole run %s s\n", name,
            spread(peaks, 1, "%.1f").c_str(), peaks.max() * 1.048576, spread(runs, 1, "%.2f").c_str());
    };
    toolLine("default path", figures.toolPeakFast, figures.toolRunFast);
    toolLine("8-bit decoder", figures.toolPeakInt8, figures.toolRunInt8);
    std::printf("    (targets: <= 600 MB default path, <= 450 MB 8-bit decoder)\n");
    std::printf("  loaded engine, file to text (25 tokens, no fallback): 5 s file %s s, 30 s file %s s (target <= 0.6 s for 5 s)\n\n",
        spread(figures.endToEnd5, 1).c_str(), spread(figures.endToEnd30, 1).c_str());
}

BENCHMARK(BM_ModelRuntimePeakFloat32)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(kIterations);
BENCHMARK(BM_ModelRuntimePeakBfloat16)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(kIterations);
BENCHMARK(BM_ModelRuntimeMemoryBandwidth)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(kIterations);
BENCHMARK(BM_ModelRuntimeMelWindow)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(kIterations);
BENCHMARK(BM_ModelRuntimeEncoderWindowFast)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(kIterations);
BENCHMARK(BM_ModelRuntimeEncoderWindowFloat32)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(kIterations);
BENCHMARK(BM_ModelRuntimeDecoderStepBfloat16)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(kIterations);
BENCHMARK(BM_ModelRuntimeDecoderStepInt8)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(kIterations);
BENCHMARK(BM_ModelRuntimeDecoderStepFloat32)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(kIterations);
BENCHMARK(BM_ModelRuntimeSgemmEncoderShapes)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(kIterations);
BENCHMARK(BM_ModelRuntimeLoadFast)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(kIterations);
BENCHMARK(BM_ModelRuntimeLoadInt8)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(kIterations);
BENCHMARK(BM_ModelRuntimeToolPeakMemoryFast)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(kIterations);
BENCHMARK(BM_ModelRuntimeToolPeakMemoryInt8)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(kIterations);
BENCHMARK(BM_ModelRuntimeEndToEnd5s)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(kIterations);
BENCHMARK(BM_ModelRuntimeEndToEnd30s)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(kIterations);
BENCHMARK(BM_ModelRuntimeTargets)->Iterations(1);

} // namespace
