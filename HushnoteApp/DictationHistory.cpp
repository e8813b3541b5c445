/*
 * Keeps the dictation history as a JSON-lines file. append writes one line per entry through an
 * O_APPEND descriptor. entries parses every line, skips unreadable ones and orders the rest newest
 * first. prune reads all entries, drops the old ones and rewrites the survivors oldest first with
 * an atomic write, or deletes the file when none remain. Every failure becomes a std::system_error
 * that carries only the file's name.
 */
#include "HushnoteApp/DictationHistory.h"

#include "Foundation/FileIO.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <sstream>
#include <system_error>

namespace hushnote {

namespace {

std::system_error failure(int error, const std::filesystem::path& file, const char* what)
{
    // Only filename() goes into the message, so the folder path never reaches error texts.
    return std::system_error(error, std::generic_category(), std::string(what) + " " + file.filename().string());
}

std::string isoTime(WallTime time)
{
    // to_time_t drops sub-second precision, which is why entries are whole seconds.
    const auto seconds = std::chrono::system_clock::to_time_t(time);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return buffer;
}

std::optional<WallTime> parseIsoTime(const std::string& text)
{
    std::tm utc{};
    const char* end = strptime(text.c_str(), "%Y-%m-%dT%H:%M:%SZ", &utc);
    // strptime must consume the whole text; trailing characters after the "Z" reject the line.
    if (end == nullptr || *end != '\0') {
        return std::nullopt;
    }
    // timegm reads the broken-down time as UTC, matching isoTime's gmtime_r.
    return std::chrono::system_clock::from_time_t(timegm(&utc));
}

std::string line(const DictationHistoryEntry& entry)
{
    nlohmann::json json{{"text", entry.text}, {"time", isoTime(entry.time)}};
    if (entry.windowClass) {
        json["windowClass"] = *entry.windowClass;
    }
    // Invalid UTF-8 is replaced rather than refused: the entry is still the user's.
    return json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

std::optional<DictationHistoryEntry> parseLine(const std::string& text)
{
    // With exceptions off, malformed JSON yields a discarded value that is not an object and is
    // rejected below.
    const auto json = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (!json.is_object() || !json.contains("text") || !json["text"].is_string() || !json.contains("time")
        || !json["time"].is_string()) {
        return std::nullopt;
    }
    const auto time = parseIsoTime(json["time"].get<std::string>());
    if (!time) {
        return std::nullopt;
    }
    DictationHistoryEntry entry{json["text"].get<std::string>(), *time, std::nullopt};
    // A non-string windowClass is ignored rather than rejecting the entry.
    if (json.contains("windowClass") && json["windowClass"].is_string()) {
        entry.windowClass = json["windowClass"].get<std::string>();
    }
    return entry;
}

} // namespace

DictationHistory::DictationHistory(std::filesystem::path file) : file_(std::move(file)) {}

void DictationHistory::append(const DictationHistoryEntry& entry) const
{
    // O_NOFOLLOW refuses a symlink in place of the file. The 0600 mode applies only when the file
    // is created.
    const int fd = ::open(file_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        throw failure(errno, file_, "Cannot open");
    }
    // A file made by hand, or under another umask, becomes private before text goes in.
    if (::fchmod(fd, 0600) != 0 || !writeAll(fd, line(entry))) {
        // errno is saved first because close may overwrite it.
        const int error = errno;
        ::close(fd);
        throw failure(error, file_, "Cannot write");
    }
    // Close errors count as write failures, since buffered data may be lost.
    if (::close(fd) != 0) {
        throw failure(errno, file_, "Cannot write");
    }
}

std::vector<DictationHistoryEntry> DictationHistory::entries() const
{
    std::error_code missing;
    // An error while checking existence also counts as absent, giving no entries.
    if (!std::filesystem::exists(file_, missing)) {
        return {};
    }
    const auto text = readWholeFile(file_);
    if (!text) {
        // readWholeFile may leave errno at 0, and EIO stands in then.
        throw failure(errno != 0 ? errno : EIO, file_, "Cannot read");
    }
    std::vector<DictationHistoryEntry> result;
    std::istringstream lines(*text);
    std::string current;
    while (std::getline(lines, current)) {
        if (auto entry = parseLine(current)) {
            result.push_back(std::move(*entry));
        }
    }
    // Appended in time order; the stable sort keeps that order for entries of one second.
    std::reverse(result.begin(), result.end());
    // After the reverse, the latest-appended entry comes first. A stable descending sort keeps
    // that order among entries of the same second.
    std::stable_sort(result.begin(), result.end(),
        [](const DictationHistoryEntry& a, const DictationHistoryEntry& b) { return a.time > b.time; });
    return result;
}

std::size_t DictationHistory::prune(WallTime now, int days) const
{
    auto all = entries();
    // With days = 30, the cutoff is now minus 720 hours, and an entry exactly at the cutoff is
    // kept.
    const auto oldest = now - std::chrono::hours(24) * days;
    const auto before = all.size();
    std::erase_if(all, [&](const DictationHistoryEntry& entry) { return entry.time < oldest; });
    const auto removed = before - all.size();
    if (removed == 0) {
        return 0;
    }
    if (all.empty()) {
        clear();
        return removed;
    }
    std::string text;
    // Reverse iteration writes oldest first, the order append would have produced.
    for (auto it = all.rbegin(); it != all.rend(); ++it) {
        text += line(*it);
    }
    // The temporary file is 0600 as well, so no copy is ever readable by others.
    if (!writeFileAtomically(file_, text)) {
        throw failure(errno != 0 ? errno : EIO, file_, "Cannot write");
    }
    return removed;
}

void DictationHistory::clear() const
{
    std::error_code error;
    // Removing an absent file reports no error, so clear on a missing file does not throw.
    std::filesystem::remove(file_, error);
    if (error) {
        throw failure(error.value(), file_, "Cannot delete");
    }
}

} // namespace hushnote
