#include "Auralis/Core/DecodingFallback.h"

namespace auralis {

std::optional<DecodingFallback> DecodingFallback::make(const DecodingOptions& options,
    bool isFirstTokenLogProbTooLow, float noSpeechProb, float compressionRatio, float avgLogProb)
{
    const bool noSpeech = options.noSpeechThreshold && noSpeechProb > *options.noSpeechThreshold;
    // A window the model hears as silence and decodes without confidence is skipped whatever
    // it says, so retrying it at higher temperatures would only cost time.
    if (noSpeech && (!options.logProbThreshold || avgLogProb < *options.logProbThreshold)) {
        return DecodingFallback { false, "silence" };
    }
    if (isFirstTokenLogProbTooLow) {
        return DecodingFallback { true, "firstTokenLogProbThreshold" };
    }
    if (noSpeech) {
        return DecodingFallback { false, "silence" };
    }
    if (options.compressionRatioThreshold
        && compressionRatio > *options.compressionRatioThreshold) {
        return DecodingFallback { true, "compressionRatioThreshold" };
    }
    if (options.logProbThreshold && avgLogProb < *options.logProbThreshold) {
        return DecodingFallback { true, "logProbThreshold" };
    }
    return std::nullopt;
}

} // namespace auralis
