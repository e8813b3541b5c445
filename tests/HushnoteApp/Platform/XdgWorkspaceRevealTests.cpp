/*
 * Tests XdgWorkspace::reveal() against a private D-Bus session bus. With no file manager service
 * on the bus, reveal() falls back to xdg-open on the parent folder; a script put first on PATH
 * records the URL it receives. Once a python3-dbusmock FileManager1 service with a ShowItems
 * method runs, reveal() calls it with the file's URL and opens nothing. ScopedVariable puts PATH
 * and the bus address back when the test ends, and waitFor() polls conditions that other processes
 * make true.
 */
#include "HushnoteApp/Platform/XdgWorkspace.h"
#include "tests/Support/TemporaryDirectory.h"
#include "tests/Support/TestProcess.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace hushnote {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Sets an environment variable for the scope.
class ScopedVariable {
public:
    // Saves any earlier value first, so the destructor can put it back.
    ScopedVariable(const char* name, const std::string& value) : name_(name)
    {
        if (const char* old = std::getenv(name)) {
            old_ = old;
        }
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedVariable()
    {
        // Restores the saved value, or unsets the variable when it had none.
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }

private:
    // Points at the caller's string, which must outlive the object; the tests pass literals.
    const char* name_;
    std::optional<std::string> old_;
};

// Checks every 20 ms and returns false once 20 seconds have passed without the condition being
// true.
bool waitFor(const std::function<bool()>& condition)
{
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// Reveal through a file manager service on a private session bus (python3-dbusmock), and the
// folder opened with xdg-open (a recording stand-in) where no such service answers.
TEST(XdgWorkspaceReveal, AsksTheFileManagerServiceElseOpensTheFolder)
{
    testing::TemporaryDirectory directory;
    const auto bin = directory.path() / "bin";
    fs::create_directories(bin);
    // The script appends its first argument and a newline to the file "opened", one line per call.
    testing::writeFile(bin / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + (directory.path() / "opened").string() + "'\n");
    ::chmod((bin / "xdg-open").c_str(), 0755);
    // The script folder goes first, so reveal() finds this xdg-open before any installed one.
    ScopedVariable path("PATH", bin.string() + ":" + std::getenv("PATH"));

    // --print-address=1 writes the bus address to stdout as one line, which readLine() collects.
    testing::TestProcess bus({{"dbus-daemon", "--session", "--nofork", "--print-address=1"}, {}, {}, true, false});
    const auto address = bus.readLine(10s);
    ASSERT_TRUE(address);
    // reveal() uses the private bus through this variable, not the user's session.
    ScopedVariable session("DBUS_SESSION_BUS_ADDRESS", *address);
    // The file is never created, and its folder name contains a space, which the URLs must carry.
    const auto file = directory.path() / "support reports" / "Hushnote-support-1.zip";
    XdgWorkspace workspace;

    // No file manager on the bus: the folder is opened instead.
    EXPECT_TRUE(workspace.reveal(file));
    // The script runs as a separate process, so the test polls until the file exists and then
    // until it holds the expected URL.
    ASSERT_TRUE(waitFor([&] { return fs::exists(directory.path() / "opened"); }));
    EXPECT_TRUE(waitFor([&] {
        return testing::readFile(directory.path() / "opened") == Workspace::fileURL(file.parent_path()) + "\n";
    }));

    const auto log = directory.path() / "calls.log";
    // The mock logs each method call it receives to calls.log.
    testing::TestProcess fileManager({{"/usr/bin/python3", "-m", "dbusmock", "-l", log.string(),
                                          "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                          "org.freedesktop.FileManager1"},
        {}, {}, true, true});
    // The mock starts bare; give it the method once it is on the bus.
    ASSERT_TRUE(waitFor([&] {
        // Retried until the mock's name is on the bus. ShowItems takes an array of strings and a
        // string and returns nothing.
        return std::system("dbus-send --session --print-reply --dest=org.freedesktop.FileManager1 "
                           "/org/freedesktop/FileManager1 org.freedesktop.DBus.Mock.AddMethod "
                           "string:org.freedesktop.FileManager1 string:ShowItems string:ass string: string: "
                           ">/dev/null 2>&1")
            == 0;
    }));
    EXPECT_TRUE(workspace.reveal(file));
    // The logged call holds the file's URL in the array and an empty string as the second
    // argument.
    EXPECT_NE(testing::readFile(log).find("ShowItems [\"" + Workspace::fileURL(file) + "\"] \"\""), std::string::npos)
        << testing::readFile(log);
    // "opened" still has its single line, so this reveal did not also fall back to xdg-open.
    EXPECT_EQ(testing::readFile(directory.path() / "opened"), Workspace::fileURL(file.parent_path()) + "\n");
}

} // namespace
} // namespace hushnote
