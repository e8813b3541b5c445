/*
 * Watches raw XInput 2 key, button and motion events on the root window from a thread of its own
 * and turns them into dictation-key edges and other-input reports for the main loop. start() opens
 * a private display connection, requires XInput 2.1, selects hierarchy changes and raw events,
 * loads the XTEST devices and scroll axes, then starts the Listener's thread; refreshDevices
 * reloads those lists on every hierarchy change. Once the thread runs, Listener state is touched
 * by it alone. Reports go through a Delivery held weakly by posted work, so destroying the
 * Listener in stop() silences everything still queued.
 */
#include "HushnoteApp/Platform/XInput2KeySource.h"

#include "HushnoteApp/Platform/KeySourceError.h"
#include "HushnoteApp/Platform/X11ErrorTrap.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <thread>

namespace hushnote {

namespace {

// The reports of one started period; posted work holds it weakly, so nothing reaches the
// monitor after stop().
struct Delivery {
    KeyReports reports;
};

// A device counts as XTEST when its property's first byte is nonzero or, failing that, when its
// name ends with an XTEST suffix; with xtestProperty None only the name is checked.
bool isXTestDevice(Display* display, const XIDeviceInfo& device, Atom xtestProperty)
{
    if (xtestProperty != None) {
        Atom type = None;
        int format = 0;
        unsigned long items = 0, remaining = 0;
        unsigned char* data = nullptr;
        // Reads one 32-bit unit from offset 0 without deleting the property; data is freed only
        // when the call returned some.
        if (XIGetProperty(display, device.deviceid, xtestProperty, 0, 1, False, AnyPropertyType, &type, &format,
                &items, &remaining, &data)
                == Success
            && data != nullptr) {
            // Only an 8-bit value with at least one item is read; anything else falls through to
            // the name check.
            const bool flagged = items > 0 && format == 8 && data[0] != 0;
            XFree(data);
            if (flagged) {
                return true;
            }
        }
    }
    // Older servers lack the property; their XTEST devices carry it in the name.
    const std::string_view name = device.name != nullptr ? device.name : "";
    return name.ends_with("XTEST keyboard") || name.ends_with("XTEST pointer");
}

} // namespace

struct XInput2KeySource::Listener {
    Display* display = nullptr;
    int opcode = 0;
    // The read end is polled by run() beside the display; the destructor writes a byte to the
    // write end so run() returns before join.
    int wakePipe[2] = {-1, -1};
    std::thread thread;
    std::shared_ptr<Delivery> delivery;

    // Touched by the reading thread only.
    int keycode = 0;
    Executor mainLoop;
    std::set<int> xtestDevices;
    // Per device, its valuators that scroll.
    std::map<int, std::set<int>> scrollValuators;
    // Other keys currently held, so a held key's auto-repeat counts only at its first press.
    std::set<int> otherKeysDown;
    // Whether the dictation key is down; decides the edges posted and whether raw motion is
    // selected.
    bool keyDown = false;

    ~Listener()
    {
        if (thread.joinable()) {
            const char wake = 1;
            [[maybe_unused]] const auto written = ::write(wakePipe[1], &wake, 1);
            thread.join();
        }
        if (display != nullptr) {
            XCloseDisplay(display);
        }
        for (const int fd : wakePipe) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    }

    // Rebuilds both lists from scratch, so unplugged devices drop out. XInternAtom with
    // only_if_exists True gives None when the atom does not exist, and isXTestDevice then checks
    // names only.
    void refreshDevices()
    {
        xtestDevices.clear();
        scrollValuators.clear();
        const Atom property = XInternAtom(display, "XTEST Device", True);
        int count = 0;
        XIDeviceInfo* devices = XIQueryDevice(display, XIAllDevices, &count);
        for (int i = 0; i < count; ++i) {
            if (isXTestDevice(display, devices[i], property)) {
                xtestDevices.insert(devices[i].deviceid);
            }
            for (int c = 0; c < devices[i].num_classes; ++c) {
                if (devices[i].classes[c]->type == XIScrollClass) {
                    const auto* scroll = reinterpret_cast<const XIScrollClassInfo*>(devices[i].classes[c]);
                    // Keyed by device id because raw events carry the physical device as sourceid.
                    scrollValuators[devices[i].deviceid].insert(scroll->number);
                }
            }
        }
        XIFreeDeviceInfo(devices);
    }

    // Raw key and button events always; raw motion only while the key is held, where a scroll
    // of a smooth-scrolling device shows (the server turns wheel notches into scroll motion).
    void select(bool followMotion)
    {
        // XIMaskLen(XI_LASTEVENT) bytes give one bit for each event type.
        unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
        XISetMask(bits, XI_RawKeyPress);
        XISetMask(bits, XI_RawKeyRelease);
        XISetMask(bits, XI_RawButtonPress);
        if (followMotion) {
            XISetMask(bits, XI_RawMotion);
        }
        // Master devices report every physical key and button once, with the physical device
        // as source.
        XIEventMask mask{XIAllMasterDevices, sizeof bits, bits};
        // Selecting again for XIAllMasterDevices replaces the earlier mask for that id, so passing
        // false turns raw motion off; the XIAllDevices hierarchy selection made in start() is
        // separate.
        XISelectEvents(display, DefaultRootWindow(display), &mask, 1);
        // Xlib buffers requests, and the thread may next block in poll, so the selection is sent
        // now.
        XFlush(display);
    }

    bool isClickOrScroll(const XIRawEvent& event) const
    {
        const auto axes = scrollValuators.find(event.sourceid);
        // A source without scroll axes passes nullptr, so its motion never counts.
        return XInput2KeySource::isClickOrScroll(event.evtype, axes == scrollValuators.end() ? nullptr : &axes->second,
            event.valuators.mask, event.valuators.mask_len);
    }

    void post(std::function<void(const KeyReports&)> report)
    {
        // The lambda owns the report callback and only a weak Delivery; after stop() it runs
        // without calling anything.
        asio::post(mainLoop, [weak = std::weak_ptr<Delivery>(delivery), report = std::move(report)] {
            if (const auto target = weak.lock()) {
                report(target->reports);
            }
        });
    }

    void reportOtherInput()
    {
        post([](const KeyReports& reports) {
            if (reports.otherKeyPressed) {
                reports.otherKeyPressed();
            }
        });
    }

    void handle(const XIRawEvent& event)
    {
        // Checked first, so synthetic input never changes keyDown or otherKeysDown.
        if (xtestDevices.contains(event.sourceid)) {
            return;
        }
        // Right Ctrl+click and Right Ctrl+scroll are shortcuts of the application under the
        // pointer, not dictations. A wheel arrives as buttons 4 to 7 or, from a device with
        // scroll axes, as motion along them.
        if (event.evtype == XI_RawButtonPress || event.evtype == XI_RawMotion) {
            // Button presses are selected at all times, hence the keyDown check; motion arrives
            // only while the key is held.
            if (keyDown && isClickOrScroll(event)) {
                reportOtherInput();
            }
            return;
        }
        const bool press = event.evtype == XI_RawKeyPress;
        if (event.detail == keycode) {
            // A press while already down is auto-repeat (or a second keyboard): no edge.
            if (press != keyDown) {
                // Press, repeated press, release: the first sets keyDown and posts
                // dictationKey(true), the repeat finds press == keyDown and is dropped, the
                // release posts dictationKey(false).
                keyDown = press;
                // Turns raw motion on at the press and off at the release.
                select(keyDown);
                post([press](const KeyReports& reports) {
                    if (reports.dictationKey) {
                        reports.dictationKey(press);
                    }
                });
            }
            return;
        }
        if (!press) {
            otherKeysDown.erase(event.detail);
            return;
        }
        // insert().second is false for a key already held, so its auto-repeat is not reported
        // again; a key pressed before the dictation key and repeating during the hold is never
        // reported.
        const bool fresh = otherKeysDown.insert(event.detail).second;
        if (fresh && keyDown) {
            reportOtherInput();
        }
    }

    void run()
    {
        const int displayFd = ConnectionNumber(display);
        for (;;) {
            // Drains what Xlib has already queued before polling, since those events will not make
            // the descriptor readable again.
            while (XPending(display) > 0) {
                XEvent event;
                XNextEvent(display, &event);
                XGenericEventCookie* cookie = &event.xcookie;
                // Skips non-XInput events and cookies whose data could not be fetched, so
                // XFreeEventData runs only after XGetEventData succeeded.
                if (cookie->type != GenericEvent || cookie->extension != opcode || !XGetEventData(display, cookie)) {
                    continue;
                }
                if (cookie->evtype == XI_HierarchyChanged) {
                    refreshDevices();
                } else if (cookie->evtype == XI_RawKeyPress || cookie->evtype == XI_RawKeyRelease
                    || cookie->evtype == XI_RawButtonPress || cookie->evtype == XI_RawMotion) {
                    handle(*static_cast<XIRawEvent*>(cookie->data));
                }
                XFreeEventData(display, cookie);
            }
            pollfd fds[2] = {{displayFd, POLLIN, 0}, {wakePipe[0], POLLIN, 0}};
            // Blocks without timeout; only a wake byte, a broken display connection or a poll
            // error other than EINTR ends the thread.
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return;
            }
            // The wake byte is not read: the thread returns and the pipe is closed after join.
            if (fds[1].revents != 0 || (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
                return;
            }
        }
    }
};

// Example: scrollAxes {3}, maskLength 1, mask byte 0b00001000 sets axis 3, so it returns true; an
// axis at or beyond maskLength * 8 is never read.
bool XInput2KeySource::isClickOrScroll(
    int evtype, const std::set<int>* scrollAxes, const unsigned char* valuatorMask, int maskLength)
{
    if (evtype == XI_RawButtonPress) {
        return true;
    }
    if (evtype != XI_RawMotion || scrollAxes == nullptr) {
        return false;
    }
    for (const int axis : *scrollAxes) {
        if (axis >= 0 && axis < maskLength * 8 && XIMaskIsSet(valuatorMask, axis)) {
            return true;
        }
    }
    return false;
}

XInput2KeySource::XInput2KeySource(Executor mainLoop, int x11Keycode, std::optional<std::string> displayName)
    : mainLoop_(std::move(mainLoop))
    , keycode_(x11Keycode)
    , displayName_(std::move(displayName))
{
    detail::installNonFatalX11ErrorHandler();
}

XInput2KeySource::~XInput2KeySource()
{
    stop();
}

bool XInput2KeySource::isRunning() const
{
    return listener_ != nullptr;
}

void XInput2KeySource::start(KeyReports reports)
{
    stop();
    // X11 key codes run from 8 to 255; anything else fails before a display is opened.
    if (keycode_ < 8 || keycode_ > 255) {
        throw KeySourceError(KeySourceError::Kind::keyNotVisible);
    }
    auto listener = std::make_unique<Listener>();
    listener->keycode = keycode_;
    listener->mainLoop = mainLoop_;
    listener->display = XOpenDisplay(displayName_ ? displayName_->c_str() : nullptr);
    if (listener->display == nullptr) {
        throw KeySourceError(KeySourceError::Kind::displayUnavailable);
    }
    Display* display = listener->display;
    int event = 0, error = 0;
    // Asks for 2.1; the server replies with the version it supports, which must be at least 2.1.
    int major = 2, minor = 1;
    if (!XQueryExtension(display, "XInputExtension", &listener->opcode, &event, &error)
        || XIQueryVersion(display, &major, &minor) != Success || major < 2 || (major == 2 && minor < 1)) {
        throw KeySourceError(KeySourceError::Kind::inputExtensionMissing);
    }

    // Hierarchy changes are selected for all devices, apart from the raw events of master devices
    // that select() sets.
    unsigned char hierarchyBits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(hierarchyBits, XI_HierarchyChanged);
    XIEventMask hierarchy{XIAllDevices, sizeof hierarchyBits, hierarchyBits};
    XISelectEvents(display, DefaultRootWindow(display), &hierarchy, 1);
    listener->select(false);
    listener->refreshDevices();
    // Waits until the server has handled every request so far, before the thread takes over the
    // connection.
    XSync(display, False);

    // A throw here destroys the Listener with no thread started, closing the display.
    if (::pipe2(listener->wakePipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        throw KeySourceError(KeySourceError::Kind::displayUnavailable);
    }
    listener->delivery = std::make_shared<Delivery>(Delivery{std::move(reports)});
    auto* running = listener.get();
    // The raw pointer stays valid because the Listener's destructor joins this thread.
    listener->thread = std::thread([running] { running->run(); });
    listener_ = std::move(listener);
}

void XInput2KeySource::stop()
{
    // Destroying the listener joins its thread; dropping the delivery discards reports still
    // queued on the main loop.
    listener_.reset();
}

} // namespace hushnote
