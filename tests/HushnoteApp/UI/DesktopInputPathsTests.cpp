/*
 * Checks that a Wayland session with both portals routes the dictation key through the
 * GlobalShortcuts portal and keystrokes through the RemoteDesktop portal, using a fake portal on
 * the session bus. The fixture wires DesktopInputPaths into a FunctionKeyMonitor, DiagnosticsStore
 * and DiagnosticsLogger, and records each edge the monitor emits. The test then fires the
 * shortcut, sends a paste, and closes the remote desktop session, spinning the Qt loop until each
 * effect shows.
 */
#include "HushnoteApp/UI/DesktopInputPaths.h"

#include "Foundation/MainLoop.h"
#include "HushnoteApp/DiagnosticsLogger.h"
#include "HushnoteApp/DiagnosticsStore.h"
#include "HushnoteApp/FunctionKeyMonitor.h"
#include "HushnoteApp/LaunchAtLoginController.h"
#include "HushnoteApp/Platform/DesktopPermissions.h"
#include "HushnoteApp/UI/QtLoopBackend.h"
#include "tests/HushnoteApp/UI/FakeDesktopPortal.h"
#include "tests/HushnoteApp/UI/QtTestSupport.h"
#include "tests/Support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <linux/input-event-codes.h>

namespace hushnote {
namespace {

// Its open always returns no stream, so permissions get a capture source without an audio device.
struct NoMicrophone final : AudioCaptureSource {
    std::unique_ptr<AudioCaptureStream> open() override { return nullptr; }
};

// The composition a Wayland desktop with both portals gets, on the test bus.
struct WaylandDesktop {
    WaylandDesktop()
    {
        // The edge callback is set after install and before start, so no edge fires before it can
        // be recorded.
        paths.install(monitor, logger, diagnostics);
        monitor.onEdge = [this](FunctionKeyEdge edge) { edges.push_back(edge); };
        monitor.start();
    }
    // Stopping in the body keeps the callback, which writes to edges, from running while members
    // are destroyed.
    ~WaylandDesktop() { monitor.stop(); }

    // Declaration order is construction order: the loop precedes paths, paths precede permissions
    // via keystrokes(), and permissions precede diagnostics.
    testing::TemporaryDirectory home;
    ui::QtLoopBackend backend;
    MainLoopContext context{backend};
    Executor mainLoop{context.get_executor()};
    // All locations sit inside the temporary home; the shortcut text CTRL+ALT+D later reads as
    // Hold Ctrl+Alt+D.
    ui::DesktopInputPaths paths{mainLoop, DictationKey::rightControl(), DesktopSession{true, true},
        QDBusConnection::sessionBus(),
        InputPathLocations{home.path() / "no-input", home.path() / "no-uinput", home.path() / "toggle.socket",
            "CTRL+ALT+D"}};
    NoMicrophone microphone;
    LaunchAtLoginController launchAtLogin{home.path() / "autostart", "/usr/bin/hushnote"};
    DesktopPermissions permissions{mainLoop, paths.keystrokes(), microphone, launchAtLogin};
    DiagnosticsStore diagnostics{permissions, SystemFacts{"1.0 (1)", "Debian", 1}};
    SystemClock clock;
    DiagnosticsLogger logger{home.path() / "logs", clock};
    FunctionKeyMonitor monitor;
    std::vector<FunctionKeyEdge> edges;
};

TEST(DesktopInputPaths, AWaylandDesktopWithPortalsGetsBothAndTheStatusFollowsTheSession)
{
    testing::FakeDesktopPortal portal;
    WaylandDesktop desktop;
    ASSERT_TRUE(testing::spinUntil([&] {
        return desktop.diagnostics.inputPaths()
            == InputPaths{"GlobalShortcuts portal", "Hold Ctrl+Alt+D", "RemoteDesktop portal"};
    }));
    EXPECT_EQ(desktop.diagnostics.accessibility(), PermissionState::authorized);

    // One activation and one deactivation must yield exactly a press then a release.
    portal.activate(true);
    portal.activate(false);
    ASSERT_TRUE(testing::spinUntil([&] { return desktop.edges.size() == 2; }));
    EXPECT_EQ(desktop.edges, (std::vector<FunctionKeyEdge>{FunctionKeyEdge::pressed, FunctionKeyEdge::released}));
    desktop.paths.keystrokes().sendPaste();
    // Only the count of keycodes is checked, not which keys make up the paste.
    ASSERT_TRUE(testing::spinUntil([&] { return portal.keycodes().size() == 4; }));

    // The desktop withdraws keyboard control: nothing else can paste, and the status says so.
    portal.closeSession(portal.remoteDesktopSession());
    ASSERT_TRUE(testing::spinUntil([&] { return desktop.diagnostics.inputPaths().keystrokeSender == "clipboard only"; }));
    EXPECT_EQ(desktop.diagnostics.accessibility(), PermissionState::denied);
    // The log must hold both the first sender and the fallback.
    const auto log = testing::readFile(desktop.logger.activeLogURL());
    EXPECT_NE(log.find("\"sender\":\"RemoteDesktop portal\""), std::string::npos);
    EXPECT_NE(log.find("\"sender\":\"clipboard only\""), std::string::npos);
    EXPECT_NE(log.find("\"usage\":\"Hold Ctrl+Alt+D\""), std::string::npos);
}

} // namespace
} // namespace hushnote
