/*
 * Builds the user-facing message for each failure kind, placing subject_ (a URL or file name) and
 * detail_ where the kind uses them. digestMismatch and digestUnavailable ignore detail_, and
 * requestFailed shows the status code that its factory stored in detail_.
 */
#include "HushnoteCore/SpeechModelDownloadError.h"

namespace hushnote {

std::string SpeechModelDownloadError::description() const
{
    switch (kind_) {
    case Kind::invalidCatalog: return "Speech model catalogue is invalid: " + detail_;
    case Kind::unknownModel: return "The speech model catalogue has no model named \"" + detail_ + "\"";
    case Kind::hubUnreachable: return "Could not reach " + subject_ + ": " + detail_;
    case Kind::requestFailed: return subject_ + " answered HTTP " + detail_;
    case Kind::sizeMismatch: return "Downloaded " + subject_ + " has the wrong size: " + detail_;
    case Kind::digestMismatch: return "Downloaded " + subject_ + " does not match its published digest";
    case Kind::digestUnavailable:
        return "No digest to verify " + subject_ + " against: the catalogue pins none and the server sent none";
    }
    // Reached only for a kind outside the enumerators.
    return "Speech model download failed";
}

} // namespace hushnote
