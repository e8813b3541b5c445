/*
 * Tells whether translucent windows are blended, by asking the X server whether any client owns
 * the compositing-manager selection of the default screen; non-X11 platforms and a missing display
 * count as compositing.
 */
#include "HushnoteApp/UI/X11Compositing.h"

#include <QGuiApplication>
#include <qguiapplication_platform.h>

#include <string>

// Xlib's macros clash with Qt's names; it comes last.
#include <X11/Xlib.h>

namespace hushnote::ui {

bool desktopComposites()
{
    if (QGuiApplication::platformName() != QLatin1String("xcb")) {
        return true;
    }
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    Display* display = x11 != nullptr ? x11->display() : nullptr;
    if (display == nullptr) {
        return true;
    }
    // Screen 0 gives "_NET_WM_CM_S0"; with False the atom is created if absent, and an owner of 0
    // means no compositing manager runs.
    const std::string name = "_NET_WM_CM_S" + std::to_string(DefaultScreen(display));
    const Atom selection = XInternAtom(display, name.c_str(), False);
    return XGetSelectionOwner(display, selection) != 0;
}

} // namespace hushnote::ui
