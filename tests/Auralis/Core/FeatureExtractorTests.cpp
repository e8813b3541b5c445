/*
 * Exercises the Whisper model wrappers against one imported model: the default compute units, and
 * how FeatureExtractor and AudioEncoder behave when unloaded, prewarmed, loaded and unloaded. It
 * also checks the tensor shapes produced for one window of 480000 samples. Each awaitable stage
 * call runs to completion on its own asio io_context, so errors reach the test synchronously.
 * Cancellation is tested both through an asio cancellation slot and through a shared
 * CancellationFlag, and the last test checks which feature names each model input exposes.
 */
#include "Auralis/Core/AudioEncoder.h"
#include "Auralis/Runtime/Stage.h"
#include "Auralis/Core/FeatureExtractor.h"
#include "Auralis/Core/ModelComputeOptions.h"
#include "Auralis/Runtime/ModelError.h"
#include "Auralis/Utilities/WhisperError.h"

#include "tests/Support/ImportedWhisperModel.h"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include <gtest/gtest.h>

namespace auralis {
namespace {

using hushnote::testing::ImportedWhisperModel;
using runtime::MultiArray;
using runtime::MultiArrayDataType;

// Runs one awaitable to completion on a fresh io_context. co_spawn with use_future captures the
// result or the exception, run() returns once the coroutine finishes, and get() either yields the
// value or rethrows, which is how the error tests below see failures.
template <typename T>
T runOnLoop(asio::awaitable<T> operation)
{
    asio::io_context loop;
    auto future = asio::co_spawn(loop, std::move(operation), asio::use_future);
    loop.run();
    return future.get();
}

// Passes only if action throws a WhisperError with exactly this kind and description. No throw is
// recorded as a failure, and any other exception type escapes to the test body, where gtest
// reports it.
void expectWhisperError(const std::function<void()>& action, WhisperError::Kind kind, const std::string& message)
{
    try {
        action();
        ADD_FAILURE() << "no error";
    } catch (const WhisperError& error) {
        EXPECT_EQ(error.kind(), kind);
        EXPECT_EQ(error.description(), message);
    }
}

// One ImportedWhisperModel is built before the suite's first test and deleted after its last, so
// every test reads compiled stages from the same folder. stage() joins that folder with a stage
// folder name such as "MelSpectrogram.mlmodelc".
class ModelWrapperTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { model_ = new ImportedWhisperModel(); }
    static void TearDownTestSuite() { delete model_; }
    static std::filesystem::path stage(const char* name) { return model_->modelFolder() / name; }
    static inline ImportedWhisperModel* model_ = nullptr;
};

// The one-argument constructor leaves the encoder on cpuAndNeuralEngine, so its argument does not
// reach audioEncoderCompute. Only the three-argument form changes it, and here its second
// argument, cpuOnly, does.
TEST(ModelComputeOptions, DefaultsGiveTheEncoderAndDecoderTheNeuralEngine)
{
    const ModelComputeOptions defaults;
    EXPECT_EQ(defaults.melCompute, MLComputeUnits::cpuAndGPU);
    EXPECT_EQ(defaults.audioEncoderCompute, MLComputeUnits::cpuAndNeuralEngine);
    EXPECT_EQ(defaults.textDecoderCompute, MLComputeUnits::cpuAndNeuralEngine);
    EXPECT_EQ(ModelComputeOptions(MLComputeUnits::cpuOnly).audioEncoderCompute, MLComputeUnits::cpuAndNeuralEngine);
    EXPECT_EQ(ModelComputeOptions(MLComputeUnits::all, MLComputeUnits::cpuOnly, MLComputeUnits::all).audioEncoderCompute,
        MLComputeUnits::cpuOnly);
}

// Without a loaded model every size accessor is empty, and a correctly shaped window is refused as
// modelsUnavailable.
TEST_F(ModelWrapperTest, WithoutAModelSizesAreAbsentAndStagesRefuseToRun)
{
    FeatureExtractor extractor;
    AudioEncoder encoder;
    EXPECT_EQ(extractor.modelState(), ModelLoadState::unloaded);
    EXPECT_FALSE(extractor.melCount());
    EXPECT_FALSE(extractor.windowSamples());
    EXPECT_FALSE(encoder.embedSize());
    EXPECT_FALSE(encoder.sequenceLength());
    const MultiArray window({ 480000 }, MultiArrayDataType::float32);
    expectWhisperError([&] { runOnLoop(extractor.logMelSpectrogram(window)); }, WhisperError::Kind::modelsUnavailable, "Models are unavailable");
    expectWhisperError([&] { runOnLoop(encoder.encodeFeatures(window)); }, WhisperError::Kind::modelsUnavailable, "Models are unavailable");
    // An empty MultiArray is refused as audioProcessingFailed even though no model is loaded, so
    // the input check runs before the model check.
    expectWhisperError([&] { runOnLoop(extractor.logMelSpectrogram(MultiArray())); }, WhisperError::Kind::audioProcessingFailed,
        "FeatureExtractor input must be MLMultiArray");
    expectWhisperError([&] { runOnLoop(encoder.encodeFeatures(MultiArray())); }, WhisperError::Kind::audioProcessingFailed,
        "AudioEncoder input must be MLMultiArray");
}

TEST_F(ModelWrapperTest, PrewarmingLoadsButKeepsTheWrapperUnloaded)
{
    FeatureExtractor extractor;
    // Passing true as the third argument prewarms: the model is loaded but not kept, so the state
    // stays unloaded and model() is null.
    runOnLoop(extractor.loadModel(stage("MelSpectrogram.mlmodelc"), MLComputeUnits::cpuAndGPU, true));
    EXPECT_EQ(extractor.modelState(), ModelLoadState::unloaded);
    EXPECT_EQ(extractor.model(), nullptr);
    // Prewarming a missing folder still throws ModelError rather than being ignored.
    EXPECT_THROW(runOnLoop(extractor.loadModel(stage("Missing.mlmodelc"), MLComputeUnits::cpuAndGPU, true)), runtime::ModelError);
}

TEST_F(ModelWrapperTest, LoadedStagesReadTheirSizesAndRunOneWindow)
{
    FeatureExtractor extractor;
    AudioEncoder encoder;
    runOnLoop(extractor.loadModel(stage("MelSpectrogram.mlmodelc"), MLComputeUnits::cpuAndGPU, false));
    runOnLoop(encoder.loadModel(stage("AudioEncoder.mlmodelc"), MLComputeUnits::cpuAndNeuralEngine, false));
    EXPECT_EQ(extractor.modelState(), ModelLoadState::loaded);
    // The compute units passed to loadModel reach the loaded model's configuration.
    EXPECT_EQ(extractor.model()->configuration().computeUnits, MLComputeUnits::cpuAndGPU);
    // The sizes are read from the loaded models: 480000 input samples and 80 mel bins for the
    // extractor, and a 64-wide embedding over 1500 positions for the encoder.
    EXPECT_EQ(extractor.windowSamples(), 480000);
    EXPECT_EQ(extractor.melCount(), 80);
    EXPECT_EQ(encoder.embedSize(), 64);
    EXPECT_EQ(encoder.sequenceLength(), 1500);

    MultiArray window({ 480000 }, MultiArrayDataType::float32);
    const auto signal = hushnote::testing::referenceSignal();
    std::copy(signal.begin(), signal.end(), window.float32Values().begin());
    const auto features = runOnLoop(extractor.logMelSpectrogram(window));
    ASSERT_TRUE(features);
    // The 480000 samples become 80 mel rows over 3000 frames, and the encoder maps those 3000
    // frames to 1500 positions.
    EXPECT_EQ(features->shape(), (std::vector<std::int64_t> { 1, 80, 1, 3000 }));
    const auto embeddings = runOnLoop(encoder.encodeFeatures(*features));
    ASSERT_TRUE(embeddings);
    EXPECT_EQ(embeddings->shape(), (std::vector<std::int64_t> { 1, 64, 1, 1500 }));

    // A failed load leaves the loaded model in place; unloading drops it.
    const auto before = extractor.model();
    EXPECT_THROW(runOnLoop(extractor.loadModel(stage("Missing.mlmodelc"), MLComputeUnits::cpuAndGPU, false)), runtime::ModelError);
    EXPECT_EQ(extractor.model(), before);
    extractor.unloadModel();
    EXPECT_EQ(extractor.modelState(), ModelLoadState::unloaded);
    // After unloading, the sizes are empty again, as before any load.
    EXPECT_FALSE(extractor.melCount());
}

// A 16000-sample window passes the wrapper's own checks and is refused by the model's prediction.
// The error is a runtime::ModelError whose description names the input "audio" with its actual and
// expected shape and type.
TEST_F(ModelWrapperTest, AWindowOfTheWrongLengthFailsInThePrediction)
{
    FeatureExtractor extractor;
    runOnLoop(extractor.loadModel(stage("MelSpectrogram.mlmodelc"), MLComputeUnits::cpuAndGPU, false));
    try {
        runOnLoop(extractor.logMelSpectrogram(MultiArray({ 16000 }, MultiArrayDataType::float32)));
        ADD_FAILURE() << "no error";
    } catch (const runtime::ModelError& error) {
        EXPECT_NE(error.description().find("input \"audio\" is [16000] float32, expected [480000] float32"), std::string::npos)
            << error.description();
    }
}

TEST_F(ModelWrapperTest, ACancelledOperationStopsBeforePredicting)
{
    FeatureExtractor extractor;
    runOnLoop(extractor.loadModel(stage("MelSpectrogram.mlmodelc"), MLComputeUnits::cpuAndGPU, false));
    asio::io_context loop;
    asio::cancellation_signal cancel;
    auto future = asio::co_spawn(loop, extractor.logMelSpectrogram(MultiArray({ 480000 }, MultiArrayDataType::float32)),
        asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
    // Terminal cancellation is emitted before loop.run(), so the coroutine stops before
    // predicting. co_spawn then hands the future operation_aborted as a std::system_error.
    cancel.emit(asio::cancellation_type::terminal);
    loop.run();
    try {
        future.get();
        ADD_FAILURE() << "the cancelled extraction ran";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code(), asio::error::operation_aborted);
    }
}

TEST_F(ModelWrapperTest, ARaisedCancellationFlagStopsTheEncoderWhichThenRunsAgain)
{
    FeatureExtractor extractor;
    AudioEncoder encoder;
    runOnLoop(extractor.loadModel(stage("MelSpectrogram.mlmodelc"), MLComputeUnits::cpuAndGPU, false));
    runOnLoop(encoder.loadModel(stage("AudioEncoder.mlmodelc"), MLComputeUnits::cpuAndNeuralEngine, false));
    const auto features = runOnLoop(extractor.logMelSpectrogram(MultiArray({ 480000 }, MultiArrayDataType::float32)));
    ASSERT_TRUE(features);

    // The flag starts raised and is shared with the encoder, so lowering it later lets
    // encodeFeatures run again without another setCancellation call.
    const auto flag = std::make_shared<CancellationFlag>(true);
    encoder.setCancellation(flag);
    try {
        // Through the wrapper, a raised flag surfaces as a std::system_error with
        // operation_aborted, the same error as slot cancellation.
        runOnLoop(encoder.encodeFeatures(*features));
        ADD_FAILURE() << "the stopped encoder ran";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code(), asio::error::operation_aborted);
    }
    // The model itself answers a raised flag (here before its first layer).
    try {
        // Called directly, the model reports the same raised flag as runtime::PredictionStopped
        // instead.
        encoder.model()->prediction(AudioEncoderInput(*features), flag.get());
        ADD_FAILURE() << "the stopped prediction ran";
    } catch (const runtime::PredictionStopped&) {
    }
    flag->store(false);
    const auto embeddings = runOnLoop(encoder.encodeFeatures(*features));
    ASSERT_TRUE(embeddings);
    EXPECT_EQ(embeddings->shape(), (std::vector<std::int64_t> { 1, 64, 1, 1500 }));
}

// Each input type lists exactly one feature name and returns an empty value when asked for the
// other stage's name.
TEST(MelSpectrogramInput, ListsOnlyItsOwnFeature)
{
    const MelSpectrogramInput input(MultiArray({ 4 }, MultiArrayDataType::float32));
    EXPECT_EQ(input.featureNames(), std::vector<std::string> { "audio" });
    EXPECT_TRUE(input.featureValue("audio"));
    EXPECT_FALSE(input.featureValue("melspectrogram_features"));
    const AudioEncoderInput encoderInput(MultiArray({ 4 }, MultiArrayDataType::float32));
    EXPECT_EQ(encoderInput.featureNames(), std::vector<std::string> { "melspectrogram_features" });
    EXPECT_FALSE(encoderInput.featureValue("audio"));
}

} // namespace
} // namespace auralis
