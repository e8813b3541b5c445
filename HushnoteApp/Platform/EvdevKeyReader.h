#pragma once

#include <linux/input.h>

#include <map>
#include <optional>
#include <set>

namespace hushnote {

// The dictation key's state across every keyboard that has it, from raw evdev records. The key
// counts as held while any device holds it; auto-repeat (value 2) is no change; another key,
// a mouse button or a wheel turn during a hold makes the hold a key combination; a device
// that vanishes releases what it held. A plain value: the evdev reader thread owns one.
class EvdevKeyReader {
public:
    enum class Report { keyDown, keyUp, otherKeyDown };

    explicit EvdevKeyReader(int keyCode) : keyCode_(keyCode) {}

    // One record from `device` (any identifier the caller keeps per device).
    std::optional<Report> handle(int device, const input_event& event);
    // The kernel dropped records on `device` (SYN_DROPPED) and its real key state was read back.
    std::optional<Report> resynchronize(int device, bool keyHeld);
    // `device` is gone (unplugged, or its descriptor closed).
    std::optional<Report> removeDevice(int device);

    bool isPressed() const { return !holders_.empty(); }

private:
    std::optional<Report> setHeld(int device, bool held);

    int keyCode_;
    std::set<int> holders_;
};

} // namespace hushnote
