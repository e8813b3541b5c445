/*
 * Creates a virtual uinput keyboard able to emit only Left Ctrl and V, and writes one Ctrl+V to it
 * per paste. create() opens the device node, declares the two keys, sets up and creates the
 * device, and records the time; sendPaste() needs that device and, on its first call only, sleeps
 * out what is left of the settle time. A failed create() keeps the error text in failure_ for
 * explanation(), and the destructor destroys the device before closing its descriptor.
 */
#include "HushnoteApp/Platform/UinputKeystrokeSender.h"

#include "HushnoteApp/TextInserterError.h"

#include <linux/uinput.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace hushnote {

namespace {

// Zero-initialised first, so every field not set here, the timestamp included, is zero.
input_event record(unsigned short type, unsigned short code, int value)
{
    input_event event{};
    event.type = type;
    event.code = code;
    event.value = value;
    return event;
}

} // namespace

UinputKeystrokeSender::UinputKeystrokeSender(std::filesystem::path devicePath) : devicePath_(std::move(devicePath)) {}

UinputKeystrokeSender::~UinputKeystrokeSender()
{
    if (fd_ >= 0) {
        ::ioctl(fd_, UI_DEV_DESTROY);
        ::close(fd_);
    }
}

bool UinputKeystrokeSender::available(const std::filesystem::path& devicePath)
{
    // access() checks with the real user and group IDs and neither opens the node nor creates a
    // device.
    return ::access(devicePath.c_str(), W_OK) == 0;
}

bool UinputKeystrokeSender::create()
{
    // A second call after success keeps the existing device instead of creating another.
    if (fd_ >= 0) {
        return true;
    }
    const int fd = ::open(devicePath_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        failure_ = std::strerror(errno);
        return false;
    }
    uinput_setup setup{};
    setup.id.bustype = BUS_VIRTUAL;
    setup.id.vendor = 0x1209;
    setup.id.product = 0x4853;
    // The setup is zeroed and at most UINPUT_MAX_NAME_SIZE - 1 bytes are copied, so the name
    // always ends with a NUL.
    std::strncpy(setup.name, kDeviceName, UINPUT_MAX_NAME_SIZE - 1);
    // The ioctls run in order and stop at the first failure, so errno below belongs to that one;
    // only EV_KEY with these two key bits is declared.
    const bool made = ::ioctl(fd, UI_SET_EVBIT, EV_KEY) == 0 && ::ioctl(fd, UI_SET_KEYBIT, KEY_LEFTCTRL) == 0
        && ::ioctl(fd, UI_SET_KEYBIT, KEY_V) == 0 && ::ioctl(fd, UI_DEV_SETUP, &setup) == 0
        && ::ioctl(fd, UI_DEV_CREATE) == 0;
    // fd_ stays -1 on failure, so canDeliver() stays false and sendPaste() throws.
    if (!made) {
        failure_ = std::strerror(errno);
        ::close(fd);
        return false;
    }
    fd_ = fd;
    // Stamped only on success; sendPaste() measures the settle wait from this time.
    createdAt_ = std::chrono::steady_clock::now();
    return true;
}

std::vector<input_event> UinputKeystrokeSender::pasteEvents()
{
    const auto sync = record(EV_SYN, SYN_REPORT, 0);
    return {record(EV_KEY, KEY_LEFTCTRL, 1), sync, record(EV_KEY, KEY_V, 1), sync, record(EV_KEY, KEY_V, 0), sync,
        record(EV_KEY, KEY_LEFTCTRL, 0), sync};
}

// Loops because write() may take fewer bytes than asked; EINTR retries, any other error, EAGAIN
// from the non-blocking descriptor included, returns false. A paste is 8 records written as one
// buffer.
bool UinputKeystrokeSender::writeEvents(int fd, const std::vector<input_event>& events)
{
    const auto* bytes = reinterpret_cast<const char*>(events.data());
    std::size_t left = events.size() * sizeof(input_event);
    while (left > 0) {
        const auto written = ::write(fd, bytes, left);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        bytes += written;
        left -= static_cast<std::size_t>(written);
    }
    return true;
}

void UinputKeystrokeSender::sendPaste()
{
    if (fd_ < 0) {
        throw TextInserterError(TextInserterError::Kind::eventCreationFailed);
    }
    if (!settled_ && createdAt_) {
        // Keys sent before the compositor has added the device are lost. Only the first paste
        // can wait here, and only when it comes right after start.
        const auto due = *createdAt_ + kSettleTime;
        if (std::chrono::steady_clock::now() < due) {
            std::this_thread::sleep_until(due);
        }
        // Set even when no sleep was needed, so later pastes never consult the clock.
        settled_ = true;
    }
    if (!writeEvents(fd_, pasteEvents())) {
        throw TextInserterError(TextInserterError::Kind::eventCreationFailed);
    }
}

std::string UinputKeystrokeSender::explanation()
{
    if (fd_ >= 0) {
        return "Hushnote pastes with Ctrl+V from its own virtual keyboard (uinput)";
    }
    return "Hushnote cannot create its virtual keyboard (" + devicePath_.string()
        + (failure_.empty() ? "" : ": " + failure_) + "): the text stays on the clipboard, paste it with Ctrl+V";
}

} // namespace hushnote
