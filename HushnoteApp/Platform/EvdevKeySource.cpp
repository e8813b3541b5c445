/*
 * Watches the event devices of one directory on a thread of its own and turns their records into
 * dictation-key and other-key reports on the main loop. start() sets up an inotify watch and a
 * wake pipe, opens the devices already present, then runs Listener::run, which polls the pipe, the
 * watch and every open device. Records go to an EvdevKeyReader by device id, and its reports are
 * posted holding Delivery only weakly, so tasks still queued after stop() do nothing. stop()
 * destroys the Listener, which wakes and joins the thread before closing descriptors.
 */
#include "HushnoteApp/Platform/EvdevKeySource.h"

#include "HushnoteApp/Platform/EvdevKeyReader.h"
#include "HushnoteApp/Platform/KeySourceError.h"
#include "HushnoteApp/Platform/UinputKeystrokeSender.h"

#include <libevdev/libevdev.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace hushnote {

namespace fs = std::filesystem;

namespace {

// Owned only by the Listener; posted tasks hold it weakly and skip the callbacks once it is gone.
struct Delivery {
    KeyReports reports;
};

bool isEventDeviceName(const std::string& name)
{
    return name.rfind("event", 0) == 0;
}

// The event device `name` in `directory`, opened for reading when `filter` accepts it: its
// descriptor, else -1 (not an event device, not readable, or not wanted).
int openAcceptedDevice(const fs::path& directory, const std::string& name, int keyCode, const EvdevKeySource::DeviceFilter& filter)
{
    if (!isEventDeviceName(name)) {
        return -1;
    }
    // Non-blocking, so the reading loop stops at EAGAIN instead of stalling the thread.
    const int fd = ::open((directory / name).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    // A rejected descriptor is closed here, so callers own only the ones accepted.
    if (!filter(fd, keyCode)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace

struct EvdevKeySource::Listener {
    struct Device {
        int fd = -1;
        std::string path;
        std::string pending;
    };

    int keyCode = 0;
    fs::path directory;
    DeviceFilter filter;
    Executor mainLoop;
    std::shared_ptr<Delivery> delivery;
    int inotifyFd = -1;
    // The destructor writes a byte to [1]; poll() in run() then sees [0] readable and the thread
    // returns.
    int wakePipe[2] = {-1, -1};
    std::thread thread;

    // Touched by the reading thread only (and by start() before the thread runs).
    EvdevKeyReader reader{0};
    std::map<int, Device> devices;
    // Ids only grow within one Listener, so a newly opened device never reuses the id of one
    // dropped earlier.
    int nextDevice = 1;

    ~Listener()
    {
        if (thread.joinable()) {
            const char wake = 1;
            // Only the pipe turning readable matters, hence the ignored result; joining before the
            // closes below keeps the thread off closed descriptors.
            [[maybe_unused]] const auto written = ::write(wakePipe[1], &wake, 1);
            thread.join();
        }
        for (auto& [id, device] : devices) {
            ::close(device.fd);
        }
        for (const int fd : {inotifyFd, wakePipe[0], wakePipe[1]}) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    }

    void post(EvdevKeyReader::Report report)
    {
        asio::post(mainLoop, [weak = std::weak_ptr<Delivery>(delivery), report] {
            const auto target = weak.lock();
            if (!target) {
                return;
            }
            const auto& reports = target->reports;
            // otherKeyDown goes to otherKeyPressed, any other report to dictationKey with true
            // only for keyDown; either callback may be empty.
            if (report == EvdevKeyReader::Report::otherKeyDown) {
                if (reports.otherKeyPressed) {
                    reports.otherKeyPressed();
                }
            } else if (reports.dictationKey) {
                reports.dictationKey(report == EvdevKeyReader::Report::keyDown);
            }
        });
    }

    void deliver(std::optional<EvdevKeyReader::Report> report)
    {
        if (report) {
            post(*report);
        }
    }

    void open(const std::string& name)
    {
        const auto path = (directory / name).string();
        // IN_ATTRIB also fires for devices already open, and a file can be both listed by scan()
        // and announced by inotify, so a path already held is skipped.
        for (const auto& [id, device] : devices) {
            if (device.path == path) {
                return;
            }
        }
        // Devices we may not read are skipped; udev may grant access a moment later (IN_ATTRIB).
        const int fd = openAcceptedDevice(directory, name, keyCode, filter);
        if (fd >= 0) {
            devices.emplace(nextDevice++, Device{fd, path, {}});
        }
    }

    void scan()
    {
        // With an error code, a missing or unreadable directory gives no entries instead of
        // throwing.
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(directory, error)) {
            open(entry.path().filename().string());
        }
    }

    void drop(int id)
    {
        const auto it = devices.find(id);
        if (it == devices.end()) {
            return;
        }
        ::close(it->second.fd);
        devices.erase(it);
        // The reader may answer the removal with a report, such as the release of a key this
        // device held.
        deliver(reader.removeDevice(id));
    }

    // Reads what the device has; false when it is gone.
    bool read(int id, Device& device)
    {
        char buffer[sizeof(input_event) * 64];
        for (;;) {
            const auto count = ::read(device.fd, buffer, sizeof buffer);
            if (count < 0) {
                if (errno == EINTR) {
                    continue;
                }
                // ENODEV: unplugged.
                return errno == EAGAIN;
            }
            if (count == 0) {
                return false;
            }
            device.pending.append(buffer, static_cast<std::size_t>(count));
            std::size_t used = 0;
            // Only whole records are taken: with a 24-byte input_event, 60 new bytes give two
            // records and leave 12 in pending for the next read.
            while (device.pending.size() - used >= sizeof(input_event)) {
                input_event event;
                std::memcpy(&event, device.pending.data() + used, sizeof event);
                used += sizeof event;
                // SYN_DROPPED means the kernel lost records for this device, so the key's state is
                // asked for afresh instead of being inferred from the stream.
                if (event.type == EV_SYN && event.code == SYN_DROPPED) {
                    resynchronize(id, device);
                } else {
                    deliver(reader.handle(id, event));
                }
            }
            device.pending.erase(0, used);
        }
    }

    void resynchronize(int id, const Device& device)
    {
        unsigned char keys[KEY_MAX / CHAR_BIT + 1] = {};
        if (::ioctl(device.fd, EVIOCGKEY(sizeof keys), keys) < 0) {
            // If the kernel will not report the state, the reader keeps what it had.
            return;
        }
        // Bit keyCode % 8 of byte keyCode / 8, with 8-bit bytes: code 97 is bit 1 of byte 12.
        const bool held = (keys[keyCode / CHAR_BIT] >> (keyCode % CHAR_BIT)) & 1;
        deliver(reader.resynchronize(id, held));
    }

    void readDirectoryChanges()
    {
        alignas(inotify_event) char buffer[4096];
        for (;;) {
            const auto count = ::read(inotifyFd, buffer, sizeof buffer);
            if (count <= 0) {
                return;
            }
            for (std::size_t at = 0; at < static_cast<std::size_t>(count);) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                // Events without a name are skipped; open() itself rejects names that are no event
                // device or are already open.
                if (event->len > 0) {
                    open(event->name);
                }
                at += sizeof(inotify_event) + event->len;
            }
        }
    }

    void run()
    {
        for (;;) {
            // Rebuilt each round as devices come and go: slot 0 is the wake pipe, slot 1 the
            // watch, slot i + 2 the device ids[i].
            std::vector<pollfd> fds{{wakePipe[0], POLLIN, 0}, {inotifyFd, POLLIN, 0}};
            std::vector<int> ids;
            for (const auto& [id, device] : devices) {
                fds.push_back({device.fd, POLLIN, 0});
                ids.push_back(id);
            }
            if (::poll(fds.data(), fds.size(), -1) < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return;
            }
            // Any event on the wake pipe means the destructor wants the thread to end.
            if (fds[0].revents != 0) {
                return;
            }
            for (std::size_t i = 0; i < ids.size(); ++i) {
                const auto revents = fds[i + 2].revents;
                if (revents == 0) {
                    continue;
                }
                auto& device = devices.at(ids[i]);
                // Records still buffered are read before a hang-up is believed.
                const bool alive = read(ids[i], device);
                // Dropped when reading found it gone, on POLLERR or POLLNVAL, or on a hang-up with
                // no input left.
                if (!alive || (revents & (POLLERR | POLLNVAL)) != 0
                    || ((revents & POLLHUP) != 0 && (revents & POLLIN) == 0)) {
                    drop(ids[i]);
                }
            }
            if (fds[1].revents != 0) {
                readDirectoryChanges();
            }
        }
    }
};

// With no filter given, keyboards with the key and pointers are both read, unlike available(),
// whose default takes keyboards only.
EvdevKeySource::EvdevKeySource(Executor mainLoop, int keyCode, fs::path directory, DeviceFilter filter)
    : mainLoop_(std::move(mainLoop))
    , keyCode_(keyCode)
    , directory_(std::move(directory))
    , filter_(filter ? std::move(filter)
                     : DeviceFilter([](int fd, int key) { return isKeyboardWithKey(fd, key) || isPointer(fd); }))
{
}

EvdevKeySource::~EvdevKeySource()
{
    stop();
}

bool EvdevKeySource::isKeyboardWithKey(int fd, int keyCode)
{
    libevdev* device = nullptr;
    if (libevdev_new_from_fd(fd, &device) < 0) {
        return false;
    }
    const char* name = libevdev_get_name(device);
    const bool ours = name != nullptr && std::string_view(name) == UinputKeystrokeSender::kDeviceName;
    const bool hasKey = libevdev_has_event_code(device, EV_KEY, static_cast<unsigned int>(keyCode)) != 0;
    libevdev_free(device);
    return hasKey && !ours;
}

bool EvdevKeySource::isPointer(int fd)
{
    libevdev* device = nullptr;
    if (libevdev_new_from_fd(fd, &device) < 0) {
        return false;
    }
    const char* name = libevdev_get_name(device);
    const bool ours = name != nullptr && std::string_view(name) == UinputKeystrokeSender::kDeviceName;
    const bool pointer = libevdev_has_event_code(device, EV_KEY, BTN_LEFT) != 0
        || libevdev_has_event_code(device, EV_REL, REL_WHEEL) != 0
        || libevdev_has_event_code(device, EV_REL, REL_HWHEEL) != 0;
    libevdev_free(device);
    return pointer && !ours;
}

bool EvdevKeySource::available(const fs::path& directory, int keyCode, const DeviceFilter& filter)
{
    const DeviceFilter accepts = filter ? filter : DeviceFilter(&EvdevKeySource::isKeyboardWithKey);
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(directory, error)) {
        if (const int fd = openAcceptedDevice(directory, entry.path().filename().string(), keyCode, accepts); fd >= 0) {
            ::close(fd);
            return true;
        }
    }
    return false;
}

void EvdevKeySource::start(KeyReports reports)
{
    stop();
    auto listener = std::make_unique<Listener>();
    listener->keyCode = keyCode_;
    listener->reader = EvdevKeyReader(keyCode_);
    listener->directory = directory_;
    listener->filter = filter_;
    listener->mainLoop = mainLoop_;
    listener->inotifyFd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    // IN_CREATE for new nodes, IN_ATTRIB for permission changes, IN_MOVED_TO for nodes renamed in.
    // On a throw the half-built Listener's destructor closes what was opened, and listener_ stays
    // empty.
    if (listener->inotifyFd < 0
        || ::inotify_add_watch(listener->inotifyFd, directory_.c_str(), IN_CREATE | IN_ATTRIB | IN_MOVED_TO) < 0
        || ::pipe2(listener->wakePipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        throw KeySourceError(KeySourceError::Kind::inputDevicesUnreadable);
    }
    // Watching first, then listing, so a device appearing in between is not missed.
    listener->scan();
    listener->delivery = std::make_shared<Delivery>(Delivery{std::move(reports)});
    auto* running = listener.get();
    // The raw pointer stays valid: the Listener is freed only after its destructor has joined this
    // thread.
    listener->thread = std::thread([running] { running->run(); });
    listener_ = std::move(listener);
}

void EvdevKeySource::stop()
{
    // Destroying the Listener joins the thread; reports it already posted find Delivery gone and
    // are dropped.
    listener_.reset();
}

} // namespace hushnote
