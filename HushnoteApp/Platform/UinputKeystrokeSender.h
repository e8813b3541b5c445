#pragma once

#include "HushnoteApp/Platform/KeystrokeSender.h"

#include <linux/input.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <vector>

namespace hushnote {

// Sends Ctrl+V from a virtual keyboard of its own, created through /dev/uinput (opt-in: the
// device node is writable only through a udev rule). Keys are sent by position (evdev codes
// KEY_LEFTCTRL and KEY_V), which the compositor maps through the user's layout like any
// keyboard's. The keyboard is created once, by create(), and the first paste waits until the
// compositor has had time to add it. Terminals get Ctrl+V too: no Wayland client can learn
// which window has the focus. Main loop only.
class UinputKeystrokeSender final : public KeystrokeSender {
public:
    // The name the virtual keyboard carries, so our own evdev reader can ignore it.
    static constexpr const char* kDeviceName = "Hushnote virtual keyboard";
    // How long a new input device takes to be picked up by the compositor.
    static constexpr std::chrono::milliseconds kSettleTime{300};

    explicit UinputKeystrokeSender(std::filesystem::path devicePath = "/dev/uinput");
    ~UinputKeystrokeSender() override;

    UinputKeystrokeSender(const UinputKeystrokeSender&) = delete;
    UinputKeystrokeSender& operator=(const UinputKeystrokeSender&) = delete;

    // Creates the virtual keyboard; false when the device node cannot be opened or refuses.
    // Harmless once created.
    bool create();

    bool canDeliver() override { return fd_ >= 0; }
    // Blocks for what is left of the settle time after creation, then writes the events.
    void sendPaste() override;
    std::string explanation() override;

    // Whether this process may write `devicePath`.
    static bool available(const std::filesystem::path& devicePath = "/dev/uinput");
    // The records of one Ctrl+V: Ctrl down, V down, V up, Ctrl up, each followed by a
    // synchronisation report so the compositor sees four separate key changes.
    static std::vector<input_event> pasteEvents();
    // Writes every record to `fd`; false when the descriptor refuses.
    static bool writeEvents(int fd, const std::vector<input_event>& events);

private:
    std::filesystem::path devicePath_;
    int fd_ = -1;
    std::optional<std::chrono::steady_clock::time_point> createdAt_;
    bool settled_ = false;
    std::string failure_;
};

} // namespace hushnote
