/*
 * Resolves where Hushnote keeps and finds its files, from environment variables, the running
 * executable's location and fixed Linux fallbacks, and reads the string values of Info.json. The
 * path functions keep no state and read the environment again on every call, so a changed variable
 * takes effect on the next call. Each environment lookup goes through nonEmptyEnvironment, which
 * treats an unset variable and an empty one alike.
 */
#include "HushnoteApp/ApplicationPaths.h"

#include "HushnoteCore/SpeechModelCatalog.h"

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <system_error>

namespace hushnote {

namespace {

// Both an unset variable and one set but empty give nullopt, so the caller falls through to its
// next choice.
std::optional<std::string> nonEmptyEnvironment(const char* name)
{
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') {
        return std::nullopt;
    }
    return std::string(value);
}

} // namespace

std::filesystem::path ApplicationPaths::appSupportDirectory()
{
    if (auto configured = nonEmptyEnvironment("HUSHNOTE_APP_SUPPORT_DIR")) {
        return *configured;
    }
    if (auto dataHome = nonEmptyEnvironment("XDG_DATA_HOME")) {
        return std::filesystem::path(*dataHome) / "Hushnote";
    }
    // With HOME unset or empty as well, the data folder lands under /tmp/.local/share.
    const auto home = nonEmptyEnvironment("HOME").value_or("/tmp");
    return std::filesystem::path(home) / ".local" / "share" / "Hushnote";
}

std::filesystem::path ApplicationPaths::resourceDirectory()
{
    std::error_code error;
    // /proc/self/exe is the Linux link to the running binary. For /usr/bin/hushnote, two
    // parent_path calls give /usr, so the result is /usr/share/hushnote. The relative fallback
    // resolves against the current working directory.
    const auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) {
        return std::filesystem::path("share") / "hushnote";
    }
    return executable.parent_path().parent_path() / "share" / "hushnote";
}

std::filesystem::path ApplicationPaths::temporaryDirectory()
{
    return nonEmptyEnvironment("TMPDIR").value_or("/tmp");
}

std::filesystem::path ApplicationPaths::recordingsDirectory()
{
    if (const auto runtime = nonEmptyEnvironment("XDG_RUNTIME_DIR")) {
        std::error_code error;
        if (std::filesystem::is_directory(*runtime, error)) {
            return std::filesystem::path(*runtime) / "hushnote";
        }
    }
    // The effective uid keeps users apart. For example, uid 1000 with TMPDIR unset gives
    // /tmp/hushnote-1000.
    return temporaryDirectory() / ("hushnote-" + std::to_string(::geteuid()));
}

std::map<std::string, std::string> readInfoDictionary(const std::filesystem::path& infoFile)
{
    std::map<std::string, std::string> values;
    std::ifstream in(infoFile, std::ios::binary);
    if (!in) {
        return values;
    }
    // With exceptions off, malformed JSON parses to a discarded value, which is not an object, so
    // the empty map comes back instead of a throw.
    const auto json = nlohmann::json::parse(in, nullptr, /*allow_exceptions=*/false);
    if (!json.is_object()) {
        return values;
    }
    for (const auto& [key, value] : json.items()) {
        // Numbers, booleans, arrays and nested objects are dropped, not converted to text.
        if (value.is_string()) {
            values[key] = value.get<std::string>();
        }
    }
    return values;
}

std::filesystem::path ApplicationPaths::speechModelCatalog()
{
    return SpeechModelCatalog::location(resourceDirectory());
}

} // namespace hushnote
