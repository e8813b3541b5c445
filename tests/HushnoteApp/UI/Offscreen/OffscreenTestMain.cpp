// The window and updater tests draw on Qt's offscreen platform: no display server, the same
// pixels on every machine, and renders kept as PNG files for review.

#include <QApplication>

#include <gtest/gtest.h>

#include <cstdlib>

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    if (GTEST_FLAG_GET(list_tests)) {
        return RUN_ALL_TESTS();
    }
    // HUSHNOTE_VIEW_TESTS_PLATFORM=xcb runs them on a real X server instead (e.g. under
    // xvfb-run at a chosen screen size), for screenshots as a desktop shows them.
    const char* platform = std::getenv("HUSHNOTE_VIEW_TESTS_PLATFORM");
    ::setenv("QT_QPA_PLATFORM", platform != nullptr && *platform != '\0' ? platform : "offscreen", 1);
    // A fixed style and palette, whatever the machine's desktop settings.
    ::setenv("QT_STYLE_OVERRIDE", "Fusion", 1);
    ::unsetenv("QT_QPA_PLATFORMTHEME");
    QApplication application(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    return RUN_ALL_TESTS();
}
