/*
 * Checks the speech model catalogue loader in three ways. The catalogue shipped under Resources
 * must list the expected models in a fixed order, with names, repositories and ids that agree and
 * with pinned weights. parse must reject each single-field change to an otherwise valid document
 * with an invalidCatalog error whose description names the broken rule. location must honour
 * HUSHNOTE_MODEL_CATALOG unless it is empty.
 */
#include "HushnoteCore/SpeechModelCatalog.h"
#include "HushnoteCore/SpeechModelDownloadError.h"
#include "tests/Support/ScopedEnvironment.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>

namespace hushnote {
namespace {

// Builds the path from HUSHNOTE_TEST_SOURCE_DIR. When that is unset it falls back to the relative
// path "tests", which resolves against the current working directory.
std::filesystem::path shippedCatalog()
{
    const char* source = std::getenv("HUSHNOTE_TEST_SOURCE_DIR");
    return std::filesystem::path(source != nullptr ? source : "tests") / ".." / "Resources" / "models.json";
}

TEST(SpeechModelCatalog, TheShippedCatalogueOffersEveryModelWithSmallAsDefault)
{
    const auto catalog = SpeechModelCatalog::load(shippedCatalog());
    EXPECT_EQ(catalog.defaultEntry().name, "small");
    std::vector<std::string> names;
    for (const auto& entry : catalog.models) {
        names.push_back(entry.name);
        SCOPED_TRACE(entry.name);
        // Repository and id are both derived from the name: "base.en" must give
        // "openai/whisper-base.en" and "openai_whisper-base.en". A ".en" suffix is the only thing
        // that clears multilingual.
        EXPECT_EQ(entry.repository, "openai/whisper-" + entry.name);
        EXPECT_EQ(entry.id, "openai_whisper-" + entry.name);
        EXPECT_EQ(entry.multilingual, !entry.name.ends_with(".en"));
        for (const auto& file : entry.files) {
            SCOPED_TRACE(file.path);
            // The weights are verified against a pinned digest and size; every other file has
            // a pinned digest or the hub's.
            if (file.path == "model.safetensors") {
                EXPECT_TRUE(file.lfs);
                EXPECT_TRUE(file.sha256.has_value());
                EXPECT_TRUE(file.size.has_value());
            }
        }
    }
    // The comparison covers order as well as membership, so reordering the catalogue fails this
    // test.
    EXPECT_EQ(names, (std::vector<std::string>{"small", "small.en", "base", "base.en", "tiny", "tiny.en", "medium",
                         "medium.en", "large-v3-turbo"}));
    // Values cross-checked with the reference notes on whisper-small.
    const auto& small = *catalog.find("openai_whisper-small");
    EXPECT_EQ(small.revision, "973afd24965f72e36ca33b3055d56a652f456b4d");
    // files[3] relies on the weights being this entry's fourth file.
    EXPECT_EQ(small.files[3].size, 966995080);
    EXPECT_EQ(small.files[3].sha256, "1d7734884874f1a1513ed9aa760a4f8e97aaa02fd6d93a3a85d27b2ae9ca596b");
    // knownDownloadBytes sums the pinned byte counts of all of the entry's files: the three
    // smaller ones here plus the weights' 966995080.
    EXPECT_EQ(small.knownDownloadBytes(), 1967 + 3868 + 2480466 + 966995080);
    // The install path is relative: a "whisper" folder, then the entry's id.
    EXPECT_EQ(small.relativeInstallPath(), std::filesystem::path("whisper/openai_whisper-small"));
}

TEST(SpeechModelCatalog, RefusesEntriesThatBreakARule)
{
    // A minimal catalogue that parses. Its three files carry no pin, a pinned size, and an
    // upper-case pinned digest, so each case below can break exactly one rule of it.
    const auto valid = nlohmann::json::parse(R"({
        "defaultModel": "tiny",
        "models": [{"name": "tiny", "id": "openai_whisper-tiny", "repository": "openai/whisper-tiny",
            "revision": "169d4a4341b33bc18d8881c4b69c2e104e1cc0af",
            "files": [{"path": "config.json"}, {"path": "tokenizer.json", "size": 3},
                {"path": "model.safetensors", "sha256": "7EBD0E69E78190FFE1438491FA05CC1F5C1AA3A4C4DB3BC1723ADBB551EA2395", "lfs": true}]}]
    })");
    // parse takes JSON text, so the document is round-tripped through dump.
    const auto parsed = SpeechModelCatalog::parse(valid.dump());
    // Digests are kept in lower case.
    EXPECT_EQ(parsed.models[0].files[2].sha256, "7ebd0e69e78190ffe1438491fa05cc1f5c1aa3a4c4db3bc1723adbb551ea2395");

    struct Case {
        const char* name;
        std::function<void(nlohmann::json&)> change;
        const char* message;
    };
    // Each case breaks one rule and gives a substring its error description must contain. Both
    // "../config.json" and ".config.json" fail the plain-file-name rule. Pushing a copy of the
    // only model makes its name and id appear twice.
    const std::vector<Case> cases{
        {"short revision", [](auto& json) { json["models"][0]["revision"] = "main"; }, "40-digit"},
        {"path with a folder", [](auto& json) { json["models"][0]["files"][0]["path"] = "../config.json"; }, "plain file name"},
        {"hidden file", [](auto& json) { json["models"][0]["files"][0]["path"] = ".config.json"; }, "plain file name"},
        {"repository without owner", [](auto& json) { json["models"][0]["repository"] = "whisper-tiny"; }, "owner/name"},
        {"no weights", [](auto& json) { json["models"][0]["files"].erase(2); }, "lack model.safetensors"},
        {"short digest", [](auto& json) { json["models"][0]["files"][2]["sha256"] = "abc"; }, "64 hexadecimal"},
        {"unknown default", [](auto& json) { json["defaultModel"] = "huge"; }, "default model"},
        {"negative size", [](auto& json) { json["models"][0]["files"][1]["size"] = -1; }, "byte count"},
        {"id with a slash", [](auto& json) { json["models"][0]["id"] = "a/b"; }, "may only hold"},
        {"duplicate", [](auto& json) { json["models"].push_back(json["models"][0]); }, "used twice"},
    };
    for (const auto& [name, change, message] : cases) {
        SCOPED_TRACE(name);
        // Copied per case, so the changes never accumulate across cases.
        auto json = valid;
        change(json);
        try {
            SpeechModelCatalog::parse(json.dump());
            // Reached only when parse did not throw.
            ADD_FAILURE() << "accepted";
        } catch (const SpeechModelDownloadError& error) {
            EXPECT_EQ(error.kind(), SpeechModelDownloadError::Kind::invalidCatalog);
            EXPECT_NE(error.description().find(message), std::string::npos) << error.description();
        }
    }
    // Malformed JSON fails with the same error type as a broken rule.
    EXPECT_THROW(SpeechModelCatalog::parse("{"), SpeechModelDownloadError);
}

TEST(SpeechModelCatalog, TheEnvironmentNamesAnotherCatalogue)
{
    {
        // A non-empty value replaces the location outright; the folder passed in is ignored.
        testing::ScopedEnvironment environment("HUSHNOTE_MODEL_CATALOG", "/srv/models.json");
        EXPECT_EQ(SpeechModelCatalog::location("/usr/share/hushnote"), std::filesystem::path("/srv/models.json"));
    }
    // An empty value is treated like no value, so location falls back to models.json inside the
    // given folder.
    testing::ScopedEnvironment environment("HUSHNOTE_MODEL_CATALOG", "");
    EXPECT_EQ(SpeechModelCatalog::location("/usr/share/hushnote"), std::filesystem::path("/usr/share/hushnote/models.json"));
}

} // namespace
} // namespace hushnote
