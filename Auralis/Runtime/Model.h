#pragma once

#include "Auralis/Runtime/ComputeUnits.h"
#include "Auralis/Runtime/FeatureProvider.h"
#include "Auralis/Runtime/ModelDescription.h"
#include "Auralis/Runtime/PackedMatrix.h"
#include "Auralis/Runtime/StageManifest.h"

#include <array>
#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace auralis::runtime {

class Stage;
class ThreadPool;

// Every choice of compute units runs on the CPU here; the choice picks the arithmetic of the
// matrix products:
//  - cpuOnly: the float32 reference path;
//  - cpuAndGPU, cpuAndNeuralEngine, all: the fastest path the processor has: bfloat16 with
//    AVX512_BF16 (float32 without it); a text decoder asked for 8-bit weights (at import or
//    here) uses them with AVX512_VNNI (bfloat16 or float32 without it).
struct ModelConfiguration {
    ComputeUnits computeUnits = ComputeUnits::all;
    // Threads a prediction uses, the calling thread included; 0 means one per hardware thread.
    int threadCount = 0;
    // 8-bit decoder weights on the fast path; unset follows the model folder's choice.
    std::optional<bool> eightBitDecoder = std::nullopt;
};

// The precision a stage's matrix products use under `configuration`, on a processor with
// `features`; `eightBitRequested` is the model folder's own choice.
MatrixPrecision matrixPrecision(const ModelConfiguration& configuration, bool eightBitRequested,
    const CpuFeatures& features = cpuFeatures());

// One loaded stage of a model folder (a "*.mlmodelc" directory holding model.json and
// weights.safetensors, and from import on the matrices in the packed layout: see
// PackedWeights.h). Loading maps the packed matrices of the chosen precision, or converts
// them from the portable weights once; predictions then only compute.
//
// Thread-safe: predictions may come from any thread and run one at a time.
class Model {
public:
    // Loads the stage directory. Throws ModelError::loadFailed naming the file at fault when the
    // directory, its model.json or its weights are missing or malformed.
    static std::shared_ptr<Model> load(const std::filesystem::path& directory, const ModelConfiguration& configuration);

    ~Model();
    Model(const Model&) = delete;
    Model& operator=(const Model&) = delete;

    const ModelDescription& modelDescription() const noexcept { return manifest_.description; }
    const StageManifest& manifest() const noexcept { return manifest_; }
    const ModelConfiguration& configuration() const noexcept { return configuration_; }
    const std::filesystem::path& url() const noexcept { return directory_; }
    // The precision of the stage's matrix products (float32 for the mel stage).
    MatrixPrecision precision() const noexcept { return precision_; }
    // Bytes held for the stage's weights: each weight once, in the form its computation reads
    // (no float32 copy beside a bfloat16 or 8-bit one).
    std::size_t weightBytes() const noexcept;
    // Bytes of those weights read in place from the stage's packed weights file.
    std::size_t mappedWeightBytes() const noexcept;
    // Why the load converted weights a packed file could have given, and how to avoid it
    // (also logged at info level); empty when it did not.
    const std::string& loadNotice() const noexcept { return loadNotice_; }

    // Runs the model on the named inputs and returns the named outputs. Inputs are read in
    // place. Throws ModelError::predictionFailed when an input is missing or does not match its
    // description, or when the stage rejects a value (a token id out of range, for example).
    //
    // Output arrays are reused between predictions once every handle to them has been
    // released, so a caller that drops its outputs before the next prediction causes no
    // allocation of output storage.
    DictionaryFeatureProvider prediction(const FeatureProvider& input);
    // The same, ending early with PredictionStopped once `stop` is raised (from any thread);
    // stages look at it between their long steps (the encoder between layers).
    DictionaryFeatureProvider prediction(const FeatureProvider& input, const std::atomic<bool>* stop);

private:
    Model() = default;
    MultiArray outputArray(std::size_t index);

    std::filesystem::path directory_;
    ModelConfiguration configuration_;
    MatrixPrecision precision_ = MatrixPrecision::float32;
    std::string loadNotice_;
    StageManifest manifest_;
    std::unique_ptr<ThreadPool> pool_;
    std::unique_ptr<Stage> stage_;
    std::mutex mutex_;
    std::vector<MultiArray> inputs_;
    std::vector<MultiArray> outputs_;
    // Two sets of output arrays, so holding the previous outputs while predicting the next
    // ones still reuses storage.
    std::vector<std::array<MultiArray, 2>> outputPool_;
};

} // namespace auralis::runtime
