/*
 * Maps each error kind to the sentence the user sees.
 */
#include "HushnoteApp/SupportEmailError.h"

namespace hushnote {

std::string SupportEmailError::description() const
{
    switch (kind_) {
    case Kind::emailServiceUnavailable: return "No email composition service is configured";
    case Kind::attachmentUnsupported: return "The email service cannot attach the support report";
    }
    // Reached only for a value outside both enumerators, which reads as the first kind.
    return "No email composition service is configured";
}

} // namespace hushnote
