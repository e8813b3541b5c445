/*
 * Builds the readable message for a settings read or write failure from the kind, the file path
 * and any detail.
 */
#include "HushnoteApp/UserSettingsError.h"

namespace hushnote {

std::string UserSettingsError::description() const
{
    switch (kind_) {
    case Kind::malformedFile: return "Settings file " + path_ + " is malformed (" + detail_ + "); it is left as it is";
    case Kind::writeFailed: return "Settings file " + path_ + " could not be written";
    }
    // Reached only for a kind value outside the enumerators.
    return "Settings file error";
}

} // namespace hushnote
