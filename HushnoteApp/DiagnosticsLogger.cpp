/*
 * Keeps Hushnote's diagnostics log: one JSON object per line in an active text file, rotated into
 * stamped files by size and pruned by age. Every event goes through sanitize before it is written
 * or rewritten. Sanitizing drops private metadata keys, replaces recording paths and file names
 * with the recordings folder's name, and cuts text to a grapheme limit. record mirrors the message
 * to syslog, then under mutex_ runs the at most daily cleanup and appends. The constructor first
 * migrates .jsonl logs and forces a cleanup. append reports failures as errno values, so record
 * can signal a full disk once until a write succeeds again.
 */
#include "HushnoteApp/DiagnosticsLogger.h"

#include "Foundation/FileIO.h"
#include "Foundation/Uuid.h"
#include "HushnoteApp/ApplicationPaths.h"
#include "HushnoteApp/DiagnosticsError.h"
#include "HushnoteApp/MicrophoneRecorder.h"
#include "HushnoteCore/FileRetentionPolicy.h"

#include <nlohmann/json.hpp>
#include <unicode/brkiter.h>
#include <unicode/unistr.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <string_view>
#include <ctime>
#include <memory>

namespace hushnote {

namespace fs = std::filesystem;
using Level = DiagnosticsLogEvent::Level;

namespace {

constexpr const char* kActiveLogName = "Hushnote-diagnostics.txt";
constexpr const char* kRotatedPrefix = "Hushnote-diagnostics-";
constexpr const char* kSupportPrefix = "Hushnote-support-";
constexpr double kEventRetentionSeconds = 2'592'000;
constexpr double kSupportRetentionSeconds = 604'800;
constexpr auto kCleanupInterval = std::chrono::seconds(86'400);
constexpr std::int32_t kMaxMessageGraphemes = 1000;
constexpr std::int32_t kMaxMetadataGraphemes = 16'384;

// Keys are compared after lower-casing, so Transcript and TRANSCRIPT are dropped too. Only exact
// matches count: a key such as transcriptLength is kept.
constexpr std::array kPrivateKeys{"audio", "audiopath", "clipboard", "content", "modeloutput", "prompt",
    "text", "transcript"};

void openSystemLog()
{
    static std::once_flag once;
    // call_once opens the syslog connection one time per process, however many loggers are built.
    std::call_once(once, [] { ::openlog("hushnote", LOG_PID, LOG_USER); });
}

// The first `limit` user-perceived characters. Invalid UTF-8 comes back with replacement
// characters rather than being passed on raw.
std::string truncateGraphemes(const std::string& text, std::int32_t limit)
{
    if (static_cast<std::int64_t>(text.size()) <= limit) {
        // No more bytes than the limit means no more grapheme clusters either.
        return text;
    }
    // Past the byte check, the text is decoded to UTF-16 and walked one grapheme cluster at a time
    // with ICU's character break iterator.
    const auto unicode = icu::UnicodeString::fromUTF8(text);
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> breaks(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    std::string out;
    if (U_FAILURE(status) || !breaks) {
        // Without a break iterator, the cut is made at limit UTF-16 code units instead of cluster
        // boundaries.
        unicode.tempSubString(0, limit).toUTF8String(out);
        return out;
    }
    breaks->setText(unicode);
    std::int32_t end = breaks->first();
    // The loop advances up to limit boundaries; if the text ends first, end covers the whole
    // string. Example: limit 2 over e, a combining accent, x and y keeps "é" and "x", which is
    // three code points.
    for (std::int32_t i = 0; i < limit; ++i) {
        const auto next = breaks->next();
        if (next == icu::BreakIterator::DONE) {
            end = unicode.length();
            break;
        }
        end = next;
    }
    unicode.tempSubString(0, end).toUTF8String(out);
    return out;
}

bool isPrivateKey(const std::string& key)
{
    std::string lower;
    // Lower-casing uses root-locale rules, so the result does not depend on the user's locale.
    icu::UnicodeString::fromUTF8(key).toLower(icu::Locale::getRoot()).toUTF8String(lower);
    return std::find(kPrivateKeys.begin(), kPrivateKeys.end(), lower) != kPrivateKeys.end();
}

// Where a path or file name written in free text ends.
bool endsPathText(char c)
{
    // Whitespace and these quote and punctuation marks end a path, while '/' and '.' do not, so a
    // whole path or file name runs up to the next such mark.
    return std::isspace(static_cast<unsigned char>(c)) != 0 || std::string_view("\"'`[]()<>,;:|").find(c) != std::string_view::npos;
}

constexpr std::string_view kRecordingSuffix = MicrophoneRecorder::recordingSuffix;

// Replaces each path inside one of `folders` (or the folder itself), and each bare recording
// file name, with `name`.
std::string redactPaths(std::string text, const std::vector<std::string>& folders, const std::string& name)
{
    for (const auto& folder : folders) {
        // After a replacement the search resumes past the inserted name, so that name is not
        // matched again.
        for (std::size_t at = text.find(folder); at != std::string::npos; at = text.find(folder, at)) {
            auto end = at + folder.size();
            if (end < text.size() && text[end] != '/' && !endsPathText(text[end])) {
                // Another folder that merely begins with the same letters.
                at = end;
                continue;
            }
            // Example with folder /tmp/hushnote-1000 and name hushnote-1000:
            // "/tmp/hushnote-1000/a.wav," becomes "hushnote-1000,". Text reading
            // "/tmp/hushnote-10000" is skipped because its next character is a digit.
            while (end < text.size() && !endsPathText(text[end])) {
                ++end;
            }
            text.replace(at, end - at, name);
            at += name.size();
        }
    }
    // This second pass finds recording file names outside those folders. From each occurrence of
    // the recording suffix, it extends back and forward to path terminators and replaces the whole
    // word.
    for (std::size_t at = text.find(kRecordingSuffix); at != std::string::npos; at = text.find(kRecordingSuffix, at)) {
        auto begin = at;
        while (begin > 0 && !endsPathText(text[begin - 1])) {
            --begin;
        }
        auto end = at + kRecordingSuffix.size();
        while (end < text.size() && !endsPathText(text[end])) {
            ++end;
        }
        text.replace(begin, end - begin, name);
        at = begin + name.size();
    }
    return text;
}

DiagnosticsLogEvent sanitize(
    DiagnosticsLogEvent event, const std::vector<std::string>& recordingFolders, const std::string& recordingName)
{
    // Redaction runs before truncation, so the limit cannot cut a path in half before it is
    // recognised.
    event.message = truncateGraphemes(redactPaths(event.message, recordingFolders, recordingName), kMaxMessageGraphemes);
    DiagnosticsMetadata kept;
    for (auto& [key, value] : event.metadata) {
        // A private key is dropped together with its value, not masked.
        if (!isPrivateKey(key)) {
            kept.emplace(key, truncateGraphemes(redactPaths(value, recordingFolders, recordingName), kMaxMetadataGraphemes));
        }
    }
    event.metadata = std::move(kept);
    return event;
}

std::string formatTimestamp(WallTime time, const char* format)
{
    const std::time_t seconds = std::chrono::system_clock::to_time_t(
        std::chrono::floor<std::chrono::seconds>(time));
    std::tm parts{};
    ::gmtime_r(&seconds, &parts);
    char buffer[32];
    std::strftime(buffer, sizeof buffer, format, &parts);
    return buffer;
}

std::optional<WallTime> parseTimestamp(const std::string& text)
{
    std::tm parts{};
    const char* end = ::strptime(text.c_str(), "%Y-%m-%dT%H:%M:%SZ", &parts);
    // Any text after the Z rejects the value, so only the exact form that encode writes is
    // accepted.
    if (end == nullptr || *end != '\0') {
        return std::nullopt;
    }
    // timegm reads the parts as UTC, the counterpart of gmtime_r in formatTimestamp. Because
    // encode writes whole seconds, a decoded time is floored to the second.
    return std::chrono::system_clock::from_time_t(::timegm(&parts));
}

std::optional<Level> levelFromString(const std::string& text)
{
    for (const auto level : {Level::info, Level::warning, Level::error}) {
        if (text == toString(level)) {
            return level;
        }
    }
    return std::nullopt;
}

std::string encode(const DiagnosticsLogEvent& event)
{
    nlohmann::ordered_json json;
    json["timestamp"] = formatTimestamp(event.timestamp, "%Y-%m-%dT%H:%M:%SZ");
    json["level"] = toString(event.level);
    json["category"] = event.category;
    json["message"] = event.message;
    json["metadata"] = nlohmann::ordered_json::object();
    for (const auto& [key, value] : event.metadata) {
        json["metadata"][key] = value;
    }
    // Indent -1 gives compact JSON, with newlines inside strings escaped, so each event stays on
    // one line. The replace handler turns invalid UTF-8 into U+FFFD instead of throwing.
    return json.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

std::optional<DiagnosticsLogEvent> decode(const std::string& line)
{
    const auto json = nlohmann::json::parse(line, nullptr, false);
    if (!json.is_object()) {
        return std::nullopt;
    }
    // A missing or wrongly typed field, an unknown level or a non-string metadata value rejects
    // the whole line, and the callers then skip it.
    for (const char* key : {"timestamp", "level", "category", "message"}) {
        if (!json.contains(key) || !json[key].is_string()) {
            return std::nullopt;
        }
    }
    if (!json.contains("metadata") || !json["metadata"].is_object()) {
        return std::nullopt;
    }
    DiagnosticsLogEvent event;
    const auto timestamp = parseTimestamp(json["timestamp"].get<std::string>());
    const auto level = levelFromString(json["level"].get<std::string>());
    if (!timestamp || !level) {
        return std::nullopt;
    }
    event.timestamp = *timestamp;
    event.level = *level;
    event.category = json["category"].get<std::string>();
    event.message = json["message"].get<std::string>();
    for (const auto& [key, value] : json["metadata"].items()) {
        if (!value.is_string()) {
            return std::nullopt;
        }
        event.metadata.emplace(key, value.get<std::string>());
    }
    return event;
}

std::vector<std::string> nonEmptyLines(const std::string& content)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    // The <= bound takes a last line that has no trailing newline. Empty lines are skipped,
    // including the empty piece after a final newline.
    while (start <= content.size()) {
        const auto end = content.find('\n', start);
        const auto line = content.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!line.empty()) {
            lines.push_back(line);
        }
        if (end == std::string::npos) {
            break;
        }
        start = end + 1;
    }
    return lines;
}

std::vector<fs::path> listRegularFiles(const fs::path& directory)
{
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(directory)) {
        const auto name = entry.path().filename().string();
        // Hidden files are skipped. Sorting by name puts rotated logs, whose names carry a
        // yyyyMMdd-HHmmss stamp, in time order.
        if (!name.starts_with('.') && entry.is_regular_file()) {
            files.push_back(entry.path());
        }
    }
    std::sort(files.begin(), files.end(),
        [](const fs::path& a, const fs::path& b) { return a.filename().string() < b.filename().string(); });
    return files;
}

} // namespace

const char* toString(DiagnosticsLogEvent::Level level)
{
    switch (level) {
    case Level::info: return "info";
    case Level::warning: return "warning";
    case Level::error: return "error";
    }
    return "info";
}

const Clock& DiagnosticsLogger::systemClock()
{
    static const SystemClock clock;
    return clock;
}

DiagnosticsLogger::DiagnosticsLogger(fs::path logsDirectory, const Clock& clock)
    : logsDirectory_(std::move(logsDirectory))
    , supportReportsDirectory_(logsDirectory_.parent_path() / "support-reports")
    , activeLogURL_(logsDirectory_ / kActiveLogName)
    , clock_(clock)
{
    // This is set before migration and pruning, because both re-sanitize stored events with these
    // recording spellings.
    setRecordingsDirectory(ApplicationPaths::recordingsDirectory());
    openSystemLog();
    std::error_code ignored;
    // Creation errors are ignored here; a missing folder shows up later as failed appends in
    // record.
    fs::create_directories(logsDirectory_, ignored);
    fs::create_directories(supportReportsDirectory_, ignored);
    // migrateLegacyLogs and cleanupLocked touch the log files and expect mutex_ held, as record
    // holds it.
    std::lock_guard lock(mutex_);
    migrateLegacyLogs();
    cleanupLocked(clock_.now(), true);
}

void DiagnosticsLogger::record(
    Level level, const std::string& category, const std::string& message, const DiagnosticsMetadata& metadata)
{
    // All the work runs inside the try, so record never lets an exception out; a failure leaves
    // only a syslog line.
    try {
        // The event is sanitized before syslog, so syslog gets the same redacted and truncated
        // message. Only info maps to LOG_INFO; warning and error both go out as LOG_ERR.
        auto event = sanitize(DiagnosticsLogEvent{clock_.now(), level, category, message, metadata}, recordingFolderSpellings_, recordingFolderName_);
        ::syslog(level == Level::info ? LOG_INFO : LOG_ERR, "[%s] %s", event.category.c_str(), event.message.c_str());
        std::lock_guard lock(mutex_);
        // The event's own time serves as now, so cleanup runs here at most once per 86400 s.
        cleanupLocked(event.timestamp, false);
        const int failure = append(encode(event));
        if (failure == 0) {
            diskFullReported_ = false;
        } else {
            ::syslog(LOG_ERR, "Failed to persist diagnostics log");
            // Only ENOSPC and EDQUOT call the handler, and only once: any successful append clears
            // the flag, so the next full disk is reported again.
            if ((failure == ENOSPC || failure == EDQUOT) && !diskFullReported_) {
                diskFullReported_ = true;
                if (diskFullHandler_) {
                    diskFullHandler_();
                }
            }
        }
    } catch (...) {
        ::syslog(LOG_ERR, "Failed to persist diagnostics log");
    }
}

void DiagnosticsLogger::error(const std::string& category, const std::exception_ptr& error,
    const std::string& message, const DiagnosticsMetadata& metadata)
{
    // Keys from the error's metadata override the caller's keys of the same name. A throw while
    // reading them is ignored, and the event is still recorded.
    DiagnosticsMetadata merged = metadata;
    try {
        for (auto& [key, value] : DiagnosticsError::metadata(error)) {
            merged[key] = std::move(value);
        }
    } catch (...) {
    }
    record(Level::error, category, message, merged);
}

void DiagnosticsLogger::setRecordingsDirectory(const fs::path& directory)
{
    std::vector<std::string> spellings;
    const auto addSpelling = [&](fs::path path) {
        auto text = path.lexically_normal().string();
        // Trailing slashes are stripped so that a match can be tested for a following '/'. Empty
        // and root spellings are refused, since "/" would match every absolute path.
        while (text.size() > 1 && text.back() == '/') {
            text.pop_back();
        }
        if (!text.empty() && text != "/" && std::find(spellings.begin(), spellings.end(), text) == spellings.end()) {
            spellings.push_back(text);
        }
    };
    // Both the absolute spelling and the symlink-resolved one are kept, so a path logged in either
    // form is redacted.
    addSpelling(fs::absolute(directory));
    std::error_code error;
    if (const auto resolved = fs::weakly_canonical(directory, error); !error) {
        addSpelling(resolved);
    }
    // Longest first, so that a spelling inside another is not replaced half-way.
    std::sort(spellings.begin(), spellings.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
    recordingFolderSpellings_ = std::move(spellings);
    // The replacement is the folder's last component. A trailing slash leaves filename empty, so
    // the parent's name is used; with nothing left, the fallback is "recordings".
    auto name = directory.lexically_normal().filename().string();
    if (name.empty()) {
        name = directory.lexically_normal().parent_path().filename().string();
    }
    recordingFolderName_ = name.empty() ? "recordings" : name;
}

std::string DiagnosticsLogger::redactRecordings(std::string text) const
{
    return redactPaths(std::move(text), recordingFolderSpellings_, recordingFolderName_);
}

void DiagnosticsLogger::setDiskFullHandler(std::function<void()> handler)
{
    std::lock_guard lock(mutex_);
    diskFullHandler_ = std::move(handler);
}

std::vector<fs::path> DiagnosticsLogger::diagnosticsLogFiles() const
{
    std::vector<fs::path> logs;
    for (const auto& file : listRegularFiles(logsDirectory_)) {
        const auto name = file.filename().string();
        // Only .txt files named as the active log or starting with the rotated prefix count; other
        // files in the folder are ignored.
        if (file.extension() == ".txt" && (name == kActiveLogName || name.starts_with(kRotatedPrefix))) {
            logs.push_back(file);
        }
    }
    return logs;
}

void DiagnosticsLogger::cleanupExpiredFilesIfNeeded(WallTime now, bool force)
{
    std::lock_guard lock(mutex_);
    cleanupLocked(now, force);
}

void DiagnosticsLogger::cleanupLocked(WallTime now, bool force)
{
    // A logger that has never cleaned always cleans. Otherwise, less than a day since
    // lastCleanupAt_ skips the whole pass.
    if (!force && lastCleanupAt_ && now < *lastCleanupAt_ + kCleanupInterval) {
        return;
    }
    // Stored events are pruned line by line first. Then rotated logs older than 30 days' worth of
    // seconds and support bundles older than 7 days' worth are removed. Each removal's failure is
    // caught on its own, so the other one still runs.
    pruneExpiredEvents(now);
    try {
        FileRetentionPolicy::removeExpiredFiles(logsDirectory_, kEventRetentionSeconds, now, {kRotatedPrefix});
    } catch (const std::exception&) {
    }
    try {
        FileRetentionPolicy::removeExpiredFiles(
            supportReportsDirectory_, kSupportRetentionSeconds, now, {kSupportPrefix});
    } catch (const std::exception&) {
    }
    // lastCleanupAt_ advances even when a removal threw, so a failing folder is retried a day
    // later.
    lastCleanupAt_ = now;
}

void DiagnosticsLogger::pruneExpiredEvents(WallTime now)
{
    const auto cutoff = now - std::chrono::seconds(static_cast<long long>(kEventRetentionSeconds));
    std::vector<fs::path> files;
    try {
        files = diagnosticsLogFiles();
    } catch (const std::exception&) {
        return;
    }
    for (const auto& file : files) {
        const auto content = readWholeFile(file);
        if (!content) {
            continue;
        }
        std::string kept;
        for (const auto& line : nonEmptyLines(*content)) {
            auto event = decode(line);
            if (!event) {
                continue;
            }
            auto clean = sanitize(std::move(*event), recordingFolderSpellings_, recordingFolderName_);
            // Stored lines are re-sanitized, so a changed recordings folder also applies to old
            // events. Lines that do not decode are dropped.
            if (clean.timestamp >= cutoff) {
                kept += encode(clean);
            }
        }
        // A file whose kept text matches its content byte for byte is not rewritten.
        if (kept == *content) {
            continue;
        }
        std::error_code ignored;
        // The active log is kept even when it ends up empty, so appends carry on into it; an
        // emptied rotated file is deleted.
        if (!kept.empty() || file == activeLogURL_) {
            writeFileAtomically(file, kept);
        } else {
            fs::remove(file, ignored);
        }
    }
}

void DiagnosticsLogger::migrateLegacyLogs()
{
    // Each .jsonl file's events from the last 30 days are appended to the active log in order. The
    // file is then removed whether or not it could be read.
    const auto cutoff = clock_.now() - std::chrono::seconds(static_cast<long long>(kEventRetentionSeconds));
    std::vector<fs::path> files;
    try {
        files = listRegularFiles(logsDirectory_);
    } catch (const std::exception&) {
        return;
    }
    for (const auto& file : files) {
        if (file.extension() != ".jsonl") {
            continue;
        }
        std::error_code ignored;
        if (const auto content = readWholeFile(file)) {
            for (const auto& line : nonEmptyLines(*content)) {
                if (auto event = decode(line)) {
                    auto clean = sanitize(std::move(*event), recordingFolderSpellings_, recordingFolderName_);
                    if (clean.timestamp >= cutoff) {
                        append(encode(clean));
                    }
                }
            }
        }
        fs::remove(file, ignored);
    }
}

int DiagnosticsLogger::append(const std::string& bytes)
{
    // errorOr prefers errno when the failing call set it, else the fallback. This is why errno is
    // cleared before each call whose failure is read this way.
    const auto errorOr = [](int fallback) { return errno != 0 ? errno : fallback; };
    std::error_code error;
    const bool exists = fs::exists(activeLogURL_, error);
    if (exists) {
        const auto size = fs::file_size(activeLogURL_, error);
        if (error) {
            return error.value();
        }
        // Rotation needs an active log that already holds content, so a single event larger than
        // kMaxLogBytes still goes into an empty log.
        if (size >= 1 && size + bytes.size() > kMaxLogBytes) {
            // Eight uuid characters keep two rotations within the same second from colliding.
            const auto rotated = logsDirectory_
                / (std::string(kRotatedPrefix) + formatTimestamp(clock_.now(), "%Y%m%d-%H%M%S") + "-"
                    + makeUuidString().substr(0, 8) + ".txt");
            fs::rename(activeLogURL_, rotated, error);
            if (error) {
                return error.value();
            }
            errno = 0;
            // The fresh active log is written whole, holding just this event.
            return writeFileAtomically(activeLogURL_, bytes) ? 0 : errorOr(EIO);
        }
        // O_APPEND puts each write at the current end of the file.
        const int fd = ::open(activeLogURL_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        if (fd < 0) {
            return errorOr(EIO);
        }
        // The size before writing is the point the truncate below restores.
        struct stat before {};
        if (::fstat(fd, &before) != 0) {
            const int failure = errorOr(EIO);
            ::close(fd);
            return failure;
        }
        errno = 0;
        if (!writeAll(fd, bytes)) {
            // A short write (a full disk) would leave half a line for the next event to be
            // glued onto: take the part back, so the event is lost whole.
            const int failure = errorOr(EIO);
            // ftruncate is retried while a signal interrupts it.
            while (::ftruncate(fd, before.st_size) != 0 && errno == EINTR) {
            }
            ::close(fd);
            return failure;
        }
        // A failing close is reported too, as a failed write.
        return ::close(fd) == 0 ? 0 : errorOr(EIO);
    }
    errno = 0;
    // With no active log yet, it is created by writing this event atomically.
    return writeFileAtomically(activeLogURL_, bytes) ? 0 : errorOr(EIO);
}

} // namespace hushnote
