/*
 * Loads one stage directory into a Model and runs predictions through it. load reads model.json
 * and checks its feature description against what the stage computes for its parameters. It then
 * builds the thread pool, picks the matrix precision, opens packed weights when a precision other
 * than float32 is in use, and constructs the one Stage the manifest names. prediction checks each
 * input against the description under the mutex and takes each output array from a two-slot pool
 * per output. It then runs the stage and drops the input handles after success, a ModelError or
 * PredictionStopped. The overload taking `stop` sets a thread-local flag that throwIfStopRequested
 * reads, so the stage's long steps can end the run early.
 */
#include "Auralis/Runtime/Model.h"

#include "Auralis/Runtime/AudioEncoderStage.h"
#include "Auralis/Runtime/Kernels.h"
#include "Auralis/Runtime/MelSpectrogramStage.h"
#include "Auralis/Runtime/ModelError.h"
#include "Auralis/Runtime/PackedWeights.h"
#include "Auralis/Runtime/SafeTensors.h"
#include "Auralis/Runtime/Stage.h"
#include "Auralis/Runtime/TextDecoderStage.h"
#include "Auralis/Runtime/ThreadPool.h"
#include "Auralis/Utilities/Logging.h"

#include <algorithm>
#include <malloc.h>
#include <system_error>
#include <thread>
#include <utility>

namespace auralis::runtime {

namespace {

// Every load error goes through here, so callers always see ModelError::Kind::loadFailed with a
// message that names the file.
[[noreturn]] void loadFailure(const std::string& message) { throw ModelError(ModelError::Kind::loadFailed, message); }

// The stage checks the description in model.json against what it computes for its parameters,
// so an edited or mismatched description is refused rather than trusted.
void requireDescription(const StageManifest& manifest, const ModelDescription& expected, const std::string& source)
{
    // Checks the counts first, then each position's name, then its shape and data type; the first
    // difference throws, so the message names exactly one feature.
    const auto mismatch = [&](const std::vector<FeatureDescription>& actual, const std::vector<FeatureDescription>& wanted,
                              const char* what) {
        if (actual.size() != wanted.size()) {
            loadFailure(source + ": lists " + std::to_string(actual.size()) + " " + what + "s, the "
                + manifest.stage + " stage has " + std::to_string(wanted.size()));
        }
        for (std::size_t i = 0; i < wanted.size(); ++i) {
            const auto& a = actual[i];
            const auto& w = wanted[i];
            if (a.name != w.name) {
                loadFailure(source + ": " + what + " " + std::to_string(i) + " is \"" + a.name + "\", expected \"" + w.name + "\"");
            }
            if (a.multiArrayConstraint != w.multiArrayConstraint) {
                loadFailure(source + ": " + what + " \"" + a.name + "\" is described as "
                    + MultiArray::shapeString(a.multiArrayConstraint->shape) + " " + toString(a.multiArrayConstraint->dataType)
                    + ", the stage computes " + MultiArray::shapeString(w.multiArrayConstraint->shape) + " "
                    + toString(w.multiArrayConstraint->dataType));
            }
        }
    };
    mismatch(manifest.description.inputs, expected.inputs, "input");
    // Trimmed in a copy, so `expected` itself is left unchanged.
    auto outputs = expected.outputs;
    // An older folder without the per-head alignment weights: the stage then leaves them out.
    if (!outputs.empty() && outputs.back().name == kAlignmentWeightsByHead
        && manifest.description.outputs.size() + 1 == outputs.size()) {
        // For example, the stage computes five outputs ending in the alignment weights and
        // model.json lists four: the last is dropped and four are compared.
        outputs.pop_back();
    }
    mismatch(manifest.description.outputs, outputs, "output");
}

// The stage's packed weights file when model.json names one of this layout version, else
// null with `notice` saying why the weights are converted instead and how to avoid it.
std::unique_ptr<PackedWeights> openPackedWeights(
    const std::filesystem::path& directory, const StageManifest& manifest, MatrixPrecision precision, std::string& notice)
{
    // A missing "packedWeights" entry is not an error; only an entry that is present but malformed
    // fails the load.
    const auto& entry = manifest.packedWeights;
    const std::string reimport = "; import the model again (hushnote-model import <checkpoint> <new folder>) for a faster load";
    if (!entry.is_object()) {
        notice = directory.string() + ": imported by an older version, so its weights are converted at every load" + reimport;
        return nullptr;
    }
    const auto file = entry.value("file", std::string());
    // The name must be a single plain file name inside the stage directory: it may not be empty,
    // contain a slash, or be "." or "..".
    if (file.empty() || file.find('/') != std::string::npos || file == "." || file == "..") {
        loadFailure((directory / kStageManifestFile).string() + ": \"packedWeights\" does not name a file of the stage");
    }
    // A wrong or missing layout version falls back to conversion with a notice rather than
    // failing.
    if (entry.value("layoutVersion", 0) != kPackedLayoutVersion) {
        notice = directory.string() + ": its packed weights are of layout version " + entry.value("layoutVersion", nlohmann::json()).dump()
            + ", this version reads " + std::to_string(kPackedLayoutVersion) + ", so they are converted at every load" + reimport;
        return nullptr;
    }
    // A precision mismatch only sets the notice; the file is still opened and handed to the stage.
    if (entry.value("precision", std::string()) != toString(precision)) {
        notice = directory.string() + ": the packed weights are " + entry.value("precision", std::string("of no precision"))
            + ", this load asks for " + toString(precision) + ", so those matrices are converted at load";
    }
    return std::make_unique<PackedWeights>(PackedWeights::open(directory / file));
}

} // namespace

// cpuOnly always yields float32. Otherwise the configuration's eightBitDecoder, when set,
// overrides the folder's choice, and supportedPrecision fits the request to `features`. For
// example, unset plus a folder that asked for 8 bits requests int8.
MatrixPrecision matrixPrecision(const ModelConfiguration& configuration, bool eightBitRequested, const CpuFeatures& features)
{
    if (configuration.computeUnits == ComputeUnits::cpuOnly) {
        return MatrixPrecision::float32;
    }
    const bool eightBit = configuration.eightBitDecoder.value_or(eightBitRequested);
    return supportedPrecision(eightBit ? MatrixPrecision::int8 : MatrixPrecision::bfloat16, features);
}

std::shared_ptr<Model> Model::load(const std::filesystem::path& directory, const ModelConfiguration& configuration)
{
    std::error_code error;
    if (!std::filesystem::is_directory(directory, error)) {
        loadFailure(directory.string() + ": model directory not found");
    }
    const auto manifestPath = directory / kStageManifestFile;
    const auto weightsPath = directory / kStageWeightsFile;
    // Plain new because the constructor is private.
    std::shared_ptr<Model> model(new Model());
    model->directory_ = directory;
    model->configuration_ = configuration;
    model->manifest_ = readStageManifest(manifestPath);
    const std::string source = manifestPath.string();

    // hardware_concurrency may report 0, so at least one thread is used.
    int threads = configuration.threadCount;
    if (threads <= 0) {
        threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    }
    kernels::useSingleThreadedBlas();
    model->pool_ = std::make_unique<ThreadPool>(threads);

    const auto& stage = model->manifest_.stage;
    if (stage == kMelSpectrogramStage) {
        const auto parameters = melSpectrogramParameters(model->manifest_.parameters, source);
        requireDescription(model->manifest_, describeStage(parameters), source);
        const auto weights = SafeTensorsFile::open(weightsPath);
        model->stage_ = std::make_unique<MelSpectrogramStage>(parameters, weights, *model->pool_);
    } else if (stage == kAudioEncoderStage) {
        const auto parameters = audioEncoderParameters(model->manifest_.parameters, source);
        requireDescription(model->manifest_, describeStage(parameters), source);
        const auto weights = SafeTensorsFile::open(weightsPath);
        // The encoder never takes int8: eightBitDecoder is forced false and the folder request is
        // false, so it asks for bfloat16 or gets float32 under cpuOnly.
        ModelConfiguration encoderConfiguration = configuration;
        encoderConfiguration.eightBitDecoder = false;
        model->precision_ = matrixPrecision(encoderConfiguration, false);
        std::unique_ptr<PackedWeights> packed;
        // On float32 no packed file is opened; the stage builds its matrices from the portable
        // weights.
        if (model->precision_ != MatrixPrecision::float32) {
            packed = openPackedWeights(directory, model->manifest_, model->precision_, model->loadNotice_);
        }
        model->stage_ = std::make_unique<AudioEncoderStage>(parameters, weights, *model->pool_, model->precision_, packed.get());
    } else if (stage == kTextDecoderStage) {
        const auto parameters = textDecoderParameters(model->manifest_.parameters, source);
        requireDescription(model->manifest_, describeStage(parameters), source);
        const auto weights = SafeTensorsFile::open(weightsPath);
        // The decoder's own folder choice, parameters.eightBitWeights, is what an unset
        // eightBitDecoder follows.
        model->precision_ = matrixPrecision(configuration, parameters.eightBitWeights);
        std::unique_ptr<PackedWeights> packed;
        if (model->precision_ != MatrixPrecision::float32) {
            packed = openPackedWeights(directory, model->manifest_, model->precision_, model->loadNotice_);
        }
        model->stage_ = std::make_unique<TextDecoderStage>(parameters, weights, *model->pool_, model->precision_, packed.get());
    } else {
        loadFailure(source + ": unknown stage \"" + stage + "\"");
    }

    // Loading freed a converted copy of each weight after packing it; give the holes they left
    // between the packed weights back to the system.
    ::malloc_trim(0);
    if (!model->loadNotice_.empty()) {
        Logging::info(model->loadNotice_);
    }

    // Sized once here, so prediction indexes these vectors by feature position without resizing.
    const auto& description = model->manifest_.description;
    model->inputs_.resize(description.inputs.size());
    model->outputs_.resize(description.outputs.size());
    model->outputPool_.resize(description.outputs.size());
    return model;
}

Model::~Model() = default;

std::size_t Model::weightBytes() const noexcept { return stage_->weightBytes(); }

std::size_t Model::mappedWeightBytes() const noexcept
{
    std::size_t total = 0;
    // Only matrices that are views count; matrices converted at load add 0.
    stage_->forEachMatrix([&](const std::string&, const PackedMatrix& matrix) { total += matrix.isView() ? matrix.bytes() : 0; });
    return total;
}

// Reuses an array that only the pool holds, which means no caller still has a handle to it;
// otherwise allocates a fresh one from the description. Trace: first call fills slot 0. While the
// caller keeps it, the second call fills slot 1. Once the caller drops the first, the third call
// reuses slot 0.
MultiArray Model::outputArray(std::size_t index)
{
    for (auto& candidate : outputPool_[index]) {
        // A handle count of 1 means only the pool slot holds the array.
        if (!candidate.empty() && candidate.handleCount() == 1) {
            return candidate;
        }
    }
    const auto& constraint = *manifest_.description.outputs[index].multiArrayConstraint;
    MultiArray fresh(constraint.shape, constraint.dataType);
    auto& slots = outputPool_[index];
    // Keep the new array in a free slot (or replace the older one, which a caller still holds).
    auto& slot = slots[0].empty() || slots[0].handleCount() == 1 ? slots[0] : slots[1];
    slot = fresh;
    return fresh;
}

namespace {

// The stop flag of the prediction running on this thread. Stages run synchronously on the
// caller's thread (their worker threads only split loops), so the flag is in scope exactly
// for the prediction that was given it.
thread_local const std::atomic<bool>* currentStopFlag = nullptr;

} // namespace

// Without a flag in scope this never throws. A relaxed load is enough because the flag is only
// polled and guards no other data.
void throwIfStopRequested()
{
    if (currentStopFlag != nullptr && currentStopFlag->load(std::memory_order_relaxed)) {
        throw PredictionStopped();
    }
}

DictionaryFeatureProvider Model::prediction(const FeatureProvider& input, const std::atomic<bool>* stop)
{
    // Restores the previous flag on every exit, exceptions included, so a nested or later
    // prediction on this thread sees its own flag.
    struct Scope {
        const std::atomic<bool>* previous;
        ~Scope() { currentStopFlag = previous; }
    } scope{std::exchange(currentStopFlag, stop)};
    // Checked before taking the mutex, so a stop already raised ends the call without waiting
    // behind another prediction.
    throwIfStopRequested();
    return prediction(input);
}

DictionaryFeatureProvider Model::prediction(const FeatureProvider& input)
{
    // Serialises predictions; inputs_, outputs_ and the output pool are shared between calls.
    std::lock_guard lock(mutex_);
    const auto& description = manifest_.description;
    // The directory's last name labels every prediction error.
    const std::string stageName = directory_.filename().string();
    for (std::size_t i = 0; i < description.inputs.size(); ++i) {
        const auto& feature = description.inputs[i];
        const auto& constraint = *feature.multiArrayConstraint;
        auto value = input.featureValue(feature.name);
        std::optional<MultiArray> array;
        if (value) {
            array = value->multiArrayValue();
        }
        // A feature that is absent and one that is not a multi-array are both reported as missing.
        if (!array) {
            throw ModelError(ModelError::Kind::predictionFailed, stageName + ": input \"" + feature.name + "\" is missing");
        }
        // Shape and data type must match exactly; nothing is converted or broadcast.
        if (array->dataType() != constraint.dataType || array->shape() != constraint.shape) {
            throw ModelError(ModelError::Kind::predictionFailed,
                stageName + ": input \"" + feature.name + "\" is " + MultiArray::shapeString(array->shape()) + " "
                    + toString(array->dataType()) + ", expected " + MultiArray::shapeString(constraint.shape) + " "
                    + toString(constraint.dataType));
        }
        inputs_[i] = std::move(*array);
    }
    // Outputs are taken from the pool before the stage runs, so the stage writes into reused
    // storage when a slot is free.
    for (std::size_t i = 0; i < description.outputs.size(); ++i) {
        outputs_[i] = outputArray(i);
    }
    // A stage ModelError is rethrown as predictionFailed with the stage name prefixed.
    // PredictionStopped passes through unchanged. Both first drop the input handles, as the
    // success path does.
    try {
        stage_->predict(inputs_, outputs_);
    } catch (const ModelError& error) {
        for (auto& array : inputs_) {
            array = {};
        }
        throw ModelError(ModelError::Kind::predictionFailed, stageName + ": " + error.description());
    } catch (const PredictionStopped&) {
        for (auto& array : inputs_) {
            array = {};
        }
        throw;
    }
    DictionaryFeatureProvider result;
    for (std::size_t i = 0; i < description.outputs.size(); ++i) {
        // Moved, so outputs_ keeps no handle; the pool slot and the caller are left as the only
        // holders, which outputArray relies on.
        result.set(description.outputs[i].name, std::move(outputs_[i]));
    }
    // Drop the input handles so the caller's arrays are not kept alive by the model.
    for (auto& array : inputs_) {
        array = {};
    }
    return result;
}

} // namespace auralis::runtime
