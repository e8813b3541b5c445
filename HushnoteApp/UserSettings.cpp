/*
 * Reads and writes the user's settings JSON object and the vocabulary text file that sits beside
 * it. Every getter re-reads the file through readObject, which checks the type of each known key,
 * so the later get<> calls cannot hit a type mismatch. Every setter goes through write, a
 * read-modify-write of the whole object that keeps unknown keys. Because readObject throws before
 * anything is written, a malformed file is never overwritten. Nothing is cached between calls, so
 * changes made by another writer show up on the next read.
 */
#include "HushnoteApp/UserSettings.h"

#include "HushnoteApp/UserSettingsError.h"

#include "Foundation/FileIO.h"
#include "HushnoteCore/Vocabulary.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <system_error>

namespace hushnote {

namespace {

constexpr const char* kSpeechModelKey = "speechModel";
constexpr const char* kHistoryKey = "history";
constexpr const char* kHistoryDaysKey = "historyDays";
constexpr const char* kLivePreviewKey = "livePreview";

// The file's object; an empty one when the file does not exist.
nlohmann::json readObject(const std::filesystem::path& file)
{
    // A failing existence check leaves `error` set and is treated like a missing file, giving the
    // empty object and so every default.
    std::error_code error;
    if (!std::filesystem::exists(file, error)) {
        return nlohmann::json::object();
    }
    const auto text = readWholeFile(file);
    if (!text) {
        throw UserSettingsError::malformedFile(file.string(), "cannot be read");
    }
    // With exceptions off, a parse failure returns a discarded value instead of throwing, which is
    // tested next.
    auto json = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
    if (json.is_discarded()) {
        throw UserSettingsError::malformedFile(file.string(), "not valid JSON");
    }
    if (!json.is_object()) {
        throw UserSettingsError::malformedFile(file.string(), "not a JSON object");
    }
    // These checks cover only the keys this code reads; any other key passes through untouched,
    // whatever its type.
    if (json.contains(kSpeechModelKey) && !json[kSpeechModelKey].is_string()) {
        throw UserSettingsError::malformedFile(file.string(), "\"speechModel\" is not a string");
    }
    if (json.contains(kHistoryKey) && !json[kHistoryKey].is_boolean()) {
        throw UserSettingsError::malformedFile(file.string(), "\"history\" is not true or false");
    }
    if (json.contains(kHistoryDaysKey) && !json[kHistoryDaysKey].is_number_integer()) {
        throw UserSettingsError::malformedFile(file.string(), "\"historyDays\" is not a whole number");
    }
    if (json.contains(kLivePreviewKey) && !json[kLivePreviewKey].is_boolean()) {
        throw UserSettingsError::malformedFile(file.string(), "\"livePreview\" is not true or false");
    }
    return json;
}

} // namespace

UserSettings::UserSettings(std::filesystem::path file) : file_(std::move(file)) {}

std::filesystem::path UserSettings::defaultLocation()
{
    // The lookup order is a non-empty XDG_CONFIG_HOME, then $HOME/.config, then /tmp/.config when
    // HOME is unset or empty.
    const char* configHome = std::getenv("XDG_CONFIG_HOME");
    if (configHome != nullptr && *configHome != '\0') {
        return std::filesystem::path(configHome) / "hushnote" / "settings.json";
    }
    const char* home = std::getenv("HOME");
    return std::filesystem::path(home != nullptr && *home != '\0' ? home : "/tmp") / ".config" / "hushnote" / "settings.json";
}

std::optional<std::string> UserSettings::speechModel() const
{
    const auto json = readObject(file_);
    if (!json.contains(kSpeechModelKey)) {
        return std::nullopt;
    }
    // readObject has already confirmed the value is a string, so get<std::string> cannot throw a
    // type error here.
    return json[kSpeechModelKey].get<std::string>();
}

void UserSettings::setSpeechModel(const std::string& name) const
{
    write(kSpeechModelKey, name);
}

bool UserSettings::history() const
{
    const auto json = readObject(file_);
    // A missing key reads as false; a present key is known to be boolean.
    return json.contains(kHistoryKey) && json[kHistoryKey].get<bool>();
}

void UserSettings::setHistory(bool enabled) const
{
    write(kHistoryKey, enabled);
}

int UserSettings::historyDays() const
{
    const auto json = readObject(file_);
    if (!json.contains(kHistoryDaysKey)) {
        return kDefaultHistoryDays;
    }
    // Read wide, so a huge number clamps instead of wrapping.
    const auto& value = json[kHistoryDaysKey];
    // nlohmann stores a non-negative literal as unsigned. If a value above INT64_MAX were read as
    // int64 it would wrap negative and clamp to 1, so any unsigned value above 30 is mapped
    // straight to 30. For example, 18446744073709551615 gives 30, 45 gives 30, -5 clamps to 1 and
    // 0 clamps to 1.
    const auto days = value.is_number_unsigned() && value.get<std::uint64_t>() > static_cast<std::uint64_t>(kMaximumHistoryDays)
        ? std::int64_t{kMaximumHistoryDays}
        : value.get<std::int64_t>();
    return static_cast<int>(std::clamp<std::int64_t>(days, kMinimumHistoryDays, kMaximumHistoryDays));
}

void UserSettings::setHistoryDays(int days) const
{
    // Out-of-range input is clamped before it is stored: 0 becomes 1 and 100 becomes 30.
    write(kHistoryDaysKey, std::clamp(days, kMinimumHistoryDays, kMaximumHistoryDays));
}

std::filesystem::path UserSettings::vocabularyFile() const
{
    // It always sits in the same directory as the settings file, so a custom settings path moves
    // the vocabulary with it.
    return file_.parent_path() / "vocabulary.txt";
}

std::vector<std::string> UserSettings::vocabulary() const
{
    const auto file = vocabularyFile();
    std::error_code error;
    // A failed existence check counts as absent and gives an empty vocabulary.
    if (!std::filesystem::exists(file, error)) {
        return {};
    }
    const auto text = readWholeFile(file);
    if (!text) {
        throw UserSettingsError::malformedFile(file.string(), "cannot be read");
    }
    return Vocabulary::parse(*text);
}

void UserSettings::setVocabulary(const std::vector<std::string>& entries) const
{
    const auto file = vocabularyFile();
    std::error_code error;
    // A failure to create the directory is ignored here; the write below then fails and reports
    // writeFailed instead.
    std::filesystem::create_directories(file.parent_path(), error);
    // One line per entry: a line break inside one would make two.
    std::vector<std::string> lines;
    for (const auto& entry : entries) {
        // Each entry is split by the same parser that reading uses, and all resulting lines are
        // gathered in order.
        const auto parsed = Vocabulary::parse(entry);
        lines.insert(lines.end(), parsed.begin(), parsed.end());
    }
    if (!writeFileAtomically(file, Vocabulary::text(lines))) {
        throw UserSettingsError::writeFailed(file.string());
    }
}

void UserSettings::write(const std::string& key, const nlohmann::json& value) const
{
    // Reading first makes a malformed file throw before anything is written, and keeps every other
    // key as it was.
    auto json = readObject(file_);
    json[key] = value;
    std::error_code error;
    std::filesystem::create_directories(file_.parent_path(), error);
    // The output is pretty-printed with a two-space indent and ends with a newline; the atomic
    // write means a reader sees either the old file or the new one.
    if (!writeFileAtomically(file_, json.dump(2) + "\n")) {
        throw UserSettingsError::writeFailed(file_.string());
    }
}

std::optional<bool> UserSettings::livePreview() const
{
    const auto json = readObject(file_);
    if (!json.contains(kLivePreviewKey)) {
        return std::nullopt;
    }
    // A missing key returns nullopt, so the caller can choose a default based on how fast the
    // machine transcribes.
    return json[kLivePreviewKey].get<bool>();
}

void UserSettings::setLivePreview(bool enabled) const
{
    write(kLivePreviewKey, enabled);
}

} // namespace hushnote
