/*
 * Gives each KeySourceError kind its user-facing sentence.
 */
#include "HushnoteApp/Platform/KeySourceError.h"

namespace hushnote {

std::string KeySourceError::description() const
{
    switch (kind_) {
    case Kind::displayUnavailable: return "The X11 display cannot be opened";
    case Kind::inputExtensionMissing: return "The X server does not offer XInput 2";
    case Kind::keyNotVisible: return "The dictation key cannot be seen through X11";
    case Kind::inputDevicesUnreadable: return "No keyboard in /dev/input can be read";
    case Kind::portalUnavailable: return "The desktop offers no global shortcuts portal";
    case Kind::shortcutRefused: return "The desktop did not bind the dictation shortcut";
    case Kind::toggleUnavailable: return "The toggle command cannot be received";
    }
    // Reached only for a value outside the enumerators, as every listed kind returns above.
    return "The key source failed";
}

} // namespace hushnote
