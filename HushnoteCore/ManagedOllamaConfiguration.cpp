/*
 * Describes where the private Ollama server lives and how it runs: executable, model store, home
 * directory, port and a reduced environment built from an allow-list. Also picks random loopback
 * ports outside the kernel's ephemeral range, and reads the calling process's environment into a
 * map.
 */
#include "HushnoteCore/ManagedOllamaConfiguration.h"

#include "HushnoteCore/LoopbackPort.h"

#include <array>
#include <fstream>
#include <random>
#include <vector>

extern char** environ;

namespace hushnote {

namespace {

// Strips trailing slashes but keeps a lone "/", so "/x/models/" becomes "/x/models".
std::filesystem::path withoutTrailingSeparator(std::filesystem::path path)
{
    auto text = path.string();
    while (text.size() > 1 && text.back() == '/') {
        text.pop_back();
    }
    return text;
}

} // namespace

ManagedOllamaConfiguration::ManagedOllamaConfiguration(std::filesystem::path executableURL,
    std::filesystem::path modelsDirectory, std::optional<std::filesystem::path> homeDirectory, int port)
    : executableURL(std::move(executableURL))
    , modelsDirectory(std::move(modelsDirectory))
    , port(port)
{
    // Stripping the slash matters here: the parent of "/x/models/" is "/x/models", but the parent
    // of "/x/models" is "/x", so the default home becomes "/x/ollama-home".
    this->homeDirectory = homeDirectory ? std::move(*homeDirectory)
                                        : withoutTrailingSeparator(this->modelsDirectory).parent_path() / "ollama-home";
}

std::string ManagedOllamaConfiguration::baseURL() const { return "http://127.0.0.1:" + std::to_string(port); }

std::map<std::string, std::string> ManagedOllamaConfiguration::environment(
    const std::map<std::string, std::string>& environment) const
{
    static constexpr std::array<const char*, 5> kKept{"PATH", "TMPDIR", "TMP", "TEMP", "__CF_USER_TEXT_ENCODING"};
    std::map<std::string, std::string> result;
    // Only allow-listed variables are copied, and any that are absent stay absent.
    for (const char* name : kKept) {
        if (const auto found = environment.find(name); found != environment.end()) {
            result.emplace(name, found->second);
        }
    }
    // Everything below is always set and overrides whatever the input held.
    const auto home = withoutTrailingSeparator(homeDirectory);
    result["HOME"] = home.string();
    result["XDG_CACHE_HOME"] = (home / "cache").string();
    result["XDG_CONFIG_HOME"] = (home / "config").string();
    result["XDG_DATA_HOME"] = (home / "data").string();
    result["OLLAMA_HOST"] = "127.0.0.1:" + std::to_string(port);
    result["OLLAMA_MODELS"] = withoutTrailingSeparator(modelsDirectory).string();
    result["OLLAMA_NO_CLOUD"] = "true";
    result["OLLAMA_NOHISTORY"] = "true";
    return result;
}

std::pair<int, int> ManagedOllamaConfiguration::ephemeralPortRange()
{
    std::ifstream file("/proc/sys/net/ipv4/ip_local_port_range");
    int low = 0;
    int high = -1;
    // Falls back to 32768–60999 when the file is missing or unreadable.
    if (!(file >> low >> high)) {
        return {32768, 60999};
    }
    return {low, high};
}

int ManagedOllamaConfiguration::randomPort()
{
    // The kernel hands out its ephemeral ports to any connecting socket, so a port drawn from
    // them may be taken by the time the server binds: draw from the rest of the range.
    const auto [low, high] = ephemeralPortRange();
    // For example, with an ephemeral range of 40000–45000 the ranges are [20000, 39999] and
    // [45001, 49999]; with 32768–60999 only [20000, 32767] remains.
    std::vector<std::pair<int, int>> ranges;
    if (low > kFirstPort) {
        ranges.emplace_back(kFirstPort, std::min(low - 1, kLastPort));
    }
    if (high < kLastPort) {
        ranges.emplace_back(std::max(high + 1, kFirstPort), kLastPort);
    }
    // If the ephemeral range covers all of 20000–49999, the full range is used anyway.
    if (ranges.empty()) {
        ranges.emplace_back(kFirstPort, kLastPort);
    }
    int size = 0;
    for (const auto& [first, last] : ranges) {
        size += last - first + 1;
    }
    std::random_device device;
    std::uniform_int_distribution<int> offset(0, size - 1);
    int port = kFirstPort;
    for (int attempt = 0; attempt < 64; ++attempt) {
        // One uniform draw over the combined size is walked through the ranges: with the example
        // above, a draw of 21000 passes the first range (20000 ports), leaving 1000, which gives
        // 45001 + 1000 = 46001.
        int drawn = offset(device);
        for (const auto& [first, last] : ranges) {
            if (drawn <= last - first) {
                port = first + drawn;
                break;
            }
            drawn -= last - first + 1;
        }
        // After 64 busy draws the last one is returned, even though it was taken.
        if (LoopbackPort::isFree(port)) {
            break;
        }
    }
    return port;
}

std::map<std::string, std::string> currentEnvironment()
{
    std::map<std::string, std::string> result;
    // Entries without '=' are skipped, and for a repeated name the first entry is kept, since
    // emplace does not overwrite.
    for (char** entry = environ; entry && *entry; ++entry) {
        const std::string text(*entry);
        const auto equals = text.find('=');
        if (equals != std::string::npos) {
            result.emplace(text.substr(0, equals), text.substr(equals + 1));
        }
    }
    return result;
}

} // namespace hushnote
