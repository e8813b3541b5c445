/*
 * Starts a virtual X server on a free display and keeps a client connection, the Typist, for
 * injecting input. The constructor reads the display number from Xvfb, opens the server's own
 * non-XTEST keyboard (required) and pointer (optional), and can start a window manager and wait
 * for it to register. The physical-key methods send events through those devices. sendVirtualKey
 * uses the core XTest request instead. Each injection ends with XSync so the server has processed
 * it before the call returns.
 */
#include "tests/Support/XvfbServer.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>

#include <stdexcept>
#include <string_view>
#include <thread>

namespace hushnote::testing {

using namespace std::chrono_literals;

// Owns the connection and the opened devices. The devices are closed before the display because
// XCloseDevice needs the open display.
struct XvfbServer::Typist {
    Display* display = nullptr;
    XDevice* keyboard = nullptr;
    XDevice* pointer = nullptr;

    ~Typist()
    {
        if (keyboard != nullptr) {
            XCloseDevice(display, keyboard);
        }
        if (pointer != nullptr) {
            XCloseDevice(display, pointer);
        }
        if (display != nullptr) {
            XCloseDisplay(display);
        }
    }
};

namespace {

// The server's own slave device of `use` (XISlaveKeyboard, XISlavePointer): the first one that
// is no XTEST device.
XID physicalDevice(Display* display, int use)
{
    int count = 0;
    XIDeviceInfo* devices = XIQueryDevice(display, XIAllDevices, &count);
    XID id = 0;
    // Stops at the first match. A result of 0 means no such device exists.
    for (int i = 0; i < count && id == 0; ++i) {
        const std::string_view name = devices[i].name;
        // XTEST slave devices are skipped, so the chosen device is not the one core XTest events
        // already come from.
        if (devices[i].use == use && name.find("XTEST") == std::string_view::npos) {
            id = static_cast<XID>(devices[i].deviceid);
        }
    }
    XIFreeDeviceInfo(devices);
    return id;
}

bool windowManagerRuns(Display* display)
{
    // A running EWMH window manager sets this property on the root window to its check window.
    // Exactly one item means it is present.
    const Atom check = XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", False);
    Atom type = None;
    int format = 0;
    unsigned long items = 0, remaining = 0;
    unsigned char* data = nullptr;
    const bool found = XGetWindowProperty(display, DefaultRootWindow(display), check, 0, 1, False, XA_WINDOW, &type,
                           &format, &items, &remaining, &data)
            == Success
        && items == 1;
    if (data != nullptr) {
        XFree(data);
    }
    return found;
}

} // namespace

XvfbServer::XvfbServer(bool withWindowManager)
{
    // -displayfd 1: the server picks a free display number and prints it when ready.
    server_ = std::make_unique<TestProcess>(TestProcess::Options{
        {"Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "1024x768x24", "-noreset"}, {}, {}, true, false});
    // With -displayfd 1 the number arrives on the child's stdout once the server accepts
    // connections. The wait is capped at 30 seconds.
    const auto number = server_->readLine(30s);
    if (!number || number->empty()) {
        throw std::runtime_error("Xvfb did not report a display number");
    }
    displayName_ = ":" + *number;

    typist_ = std::make_unique<Typist>();
    typist_->display = XOpenDisplay(displayName_.c_str());
    if (typist_->display == nullptr) {
        throw std::runtime_error("cannot open " + displayName_);
    }
    if (const XID keyboard = physicalDevice(typist_->display, XISlaveKeyboard); keyboard != 0) {
        typist_->keyboard = XOpenDevice(typist_->display, keyboard);
    }
    if (const XID pointer = physicalDevice(typist_->display, XISlavePointer); pointer != 0) {
        typist_->pointer = XOpenDevice(typist_->display, pointer);
    }
    // Only the keyboard is required here. A missing pointer is reported only when
    // clickPhysicalButton is called.
    if (typist_->keyboard == nullptr) {
        throw std::runtime_error("the X server has no keyboard device of its own");
    }

    if (withWindowManager) {
        windowManager_ = std::make_unique<TestProcess>(TestProcess::Options{
            {"openbox", "--sm-disable"}, {{"DISPLAY", displayName_}}, {}, false, false});
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        // Polls every 10 ms over the Typist's own connection until the window manager registers,
        // or 30 seconds pass.
        while (!windowManagerRuns(typist_->display)) {
            if (std::chrono::steady_clock::now() > deadline) {
                throw std::runtime_error("openbox did not start");
            }
            std::this_thread::sleep_for(10ms);
        }
    }
}

XvfbServer::~XvfbServer()
{
    // The client connection closes first, then the window manager, then the server it depends on.
    typist_.reset();
    windowManager_.reset();
    server_.reset();
}

void XvfbServer::pressPhysicalKey(int keycode)
{
    XTestFakeDeviceKeyEvent(typist_->display, typist_->keyboard, static_cast<unsigned>(keycode), True, nullptr, 0, 0);
    XSync(typist_->display, False);
}

void XvfbServer::releasePhysicalKey(int keycode)
{
    XTestFakeDeviceKeyEvent(typist_->display, typist_->keyboard, static_cast<unsigned>(keycode), False, nullptr, 0, 0);
    XSync(typist_->display, False);
}

void XvfbServer::clickPhysicalButton(int button)
{
    if (typist_->pointer == nullptr) {
        throw std::runtime_error("the X server has no pointer device of its own");
    }
    // Sends a press followed by a release, then one XSync for both.
    for (const Bool press : {True, False}) {
        XTestFakeDeviceButtonEvent(typist_->display, typist_->pointer, static_cast<unsigned>(button), press, nullptr, 0, 0);
    }
    XSync(typist_->display, False);
}

void XvfbServer::sendVirtualKey(int keycode, bool press)
{
    // CurrentTime means the event is injected without delay.
    XTestFakeKeyEvent(typist_->display, static_cast<unsigned>(keycode), press ? True : False, CurrentTime);
    XSync(typist_->display, False);
}

} // namespace hushnote::testing
