/*
 * Reads the updater's settings from a JSON file and returns the defaults for anything absent. A
 * file that cannot be read or does not parse to an object yields all defaults. Each key is copied
 * only when it has the expected type, and the check interval only when it is a positive integer.
 */
#include "HushnoteApp/Updater.h"

#include <nlohmann/json.hpp>

#include <fstream>

namespace hushnote {

UpdaterSettings UpdaterSettings::fromInfoFile(const std::filesystem::path& infoFile)
{
    UpdaterSettings settings;
    std::ifstream in(infoFile, std::ios::binary);
    // With exceptions off, a parse failure returns a discarded value, which is not an object.
    const auto json = nlohmann::json::parse(in, nullptr, false);
    if (!json.is_object()) {
        return settings;
    }
    // A key holding a non-string value leaves its field as it was.
    const auto text = [&](const char* key, std::string& out) {
        if (json.contains(key) && json[key].is_string()) {
            out = json[key].get<std::string>();
        }
    };
    text("SUFeedURL", settings.feedURL);
    text("SUPublicEDKey", settings.publicKey);
    text("CFBundleVersion", settings.installedVersion);
    if (json.contains("SUEnableAutomaticChecks") && json["SUEnableAutomaticChecks"].is_boolean()) {
        settings.automaticChecks = json["SUEnableAutomaticChecks"].get<bool>();
    }
    // 0, -5 or 3600.5 keep the default; 86400 gives a daily check.
    if (json.contains("SUScheduledCheckInterval") && json["SUScheduledCheckInterval"].is_number_integer()
        && json["SUScheduledCheckInterval"].get<long long>() > 0) {
        settings.scheduledCheckInterval = std::chrono::seconds(json["SUScheduledCheckInterval"].get<long long>());
    }
    return settings;
}

} // namespace hushnote
