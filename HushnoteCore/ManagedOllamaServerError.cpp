/*
 * Maps each ManagedOllamaServerError kind to the fixed English sentence that description()
 * returns.
 */
#include "HushnoteCore/ManagedOllamaServerError.h"

namespace hushnote {

std::string ManagedOllamaServerError::description() const
{
    switch (kind_) {
    case Kind::binaryMissing: return "Bundled Ollama server binary is missing";
    case Kind::failedToStart: return "Managed Ollama server failed to start";
    case Kind::unhealthy: return "Managed Ollama server did not become healthy";
    case Kind::restartLimitReached: return "Managed Ollama server exceeded its one-restart limit";
    case Kind::portUnavailable: return "Managed Ollama server could not listen: another process holds its port";
    }
    // Reached only for a value outside the five named kinds, such as one cast from another
    // integer.
    return "Managed Ollama server failed";
}

} // namespace hushnote
