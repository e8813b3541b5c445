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
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // A fixed style and palette, whatever the machine's desktop settings.
    ::setenv("QT_STYLE_OVERRIDE", "Fusion", 1);
    ::unsetenv("QT_QPA_PLATFORMTHEME");
    QApplication application(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    return RUN_ALL_TESTS();
}
