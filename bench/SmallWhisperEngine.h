/*
 * Builds an engine shaped like Whisper small with random weights for the benchmarks, and supplies
 * fixed noise as input audio. The await helper runs a coroutine to completion on its own
 * io_context. The singleton constructor writes a checkpoint into a fresh temporary folder and
 * imports it into a model folder. It then times only the engine's creation and deletes the folder.
 */
#pragma once

#include "Auralis/Core/Auralis.h"
#include "Auralis/Runtime/ModelImporter.h"

#include "tests/Support/WhisperCheckpoint.h"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <vector>

namespace hushnote::bench {

// Blocks the caller: run() returns once the spawned operation has no work left, and get() rethrows
// any exception it raised.
template <typename T>
T await(asio::awaitable<T> operation)
{
    asio::io_context context;
    auto future = asio::co_spawn(context, std::move(operation), asio::use_future);
    context.run();
    return future.get();
}

// An engine on random weights of openai/whisper-small's shape, generated, imported and loaded
// once per run (the benchmarks of one run share it).
class SmallWhisperEngine {
public:
    static auralis::Auralis& instance() { return *shared().engine_; }
    static double loadSeconds() { return shared().loadSeconds_; }

private:
    static SmallWhisperEngine& shared()
    {
        // A function-local static is built on the first call, so the costly setup runs once per
        // process and later benchmarks reuse it.
        static SmallWhisperEngine engine;
        return engine;
    }

    SmallWhisperEngine()
    {
        namespace fs = std::filesystem;
        std::string pattern = (fs::temp_directory_path() / "hushnote-bench-engine-XXXXXX").string();
        // mkdtemp rewrites the XXXXXX suffix in place, which is why the string's own buffer is
        // passed.
        if (::mkdtemp(pattern.data()) == nullptr) {
            std::abort();
        }
        const fs::path root = pattern;
        hushnote::testing::WhisperCheckpointLayout layout;
        layout.dModel = 768;
        layout.encoderLayers = 12;
        layout.decoderLayers = 12;
        layout.heads = 12;
        layout.ffnDim = 3072;
        layout.alignmentHeads = { { 5, 3 }, { 5, 9 }, { 8, 0 }, { 8, 4 }, { 8, 7 }, { 8, 8 }, { 9, 0 }, { 9, 7 }, { 9, 9 }, { 10, 5 } };
        hushnote::testing::writeWhisperCheckpoint(root / "checkpoint", layout);
        auralis::runtime::importCheckpoint(root / "checkpoint", root / "model");
        fs::remove_all(root / "checkpoint");
        auralis::AuralisConfig config;
        config.modelFolder = (root / "model").string();
        // The clock starts after the import, so loadSeconds covers only create().
        const auto start = std::chrono::steady_clock::now();
        engine_ = await(auralis::Auralis::create(config));
        loadSeconds_ = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        fs::remove_all(root);
    }

    std::unique_ptr<auralis::Auralis> engine_;
    double loadSeconds_ = 0;
};

// Gaussian noise at 16 kHz, the same every run.
inline std::vector<float> noise(double seconds)
{
    // For example, 5 seconds gives 80000 samples.
    std::vector<float> samples(static_cast<std::size_t>(seconds * 16000));
    // The fixed seed makes every call with the same length return identical samples.
    std::mt19937 random(11);
    std::normal_distribution<float> distribution(0.0f, 0.1f);
    for (auto& sample : samples) {
        sample = distribution(random);
    }
    return samples;
}

} // namespace hushnote::bench
