/*
 * Tests the login-autostart controller against throwaway folders. ConfigHome points
 * XDG_CONFIG_HOME at a temporary directory for as long as it lives, so forCurrentUser() resolves
 * its entry to autostart/hushnote.desktop under that directory. The other tests build the
 * controller directly from a config folder and an executable path. Together they pin down several
 * behaviours. An entry maps to one of three statuses: notRegistered, enabled or requiresApproval.
 * ensureEnabled leaves an entry the user switched off untouched, while setEnabled(true) turns it
 * back on. The Exec line round-trips through execProgram. A failed write surfaces as a
 * filesystem_error.
 */
#include "HushnoteApp/LaunchAtLoginController.h"
#include "tests/Support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace hushnote {
namespace {

namespace fs = std::filesystem;

struct ConfigHome {
    ConfigHome()
    {
        // When the variable was unset, previous_ stays disengaged, and the destructor then unsets
        // the variable again instead of restoring a value.
        if (const char* previous = std::getenv("XDG_CONFIG_HOME")) {
            previous_ = previous;
        }
        ::setenv("XDG_CONFIG_HOME", directory.path().c_str(), 1);
    }
    ~ConfigHome()
    {
        if (previous_) {
            ::setenv("XDG_CONFIG_HOME", previous_->c_str(), 1);
        } else {
            ::unsetenv("XDG_CONFIG_HOME");
        }
    }
    fs::path entry() const { return directory.path() / "autostart" / "hushnote.desktop"; }

    // The destructor body runs before members are destroyed, so the variable is restored before
    // this temporary folder is removed.
    testing::TemporaryDirectory directory;
    std::optional<std::string> previous_;
};

TEST(LaunchAtLoginController, EnablingWritesAnAutostartEntryForThisExecutable)
{
    ConfigHome home;
    auto controller = LaunchAtLoginController::forCurrentUser();
    EXPECT_EQ(controller.entryFile(), home.entry());
    // /proc/self/exe names the running test binary, so forCurrentUser takes the executable from
    // the process itself.
    EXPECT_EQ(controller.executable(), fs::read_symlink("/proc/self/exe"));
    EXPECT_EQ(controller.status(), LoginItemStatus::notRegistered);

    controller.ensureEnabled();
    EXPECT_EQ(controller.status(), LoginItemStatus::enabled);
    const auto text = testing::readFile(home.entry());
    EXPECT_NE(text.find("[Desktop Entry]\n"), std::string::npos);
    EXPECT_NE(text.find("Type=Application\n"), std::string::npos);
    // The Exec value is the executable path wrapped in double quotes, followed by a newline.
    EXPECT_NE(text.find("Exec=\"" + controller.executable().string() + "\"\n"), std::string::npos);

    // Enabling an entry that is already enabled keeps the status at enabled.
    controller.setEnabled(true);
    EXPECT_EQ(controller.status(), LoginItemStatus::enabled);
}

TEST(LaunchAtLoginController, SwitchingOffKeepsAHiddenEntrySoTheNextStartLeavesItOff)
{
    testing::TemporaryDirectory dir;
    LaunchAtLoginController controller(dir.path(), "/usr/bin/hushnote");
    // The first round starts from an enabled entry and the second from no entry at all; both must
    // end with the same hidden entry.
    for (const bool existedBefore : {true, false}) {
        SCOPED_TRACE(existedBefore);
        // remove ignores a missing file, so each round starts without an entry whatever the
        // previous round left.
        fs::remove(controller.entryFile());
        if (existedBefore) {
            controller.ensureEnabled();
        }
        controller.setEnabled(false);
        const auto text = testing::readFile(controller.entryFile());
        EXPECT_NE(text.find("\nHidden=true\n"), std::string::npos) << text;
        EXPECT_NE(text.find("\nX-GNOME-Autostart-enabled=false\n"), std::string::npos) << text;
        // A switched-off entry of our own reports requiresApproval rather than notRegistered.
        EXPECT_EQ(controller.status(), LoginItemStatus::requiresApproval);

        // The next start's registration leaves the user's choice alone.
        LaunchAtLoginController nextStart(dir.path(), "/usr/bin/hushnote");
        // A second controller on the same folder models the next launch; its registration must
        // leave the file byte for byte as the user left it.
        nextStart.ensureEnabled();
        EXPECT_EQ(testing::readFile(controller.entryFile()), text);
        // Switching off an entry that is already off leaves the file unchanged.
        controller.setEnabled(false);
        EXPECT_EQ(testing::readFile(controller.entryFile()), text);
    }
    controller.setEnabled(true);
    EXPECT_EQ(controller.status(), LoginItemStatus::enabled);
    // Switching back on drops the Hidden key altogether rather than setting it to false.
    EXPECT_EQ(testing::readFile(controller.entryFile()).find("Hidden"), std::string::npos);
}

TEST(LaunchAtLoginController, AnEntryForAnotherExecutableIsNotOursAndGetsReplaced)
{
    testing::TemporaryDirectory dir;
    LaunchAtLoginController controller(dir.path(), "/opt/hushnote/bin/hushnote");
    // The Exec here names a different program from the controller's executable, so status ignores
    // the entry and ensureEnabled overwrites it.
    testing::writeFile(controller.entryFile(), "[Desktop Entry]\nType=Application\nExec=/usr/bin/hushnote\n");
    EXPECT_EQ(controller.status(), LoginItemStatus::notRegistered);
    controller.ensureEnabled();
    EXPECT_EQ(controller.status(), LoginItemStatus::enabled);
}

TEST(LaunchAtLoginController, AnEntryTheUserSwitchedOffIsLeftToTheUser)
{
    // Each key on its own is enough for the entry to count as switched off.
    for (const char* off : {"Hidden=true", "X-GNOME-Autostart-enabled=false"}) {
        SCOPED_TRACE(off);
        testing::TemporaryDirectory dir;
        LaunchAtLoginController controller(dir.path(), "/usr/bin/hushnote");
        const auto switchedOff = std::string("[Desktop Entry]\nType=Application\nExec=/usr/bin/hushnote\n") + off + "\n";
        testing::writeFile(controller.entryFile(), switchedOff);
        EXPECT_EQ(controller.status(), LoginItemStatus::requiresApproval);
        controller.ensureEnabled();
        EXPECT_EQ(testing::readFile(controller.entryFile()), switchedOff);
        // Asking in Hushnote's own window is the user's approval.
        controller.setEnabled(true);
        EXPECT_EQ(controller.status(), LoginItemStatus::enabled);
    }
}

TEST(LaunchAtLoginController, ExecQuotingSurvivesAwkwardPaths)
{
    // These paths hold spaces, a percent sign, double quotes, a dollar sign, a backtick and a
    // backslash. A status of enabled afterwards means execProgram read back exactly the path that
    // was written.
    const char* paths[] = {
        "/usr/bin/hushnote",
        "/home/ann/My Apps/hushnote",
        "/tmp/100% \"real\" $HOME `x` back\\slash/hushnote",
    };
    for (const char* path : paths) {
        SCOPED_TRACE(path);
        testing::TemporaryDirectory dir;
        LaunchAtLoginController controller(dir.path(), path);
        controller.ensureEnabled();
        EXPECT_EQ(controller.status(), LoginItemStatus::enabled);
    }
    // execProgram returns the first word of the Exec value. For "\"/a b/c\" %U", the quoted first
    // token yields /a b/c. A quote that is never closed yields an empty result.
    EXPECT_EQ(LaunchAtLoginController::execProgram("/usr/bin/hushnote --flag"), "/usr/bin/hushnote");
    EXPECT_EQ(LaunchAtLoginController::execProgram("\"/a b/c\" %U"), "/a b/c");
    EXPECT_EQ(LaunchAtLoginController::execProgram("\"unterminated"), "");
}

TEST(LaunchAtLoginController, AnUnwritableAutostartFolderIsReported)
{
    testing::TemporaryDirectory dir;
    // A regular file sits where a folder is needed, so creating the autostart folder beneath it
    // fails.
    testing::writeFile(dir.path() / "autostart", "a file where the folder belongs");
    LaunchAtLoginController controller(dir.path() / "autostart", "/usr/bin/hushnote");
    EXPECT_THROW(controller.ensureEnabled(), fs::filesystem_error);
    // A failed write must not leave anything that reads as registered.
    EXPECT_EQ(controller.status(), LoginItemStatus::notRegistered);
}

} // namespace
} // namespace hushnote
