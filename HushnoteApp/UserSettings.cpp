#include "HushnoteApp/UserSettings.h"

#include "HushnoteApp/UserSettingsError.h"

#include "Foundation/FileIO.h"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <system_error>

namespace hushnote {

namespace {

constexpr const char* kSpeechModelKey = "speechModel";

// The file's object; an empty one when the file does not exist.
nlohmann::json readObject(const std::filesystem::path& file)
{
    std::error_code error;
    if (!std::filesystem::exists(file, error)) {
        return nlohmann::json::object();
    }
    const auto text = readWholeFile(file);
    if (!text) {
        throw UserSettingsError::malformedFile(file.string(), "cannot be read");
    }
    auto json = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
    if (json.is_discarded()) {
        throw UserSettingsError::malformedFile(file.string(), "not valid JSON");
    }
    if (!json.is_object()) {
        throw UserSettingsError::malformedFile(file.string(), "not a JSON object");
    }
    if (json.contains(kSpeechModelKey) && !json[kSpeechModelKey].is_string()) {
        throw UserSettingsError::malformedFile(file.string(), "\"speechModel\" is not a string");
    }
    return json;
}

} // namespace

UserSettings::UserSettings(std::filesystem::path file) : file_(std::move(file)) {}

std::filesystem::path UserSettings::defaultLocation()
{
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
    return json[kSpeechModelKey].get<std::string>();
}

void UserSettings::setSpeechModel(const std::string& name) const
{
    auto json = readObject(file_);
    json[kSpeechModelKey] = name;
    std::error_code error;
    std::filesystem::create_directories(file_.parent_path(), error);
    if (!writeFileAtomically(file_, json.dump(2) + "\n")) {
        throw UserSettingsError::writeFailed(file_.string());
    }
}

} // namespace hushnote
