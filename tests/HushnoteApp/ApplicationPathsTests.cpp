/*
 * Checks how ApplicationPaths picks the app-support and recordings folders from environment
 * variables, and how readInfoDictionary reads a JSON file of string values. Each case sets or
 * clears variables through ScopedEnvironment objects, which restore them when their scope ends.
 * This way the nested blocks and loop iterations do not leak settings into one another.
 */
#include "HushnoteApp/ApplicationPaths.h"
#include "tests/Support/ScopedEnvironment.h"
#include "tests/Support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>

namespace hushnote {
namespace {

using testing::ScopedEnvironment;

TEST(ApplicationPaths, AppSupportDirectoryPrefersTheOverrideThenXdgThenHome)
{
    // HOME is set for the whole test so the last block's fallback has a known base.
    ScopedEnvironment home("HOME", "/home/someone");
    {
        ScopedEnvironment support("HUSHNOTE_APP_SUPPORT_DIR", "/srv/hush");
        ScopedEnvironment xdg("XDG_DATA_HOME", "/data");
        EXPECT_EQ(ApplicationPaths::appSupportDirectory(), "/srv/hush");
    }
    {
        // An empty override counts as unset, so the XDG location wins.
        ScopedEnvironment support("HUSHNOTE_APP_SUPPORT_DIR", "");
        ScopedEnvironment xdg("XDG_DATA_HOME", "/data");
        EXPECT_EQ(ApplicationPaths::appSupportDirectory(), "/data/Hushnote");
    }
    {
        // Passing nullptr removes the variable, leaving only HOME: /home/someone plus
        // .local/share/Hushnote.
        ScopedEnvironment support("HUSHNOTE_APP_SUPPORT_DIR", nullptr);
        ScopedEnvironment xdg("XDG_DATA_HOME", nullptr);
        EXPECT_EQ(ApplicationPaths::appSupportDirectory(), "/home/someone/.local/share/Hushnote");
    }
}

// Each user records into a folder of their own: the session's runtime folder when there is
// one, else a folder named with the user id in the temporary directory.
TEST(ApplicationPaths, RecordingsGoToAPerUserFolder)
{
    testing::TemporaryDirectory directory;
    const auto runtime = directory.path() / "run-user";
    std::filesystem::create_directories(runtime);
    // The fallback is TMPDIR (as set below) plus hushnote- and the effective user id; for uid 1000
    // that is hushnote-1000.
    const auto perUser = directory.path() / "tmp" / ("hushnote-" + std::to_string(::geteuid()));
    const struct {
        const char* name;
        std::optional<std::string> runtimeDirectory;
        std::filesystem::path expected;
    } cases[] = {
        {"runtime folder", runtime.string(), runtime / "hushnote"},
        {"no runtime folder", std::nullopt, perUser},
        {"empty variable", "", perUser},
        {"runtime folder missing", (directory.path() / "gone").string(), perUser},
    };
    // TMPDIR points into the test directory for every case, so the fallback never lands in the
    // real temporary folder.
    ScopedEnvironment temporary("TMPDIR", (directory.path() / "tmp").string());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A nullopt case removes XDG_RUNTIME_DIR. The last case names a folder that does not
        // exist, and it is expected to behave like no runtime folder.
        ScopedEnvironment variable("XDG_RUNTIME_DIR", c.runtimeDirectory);
        EXPECT_EQ(ApplicationPaths::recordingsDirectory(), c.expected);
    }
}

TEST(ReadInfoDictionary, KeepsStringKeysAndToleratesBrokenFiles)
{
    testing::TemporaryDirectory dir;
    testing::writeFile(dir.path() / "Info.json",
        R"({"CFBundleShortVersionString":"1.2.0","CFBundleVersion":"17","Count":3})");
    const auto info = readInfoDictionary(dir.path() / "Info.json");
    EXPECT_EQ(info.at("CFBundleShortVersionString"), "1.2.0");
    EXPECT_EQ(info.at("CFBundleVersion"), "17");
    // Count holds a number, not a string, so it is dropped.
    EXPECT_EQ(info.count("Count"), 0u);

    testing::writeFile(dir.path() / "broken.json", "{\"CFBundleVersion\": ");
    // Truncated JSON and a missing file both yield an empty dictionary rather than an exception.
    EXPECT_TRUE(readInfoDictionary(dir.path() / "broken.json").empty());
    EXPECT_TRUE(readInfoDictionary(dir.path() / "missing.json").empty());
}

} // namespace
} // namespace hushnote
