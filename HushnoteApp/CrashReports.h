#pragma once

#include "Foundation/Clock.h"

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

// Where crash reports of the application come from.
class CrashReportSource {
public:
    virtual ~CrashReportSource() = default;
    // Throws when the reports cannot be listed at all.
    virtual std::vector<CrashReportEntry> list() = 0;
    // Writes the report's text to `destination`; false when it could not.
    virtual bool copy(const CrashReportEntry& entry, const std::filesystem::path& destination) = 0;
};

// Recent crashes recorded by systemd-coredump, as the text of `coredumpctl info` (the
// signal, the executable and the backtrace). Core files themselves are never taken: they hold
// the process's memory, and with it transcripts. Blocking.
class CoredumpCrashReports final : public CrashReportSource {
public:
    explicit CoredumpCrashReports(std::string program = "coredumpctl") : program_(std::move(program)) {}

    // One entry per recorded crash whose executable name contains "hushnote" (any case),
    // named "<executable>-<pid>-<yyyyMMdd-HHmmss>.txt" (UTC). Throws std::runtime_error when
    // coredumpctl cannot be run or its listing cannot be read; no recorded crash at all is an
    // empty list.
    std::vector<CrashReportEntry> list() override;
    bool copy(const CrashReportEntry& entry, const std::filesystem::path& destination) override;

private:
    std::string program_;
};

struct CrashReports {
    static constexpr std::size_t kMaximumReports = 10;
    static constexpr std::chrono::seconds kMaximumAge{2'592'000};

    // The entries whose lower-cased name contains "hushnote", that are regular files and were
    // modified within the last 30 days, newest first.
    static std::vector<CrashReportEntry> matching(std::vector<CrashReportEntry> entries, WallTime now);

    // Copies up to ten of the matching reports into `directory` (created only when there is
    // one, and removed again when no copy succeeded); returns the names of those copied. A
    // listing failure gives none; a failed copy is skipped. Throws std::filesystem::filesystem_error when `directory` cannot be created.
    static std::vector<std::string> collect(CrashReportSource& source, WallTime now, const std::filesystem::path& directory);
};

} // namespace hushnote
