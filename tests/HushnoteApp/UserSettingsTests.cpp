#include "HushnoteApp/UserSettings.h"
#include "HushnoteApp/UserSettingsError.h"
#include "tests/Support/ScopedEnvironment.h"
#include "tests/Support/TemporaryDirectory.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace hushnote {
namespace {

using testing::readFile;
using testing::TemporaryDirectory;
using testing::writeFile;

TEST(UserSettings, LivesInTheXDGConfigDirectory)
{
    {
        testing::ScopedEnvironment config("XDG_CONFIG_HOME", "/home/ada/.cfg");
        EXPECT_EQ(UserSettings::defaultLocation(), std::filesystem::path("/home/ada/.cfg/hushnote/settings.json"));
    }
    testing::ScopedEnvironment config("XDG_CONFIG_HOME", "");
    testing::ScopedEnvironment home("HOME", "/home/ada");
    EXPECT_EQ(UserSettings::defaultLocation(), std::filesystem::path("/home/ada/.config/hushnote/settings.json"));
}

TEST(UserSettings, StoresTheSpeechModelAndKeepsUnknownKeys)
{
    TemporaryDirectory directory;
    const UserSettings settings(directory.path() / "hushnote" / "settings.json");
    EXPECT_EQ(settings.speechModel(), std::nullopt);

    settings.setSpeechModel("base.en");
    EXPECT_EQ(settings.speechModel(), "base.en");

    writeFile(settings.file(), R"({"speechModel": "base.en", "theme": {"accent": "teal"}, "later": [1, 2]})");
    settings.setSpeechModel("small");
    const auto json = nlohmann::json::parse(readFile(settings.file()));
    EXPECT_EQ(json, nlohmann::json::parse(R"({"speechModel": "small", "theme": {"accent": "teal"}, "later": [1, 2]})"));
}

TEST(UserSettings, AMalformedFileIsReportedAndNeverOverwritten)
{
    for (const char* content : {"{\"speechModel\": ", "[\"small\"]", "{\"speechModel\": 3}", ""}) {
        SCOPED_TRACE(content);
        TemporaryDirectory directory;
        const UserSettings settings(directory.path() / "settings.json");
        writeFile(settings.file(), content);
        for (const auto& attempt : std::vector<std::function<void()>>{
                 [&] { settings.speechModel(); }, [&] { settings.setSpeechModel("tiny"); }}) {
            try {
                attempt();
                ADD_FAILURE() << "accepted";
            } catch (const UserSettingsError& error) {
                EXPECT_EQ(error.kind(), UserSettingsError::Kind::malformedFile);
                EXPECT_NE(error.description().find(settings.file().string()), std::string::npos);
            }
        }
        EXPECT_EQ(readFile(settings.file()), content);
    }
}

} // namespace
} // namespace hushnote
