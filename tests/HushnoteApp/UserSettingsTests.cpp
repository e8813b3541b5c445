/*
 * Checks UserSettings against real files in temporary directories: where the settings file lives,
 * that each setter rewrites only its own key in the JSON object and keeps the others, the defaults
 * and 1 to 30 clamping of history days, the separate vocabulary file, the live preview flag, and
 * that a malformed file raises UserSettingsError and stays untouched. Tests write the file behind
 * the object's back and read it again through the getters, so each access reads the file anew.
 */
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

// The inner block ends the first override before the fallback case is set up.
TEST(UserSettings, LivesInTheXDGConfigDirectory)
{
    {
        testing::ScopedEnvironment config("XDG_CONFIG_HOME", "/home/ada/.cfg");
        EXPECT_EQ(UserSettings::defaultLocation(), std::filesystem::path("/home/ada/.cfg/hushnote/settings.json"));
    }
    // An empty XDG_CONFIG_HOME counts as unset, so the path falls back to HOME/.config.
    testing::ScopedEnvironment config("XDG_CONFIG_HOME", "");
    testing::ScopedEnvironment home("HOME", "/home/ada");
    EXPECT_EQ(UserSettings::defaultLocation(), std::filesystem::path("/home/ada/.config/hushnote/settings.json"));
}

TEST(UserSettings, StoresTheSpeechModelAndKeepsUnknownKeys)
{
    TemporaryDirectory directory;
    // The hushnote directory does not exist yet; the first setter has to create it.
    const UserSettings settings(directory.path() / "hushnote" / "settings.json");
    // No file yet: the model is unset rather than empty.
    EXPECT_EQ(settings.speechModel(), std::nullopt);

    settings.setSpeechModel("base.en");
    EXPECT_EQ(settings.speechModel(), "base.en");

    // Compared as parsed JSON, so key order and layout may change but the nested object and the
    // array must survive.
    writeFile(settings.file(), R"({"speechModel": "base.en", "theme": {"accent": "teal"}, "later": [1, 2]})");
    settings.setSpeechModel("small");
    const auto json = nlohmann::json::parse(readFile(settings.file()));
    EXPECT_EQ(json, nlohmann::json::parse(R"({"speechModel": "small", "theme": {"accent": "teal"}, "later": [1, 2]})"));
}

TEST(UserSettings, HistoryIsOffUntilTurnedOnAndKeepsOneToThirtyDays)
{
    TemporaryDirectory directory;
    const UserSettings settings(directory.path() / "hushnote" / "settings.json");
    // Without a file, history is off and keeps 7 days.
    EXPECT_FALSE(settings.history());
    EXPECT_EQ(settings.historyDays(), 7);

    settings.setSpeechModel("base.en");
    settings.setHistory(true);
    settings.setHistoryDays(12);
    EXPECT_TRUE(settings.history());
    EXPECT_EQ(settings.historyDays(), 12);
    // The file holds only the keys set so far.
    EXPECT_EQ(nlohmann::json::parse(readFile(settings.file())),
        nlohmann::json::parse(R"({"speechModel": "base.en", "history": true, "historyDays": 12})"));

    // Each pair is the stored value and the value read back: anything below 1 becomes 1, anything
    // above 30 becomes 30.
    const std::pair<int, int> stored[] = {{0, 1}, {-5, 1}, {31, 30}, {1, 1}, {30, 30}};
    for (const auto& [days, kept] : stored) {
        settings.setHistoryDays(days);
        EXPECT_EQ(settings.historyDays(), kept) << days;
    }
    // Values edited into the file are clamped the same way on reading, even one too large for a
    // 64-bit signed integer.
    const std::pair<const char*, int> edited[] = {{"0", 1}, {"400", 30}, {"18446744073709551615", 30}, {"-3", 1}};
    for (const auto& [text, days] : edited) {
        writeFile(settings.file(), std::string(R"({"historyDays": )") + text + "}");
        EXPECT_EQ(settings.historyDays(), days) << text;
    }
    settings.setHistory(false);
    EXPECT_FALSE(settings.history());
}

TEST(UserSettings, TheVocabularyIsAPlainTextFileBesideTheSettings)
{
    TemporaryDirectory directory;
    const UserSettings settings(directory.path() / "hushnote" / "settings.json");
    EXPECT_EQ(settings.vocabularyFile(), directory.path() / "hushnote" / "vocabulary.txt");
    EXPECT_TRUE(settings.vocabulary().empty());

    // Entries are trimmed, split at newlines and blank ones dropped, then written one per line
    // with a final newline.
    settings.setVocabulary({"Hushnote", "  Jane Doe ", "two\nlines", ""});
    EXPECT_EQ(readFile(settings.vocabularyFile()), "Hushnote\nJane Doe\ntwo\nlines\n");
    EXPECT_EQ(settings.vocabulary(), (std::vector<std::string>{"Hushnote", "Jane Doe", "two", "lines"}));
    // Edited by hand: blank lines and repeats are harmless.
    writeFile(settings.vocabularyFile(), "k8s\n\nHushnote\nk8s\n");
    // Reading drops blank lines and repeats and returns the rest sorted, so "Hushnote" comes
    // before "k8s".
    EXPECT_EQ(settings.vocabulary(), (std::vector<std::string>{"Hushnote", "k8s"}));
    // The settings file is not touched by any of it.
    EXPECT_FALSE(std::filesystem::exists(settings.file()));
}

TEST(UserSettings, StoresTheLivePreviewChoiceBesideTheOtherKeys)
{
    TemporaryDirectory directory;
    const UserSettings settings(directory.path() / "hushnote" / "settings.json");
    // Unset reads as nullopt; after setting false it reads false, not unset.
    EXPECT_EQ(settings.livePreview(), std::nullopt);
    settings.setLivePreview(false);
    EXPECT_EQ(settings.livePreview(), false);
    settings.setSpeechModel("small");
    settings.setLivePreview(true);
    EXPECT_EQ(nlohmann::json::parse(readFile(settings.file())),
        nlohmann::json::parse(R"({"speechModel": "small", "livePreview": true})"));

    // A non-boolean value makes both the read and the write throw, and the file keeps its bytes.
    writeFile(settings.file(), R"({"speechModel": "small", "livePreview": "yes"})");
    EXPECT_THROW(settings.livePreview(), UserSettingsError);
    EXPECT_THROW(settings.setLivePreview(false), UserSettingsError);
    EXPECT_EQ(readFile(settings.file()), R"({"speechModel": "small", "livePreview": "yes"})");
}

TEST(UserSettings, AMalformedFileIsReportedAndNeverOverwritten)
{
    // Truncated JSON, a top-level array, a number for the model, an empty file, a string for
    // history and a fractional or quoted day count are each malformed; an empty file is an error,
    // unlike a missing one.
    for (const char* content : {"{\"speechModel\": ", "[\"small\"]", "{\"speechModel\": 3}", "",
             "{\"history\": \"yes\"}", "{\"historyDays\": 7.5}", "{\"historyDays\": \"7\"}"}) {
        SCOPED_TRACE(content);
        TemporaryDirectory directory;
        const UserSettings settings(directory.path() / "settings.json");
        writeFile(settings.file(), content);
        // Every getter and setter must throw malformedFile with the file's path in its
        // description, and afterwards the file must hold exactly what was written.
        for (const auto& attempt : std::vector<std::function<void()>>{
                 [&] { settings.speechModel(); }, [&] { settings.setSpeechModel("tiny"); },
                 [&] { settings.history(); }, [&] { settings.setHistory(true); }, [&] { settings.historyDays(); },
                 [&] { settings.setHistoryDays(3); }}) {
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
