#include "HushnoteCore/WhisperTranscriberError.h"

namespace hushnote {

std::string WhisperTranscriberError::description() const
{
    switch (kind_) {
    case Kind::requiredModelFileMissing: return "Whisper model directory is missing " + name_;
    case Kind::modelPathMissing: return "Whisper model directory does not exist";
    // No rebuild brings a model: the user imports one (or lets the asset server install it).
    case Kind::runtimeNotLinked:
        return "No speech model is ready. Download one with hushnote-model download (or import one with "
               "hushnote-model import, see the README) and restart Hushnote";
    case Kind::emptyTranscript: return "Whisper returned an empty transcript";
    }
    return "Whisper transcription failed";
}

} // namespace hushnote
