/*
 * Turns each error kind into its user-facing message. The HTTP-status and model kinds append the
 * stored text: the response body or the model name. The other kinds return fixed sentences.
 */
#include "HushnoteCore/OllamaClientError.h"

namespace hushnote {

std::string OllamaClientError::description() const
{
    switch (kind_) {
    case Kind::httpStatus: return "Ollama returned HTTP " + std::to_string(statusCode_) + ": " + text_;
    case Kind::modelNotInstalled: return "Ollama model is not installed: " + text_;
    case Kind::cloudModelRejected: return "Cloud Ollama models are disabled: " + text_;
    case Kind::invalidResponse: return "Ollama returned an invalid response";
    case Kind::firstByteTimeLimit: return "Ollama did not begin answering within its time limit";
    case Kind::totalTimeLimit: return "Ollama did not finish answering within its time limit";
    }
    // Reached only when kind_ holds a value outside the enumerators, since every enumerator
    // returns inside the switch.
    return "Ollama request failed";
}

} // namespace hushnote
