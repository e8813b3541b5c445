/*
 * Answers the encoder's shape queries from the loaded model's "encoder_output_embeds" output, and
 * runs one prediction in encodeFeatures. encodeFeatures checks its input and the model, checks for
 * cancellation, runs the prediction with the shared cancellation flag, and returns the embeddings,
 * or nullopt when the result has none.
 */
#include "Auralis/Core/AudioEncoder.h"

#include "Auralis/Runtime/Stage.h"
#include "Auralis/Utilities/WhisperError.h"

namespace auralis {

std::optional<int> AudioEncoder::embedSize() const { return outputDimension(model().get(), "encoder_output_embeds", 1); }

std::optional<int> AudioEncoder::sequenceLength() const { return outputDimension(model().get(), "encoder_output_embeds", 3); }

asio::awaitable<std::optional<AudioEncoderOutputType>> AudioEncoder::encodeFeatures(FeatureExtractorOutputType features)
{
    if (features.empty()) {
        throw WhisperError(WhisperError::Kind::audioProcessingFailed, "AudioEncoder input must be MLMultiArray");
    }
    const auto loaded = model();
    if (!loaded) {
        throw WhisperError(WhisperError::Kind::modelsUnavailable, "Models are unavailable");
    }
    co_await throwIfCancelled();
    std::optional<AudioEncoderOutput> output;
    try {
        output.emplace(loaded->prediction(AudioEncoderInput(std::move(features)), cancellation_.get()));
    } catch (const runtime::PredictionStopped&) {
        // A stopped prediction becomes the cancellation error when the flag is raised; otherwise
        // the original stop error is rethrown unchanged.
        throwIfCancelled(cancellation_.get());
        throw;
    }
    auto embeddings = output->encoder_output_embeds();
    if (embeddings.empty()) {
        co_return std::nullopt;
    }
    co_return embeddings;
}

} // namespace auralis
