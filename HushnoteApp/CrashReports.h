#pragma once

#include "Foundation/Clock.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace hushnote {

// "yyyyMMdd-HHmmss" in UTC, the time stamp of crash report and support bundle file names.
std::string utcFileStamp(WallTime time);

// One crash report a source offers.
struct CrashReportEntry {
    std::string fileName;
    std::optional<WallTime> modified;
    bool isRegularFile = true;
    // The source's own handle for the report.
    std::string identifier;
};

using Deadline = std::chrono::steady_clock::time_point;

// Where crash reports of the application come from. Both members give up at `deadline`.
class CrashReportSource {
public:
    virtual ~CrashReportSource() = default;
    // The time all gathering of one bundle may take, from its start.
    virtual std::chrono::milliseconds budget() const = 0;
    // Throws std::runtime_error, with a text for the report, when the reports cannot be
    // listed at all (also when the deadline passes).
    virtual std::vector<CrashReportEntry> list(Deadline deadline) = 0;
    // Writes the report's text to `destination`; false when it could not.
    virtual bool copy(const CrashReportEntry& entry, const std::filesystem::path& destination, Deadline deadline) = 0;
};

// Recent crashes recorded by systemd-coredump, as the text of `coredumpctl info` (the
// signal, the executable and the backtrace). Core files themselves are never taken: they hold
// the process's memory, and with it transcripts. Blocking, at most until the deadline: a
// coredumpctl still running then is killed.
class CoredumpCrashReports final : public CrashReportSource {
public:
    explicit CoredumpCrashReports(
        std::string program = "coredumpctl", std::chrono::milliseconds budget = std::chrono::seconds(5))
        : program_(std::move(program))
        , budget_(budget)
    {
    }

    std::chrono::milliseconds budget() const override { return budget_; }
    // One entry per recorded crash whose executable name contains "hushnote" (any case),
    // named "<executable>-<pid>-<yyyyMMdd-HHmmss>.txt" (UTC). Throws std::runtime_error when
    // coredumpctl cannot be run, does not answer in time or its listing cannot be read; no
    // recorded crash at all is an empty list.
    std::vector<CrashReportEntry> list(Deadline deadline) override;
    bool copy(const CrashReportEntry& entry, const std::filesystem::path& destination, Deadline deadline) override;

private:
    std::string program_;
    std::chrono::milliseconds budget_;
};

// What gathering crash reports for a bundle gave.
struct CrashReportCollection {
    // The names of the reports copied, newest first.
    std::vector<std::string> copied;
    // Why reports are missing that may exist (coredumpctl missing, slow or unreadable).
    std::optional<std::string> note;
};

struct CrashReports {
    static constexpr std::size_t kMaximumReports = 10;
    static constexpr std::chrono::seconds kMaximumAge{2'592'000};

    // The entries whose lower-cased name contains "hushnote", that are regular files and were
    // modified within the last 30 days, newest first.
    static std::vector<CrashReportEntry> matching(std::vector<CrashReportEntry> entries, WallTime now);

    // Copies up to ten of the matching reports into `directory` (created only when there is
    // one, and removed again when no copy succeeded), within the source's budget. A listing
    // failure gives none, with a note; a failed copy is skipped, and copies the deadline cut
    // off are noted. Throws std::filesystem::filesystem_error when `directory` cannot be
    // created.
    static CrashReportCollection collect(CrashReportSource& source, WallTime now, const std::filesystem::path& directory);
};

} // namespace hushnote
