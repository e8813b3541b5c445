/*
 * Turns the two platform enums into their enumerator names for logs and messages; a value outside
 * the enum falls past the switch to a fixed default name.
 */
#include "HushnoteApp/Platform/PlatformServices.h"

namespace hushnote {

std::string_view toString(PermissionState state)
{
    switch (state) {
    case PermissionState::authorized: return "authorized";
    case PermissionState::denied: return "denied";
    case PermissionState::notDetermined: return "notDetermined";
    }
    // Reached only for a value that no case names, such as one cast from an integer.
    return "notDetermined";
}

std::string_view toString(InsertionDestination destination)
{
    switch (destination) {
    case InsertionDestination::focusedApplication: return "focusedApplication";
    case InsertionDestination::clipboard: return "clipboard";
    case InsertionDestination::standardOutput: return "standardOutput";
    }
    return "focusedApplication";
}

} // namespace hushnote
