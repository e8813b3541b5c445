#pragma once

#include "Foundation/Clock.h"

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace hushnote {

class CrashReportSource;

using DiagnosticsMetadata = std::map<std::string, std::string>;

// One line of the diagnostics log.
struct DiagnosticsLogEvent {
    enum class Level { info, warning, error };

    WallTime timestamp;
    Level level = Level::info;
    std::string category;
    std::string message;
    DiagnosticsMetadata metadata;

    bool operator==(const DiagnosticsLogEvent&) const = default;
};

const char* toString(DiagnosticsLogEvent::Level level);

// The local, privacy-safe JSON-lines event log with rotation, retention and a mirror to the
// system log (identity "hushnote"). Thread-safe: record() and error() may be called from any
// thread and never throw; one mutex guards all file work. Recordings never reach it by path or
// name: in messages and metadata values each path inside the recordings folder becomes that
// folder's name, and so does a bare recording file name.
class DiagnosticsLogger {
public:
    // Creates the logs and support-reports directories, migrates legacy "*.jsonl" files and
    // runs a forced clean-up. `clock` must outlive the logger.
    explicit DiagnosticsLogger(std::filesystem::path logsDirectory, const Clock& clock = systemClock());

    // Where recordings are kept (ApplicationPaths::recordingsDirectory() unless set). Set it
    // before events are recorded from other threads.
    void setRecordingsDirectory(const std::filesystem::path& directory);
    // `text` with every recording path or name in it replaced by the recordings folder's name:
    // what status texts built from errors go through as well.
    std::string redactRecordings(std::string text) const;

    void record(DiagnosticsLogEvent::Level level, const std::string& category,
        const std::string& message, const DiagnosticsMetadata& metadata = {});

    // Records at level error; the error details (DiagnosticsError::metadata) replace keys of
    // the same name in `metadata`.
    void error(const std::string& category, const std::exception_ptr& error,
        const std::string& message, const DiagnosticsMetadata& metadata = {});

    const std::filesystem::path& logsDirectory() const { return logsDirectory_; }
    const std::filesystem::path& supportReportsDirectory() const { return supportReportsDirectory_; }
    const std::filesystem::path& activeLogURL() const { return activeLogURL_; }

    // Active and rotated log files, sorted by file name. Throws std::filesystem::filesystem_error
    // when the directory cannot be listed.
    std::vector<std::filesystem::path> diagnosticsLogFiles() const;

    void cleanupExpiredFilesIfNeeded(WallTime now, bool force);

    // Called when an event is lost because the disk (or the user's quota) is full: once, until
    // an event is saved again. Runs on the recording thread with the lock held: it must not
    // record or block.
    void setDiskFullHandler(std::function<void()> handler);

    // The lock the support bundle holds while it copies the logs.
    std::mutex& lock() { return mutex_; }

    // Builds a privacy-safe support zip (the logs, report.txt, README.txt and up to ten recent
    // crash reports) in the support-reports directory and returns its location. Holds the lock
    // while it copies the logs, so no event is appended half-way through, but not while it
    // gathers crash reports (bounded by the source's budget). Throws
    // std::filesystem::filesystem_error or std::runtime_error; no staging directory is left
    // behind either way. Blocking: call it off the main loop.
    std::filesystem::path createSupportBundle(const std::string& appVersion);
    // Where the bundle's crash reports come from (systemd-coredump unless set).
    void setCrashReportSource(std::shared_ptr<CrashReportSource> source);
    // Parent of the bundle's staging directory ($TMPDIR or /tmp unless set).
    void setTemporaryDirectory(std::filesystem::path directory) { temporaryDirectory_ = std::move(directory); }

    static constexpr std::uintmax_t kMaxLogBytes = 20'971'520;

    static const Clock& systemClock();

private:
    // All of these run with mutex_ held.
    void cleanupLocked(WallTime now, bool force);
    void pruneExpiredEvents(WallTime now);
    void migrateLegacyLogs();
    // 0 when the bytes were appended, else the errno of the failure; a failed append leaves
    // the active log as it was.
    int append(const std::string& bytes);

    std::filesystem::path logsDirectory_;
    std::filesystem::path supportReportsDirectory_;
    std::filesystem::path activeLogURL_;
    const Clock& clock_;
    std::optional<WallTime> lastCleanupAt_;
    std::shared_ptr<CrashReportSource> crashReports_;
    std::filesystem::path temporaryDirectory_;
    // The recordings folder as the text may spell it (as given, and resolved), and its name.
    std::vector<std::string> recordingFolderSpellings_;
    std::string recordingFolderName_;
    std::function<void()> diskFullHandler_;
    bool diskFullReported_ = false;
    std::mutex mutex_;
};

} // namespace hushnote
