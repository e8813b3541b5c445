/*
 * Maps each update failure kind to a user-facing message and names which error codes mean the
 * installed application itself could not be replaced. description() turns a kind into its
 * sentence, and installationErrorCodes() gives the codes as ints, as code() reports them.
 */
#include "HushnoteApp/UpdaterError.h"

namespace hushnote {

std::string UpdaterError::description() const
{
    switch (kind_) {
    case Kind::feedUnavailable: return "The update feed could not be loaded";
    case Kind::feedInvalid: return "The update feed could not be read";
    case Kind::downloadFailed: return "The update could not be downloaded";
    case Kind::signatureInvalid: return "The update is not signed by Hushnote";
    case Kind::archiveInvalid: return "The update archive is damaged";
    case Kind::versionNotNewer: return "The update is not newer than the installed version";
    case Kind::installationNotWritable: return "The updater cannot replace the application where it is installed";
    case Kind::installationFailed: return "The update could not be installed";
    }
    // Reached only for a kind value outside the listed enumerators; it reuses the generic
    // installation message.
    return "The update could not be installed";
}

const std::set<int>& UpdaterError::installationErrorCodes()
{
    // Holds only installationNotWritable, whose enumerator position makes its code 6;
    // installationFailed is deliberately not included.
    static const std::set<int> codes{static_cast<int>(Kind::installationNotWritable)};
    return codes;
}

} // namespace hushnote
