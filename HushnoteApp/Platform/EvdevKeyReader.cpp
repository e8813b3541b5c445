/*
 * Turns raw evdev records from several keyboards into changes of the dictation key's combined
 * state. handle, resynchronize and removeDevice all go through setHeld, which reports keyDown or
 * keyUp only when the set of holding devices turns non-empty or empty.
 */
#include "HushnoteApp/Platform/EvdevKeyReader.h"

namespace hushnote {

std::optional<EvdevKeyReader::Report> EvdevKeyReader::setHeld(int device, bool held)
{
    const bool wasPressed = isPressed();
    if (held) {
        holders_.insert(device);
    } else {
        holders_.erase(device);
    }
    // A second keyboard pressing during a hold, or a repeated release, changes nothing: holders
    // {3} plus device 5 stays pressed, so no report.
    if (isPressed() == wasPressed) {
        return std::nullopt;
    }
    return isPressed() ? Report::keyDown : Report::keyUp;
}

std::optional<EvdevKeyReader::Report> EvdevKeyReader::handle(int device, const input_event& event)
{
    // Right Ctrl+scroll is a shortcut of the application under the pointer (a mouse button
    // is a key press below).
    if (event.type == EV_REL) {
        const bool wheel = event.code == REL_WHEEL || event.code == REL_HWHEEL || event.code == REL_WHEEL_HI_RES
            || event.code == REL_HWHEEL_HI_RES;
        return wheel && event.value != 0 && isPressed() ? std::optional(Report::otherKeyDown) : std::nullopt;
    }
    if (event.type != EV_KEY) {
        return std::nullopt;
    }
    // 0 release, 1 press, 2 auto-repeat.
    if (event.code == keyCode_) {
        if (event.value == 2) {
            return std::nullopt;
        }
        return setHeld(device, event.value != 0);
    }
    // Only value 1 counts, so another key's auto-repeat or release during a hold reports nothing.
    if (event.value == 1 && isPressed()) {
        return Report::otherKeyDown;
    }
    return std::nullopt;
}

std::optional<EvdevKeyReader::Report> EvdevKeyReader::resynchronize(int device, bool keyHeld)
{
    return setHeld(device, keyHeld);
}

std::optional<EvdevKeyReader::Report> EvdevKeyReader::removeDevice(int device)
{
    return setHeld(device, false);
}

} // namespace hushnote
