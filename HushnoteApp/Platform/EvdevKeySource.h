#pragma once

#include "Foundation/Async.h"
#include "HushnoteApp/FunctionKeyMonitor.h"

#include <filesystem>
#include <functional>
#include <memory>

namespace hushnote {

// Observes the dictation key on every keyboard in /dev/input through evdev (opt-in: reading
// input devices takes membership of the `input` group, which amounts to keylogger rights).
// Devices are never grabbed. Keyboards plugged in later are picked up as their event files
// appear (or become readable); a device that goes away while holding the key releases it.
// Hushnote's own virtual keyboard is never read, so its Ctrl+V never counts. A thread of its
// own reads the devices and posts every report to the main loop executor; start() and stop()
// run on the main loop.
class EvdevKeySource final : public KeySource {
public:
    // Whether the input device open on `fd` should be read for `keyCode`. The default asks the
    // kernel through libevdev for a device with that key, or a pointer (whose clicks and
    // scrolls during the hold make it a key combination), that is not our virtual keyboard.
    using DeviceFilter = std::function<bool(int fd, int keyCode)>;

    // `keyCode` is the evdev code of the dictation key.
    EvdevKeySource(Executor mainLoop, int keyCode, std::filesystem::path directory = "/dev/input",
        DeviceFilter filter = {});
    ~EvdevKeySource() override;

    EvdevKeySource(const EvdevKeySource&) = delete;
    EvdevKeySource& operator=(const EvdevKeySource&) = delete;

    // Throws KeySourceError (inputDevicesUnreadable) when the directory cannot be watched.
    void start(KeyReports reports) override;
    void stop() override;

    // Whether some event device in `directory` that this process can read passes `filter`
    // (by default: a keyboard with `keyCode`). A readable game controller alone is no way to
    // hear the dictation key.
    static bool available(const std::filesystem::path& directory, int keyCode, const DeviceFilter& filter = {});
    // libevdev's answer for the device on `fd`: has `keyCode` and is not our virtual keyboard.
    static bool isKeyboardWithKey(int fd, int keyCode);
    // libevdev's answer for the device on `fd`: has a left button or a wheel (a mouse, a
    // touchpad) and is not our virtual keyboard.
    static bool isPointer(int fd);

private:
    struct Listener;

    Executor mainLoop_;
    int keyCode_;
    std::filesystem::path directory_;
    DeviceFilter filter_;
    std::unique_ptr<Listener> listener_;
};

} // namespace hushnote
