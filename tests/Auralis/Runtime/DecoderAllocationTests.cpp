// Counts heap allocations made through operator new while a decoder step runs. The
// replacement operators below apply to this whole test executable; they only count while a
// test asks them to.
#include "Auralis/Runtime/ModelFolder.h"
#include "Auralis/Runtime/SafeTensors.h"
#include "Auralis/Runtime/StageManifest.h"
#include "Auralis/Runtime/TextDecoderStage.h"
#include "Auralis/Runtime/ThreadPool.h"

#include "tests/Support/ImportedWhisperModel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

// Counting is off except around the measured steps, so allocations by the test framework and setup
// are ignored.
std::atomic<bool> counting { false };
// Relaxed ordering is enough here because only the final total is read, after the step returns.
std::atomic<long> allocations { 0 };

// Alignment 0, or anything up to max_align_t, goes to malloc; larger alignments go through
// posix_memalign.
void* allocate(std::size_t size, std::size_t alignment)
{
    if (counting.load(std::memory_order_relaxed)) {
        allocations.fetch_add(1, std::memory_order_relaxed);
    }
    void* p = nullptr;
    if (alignment <= alignof(std::max_align_t)) {
        // A zero-size request becomes one byte, so a successful new never returns null.
        p = std::malloc(size == 0 ? 1 : size);
    } else if (::posix_memalign(&p, alignment, size == 0 ? alignment : size) != 0) {
        p = nullptr;
    }
    return p;
}

// The throwing forms of new turn a null result into bad_alloc; the nothrow forms return the null
// as it is.
void* allocateOrThrow(std::size_t size, std::size_t alignment)
{
    void* p = allocate(size, alignment);
    if (p == nullptr) {
        throw std::bad_alloc();
    }
    return p;
}

} // namespace

// Passes alignment 0 to take the malloc branch.
void* operator new(std::size_t size) { return allocateOrThrow(size, 0); }
void* operator new[](std::size_t size) { return allocateOrThrow(size, 0); }
void* operator new(std::size_t size, std::align_val_t a) { return allocateOrThrow(size, static_cast<std::size_t>(a)); }
void* operator new[](std::size_t size, std::align_val_t a) { return allocateOrThrow(size, static_cast<std::size_t>(a)); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate(size, 0); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate(size, 0); }
void* operator new(std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept { return allocate(size, static_cast<std::size_t>(a)); }
void* operator new[](std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept { return allocate(size, static_cast<std::size_t>(a)); }
// Every delete form calls free, because memory from both malloc and posix_memalign is released by
// free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }

namespace auralis::runtime {
namespace {

TEST(TextDecoderStage, StepsAllocateNothing)
{
    const hushnote::testing::ImportedWhisperModel model;
    const auto directory = model.modelFolder() / kTextDecoderDirectory;
    const auto manifest = readStageManifest(directory / kStageManifestFile);
    const auto parameters = textDecoderParameters(manifest.parameters, "model.json");
    const auto weights = SafeTensorsFile::open(directory / kStageWeightsFile);
    // Two pool threads, so allocations made on worker threads are counted as well.
    ThreadPool pool(2);
    // Every precision this processor runs: the fast paths keep their rounded inputs in
    // scratch that only the first step sizes.
    std::vector<MatrixPrecision> precisions { MatrixPrecision::float32 };
    for (const auto wanted : { MatrixPrecision::bfloat16, MatrixPrecision::int8 }) {
        // Tests a reduced precision only when the processor supports it exactly as asked.
        if (supportedPrecision(wanted) == wanted) {
            precisions.push_back(wanted);
        }
    }
    for (const auto precision : precisions) {
        SCOPED_TRACE(toString(precision));
        // Builds a fresh stage for each precision, so the first step sizes that precision's
        // scratch again.
        TextDecoderStage stage(parameters, weights, pool, precision);

        const auto& description = manifest.description;
        std::vector<MultiArray> inputs;
        for (const auto& feature : description.inputs) {
            inputs.emplace_back(feature.multiArrayConstraint->shape, feature.multiArrayConstraint->dataType);
        }
        std::vector<MultiArray> outputs;
        for (const auto& feature : description.outputs) {
            outputs.emplace_back(feature.multiArrayConstraint->shape, feature.multiArrayConstraint->dataType);
        }
        // First step: inputs[4] holds a single 1 at index 0, and inputs[6] is -10000 everywhere
        // except index 0.
        inputs[0].setValue(0, 50258);
        inputs[4].setValue(0, 1);
        inputs[6].fill(-10000);
        inputs[6].setValue(0, 0);
        // The first step computes the cross-attention cache; later steps only decode.
        stage.predict(inputs, outputs);
        for (int step = 1; step < 4; ++step) {
            // Each later step moves the 1 in inputs[4] to index step and sets index step of
            // inputs[6] to 0.
            inputs[1].setValue(0, step);
            inputs[4].setValue(static_cast<std::size_t>(step - 1), 0);
            inputs[4].setValue(static_cast<std::size_t>(step), 1);
            inputs[6].setValue(static_cast<std::size_t>(step), 0);
            // Resets before each step so every step is judged on its own.
            allocations = 0;
            counting = true;
            stage.predict(inputs, outputs);
            counting = false;
            EXPECT_EQ(allocations.load(), 0) << "step " << step;
        }
    }
}

} // namespace
} // namespace auralis::runtime
