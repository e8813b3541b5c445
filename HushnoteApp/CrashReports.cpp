/*
 * Gathers recent Hushnote crash reports from systemd-coredump for a support bundle.
 * CoredumpCrashReports::list runs coredumpctl once and turns its JSON listing into
 * CrashReportEntry values. CoredumpCrashReports::copy then runs coredumpctl info once per report
 * and writes its text to a file. CrashReports::matching filters those entries and orders them
 * newest first. CrashReports::collect drives the whole pass: one steady-clock deadline, taken from
 * the source's budget, bounds the listing and every copy, and the copied names and any note come
 * back in a CrashReportCollection.
 */
#include "HushnoteApp/CrashReports.h"

#include "Foundation/FileIO.h"
#include "HushnoteApp/Platform/ProgramRunner.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <stdexcept>

namespace hushnote {

namespace fs = std::filesystem;

namespace {

std::string lowercased(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// "5" for five seconds, "0.3" for 300 ms.
std::string secondsText(std::chrono::milliseconds budget)
{
    // %g drops trailing zeros: 5000 ms prints as 5, 1500 ms as 1.5 and 300 ms as 0.3.
    char text[32];
    std::snprintf(text, sizeof text, "%g", static_cast<double>(budget.count()) / 1000.0);
    return text;
}

} // namespace


std::vector<CrashReportEntry> CoredumpCrashReports::list(Deadline deadline)
{
    // --no-pager keeps coredumpctl from handing its output to a pager, and --json=short asks for
    // the machine-readable listing parsed below.
    const auto result = runProgram({program_, "--no-pager", "--json=short", "list"}, 4u << 20, deadline);
    if (!result) {
        throw std::runtime_error("coredumpctl could not be run");
    }
    if (result->timedOut) {
        throw std::runtime_error("coredumpctl did not answer within " + secondsText(budget_) + " seconds");
    }
    // coredumpctl exits with 1 and prints nothing when no crash was recorded.
    if (result->exitCode != 0 && result->output.find_first_not_of(" \t\r\n") == std::string::npos) {
        return {};
    }
    // The non-throwing parse turns unreadable output into a discarded value. The is_array check
    // then rejects it with the runtime_error that collect turns into a note.
    const auto json = nlohmann::json::parse(result->output, nullptr, false);
    if (!json.is_array()) {
        throw std::runtime_error("coredumpctl's listing could not be read");
    }
    std::vector<CrashReportEntry> entries;
    for (const auto& crash : json) {
        // Entries without an integer pid are skipped, because the pid becomes the identifier that
        // copy passes to coredumpctl info.
        if (!crash.is_object() || !crash.contains("pid") || !crash["pid"].is_number_integer()) {
            continue;
        }
        std::string executable;
        if (crash.contains("exe") && crash["exe"].is_string()) {
            executable = fs::path(crash["exe"].get<std::string>()).filename().string();
        }
        // Only the file name of exe is compared, ignoring case, so /usr/bin/Hushnote matches but
        // another program under a hushnote folder does not.
        if (executable.empty() || lowercased(executable).find("hushnote") == std::string::npos) {
            continue;
        }
        CrashReportEntry entry;
        entry.identifier = std::to_string(crash["pid"].get<long long>());
        // Without a time, modified stays empty and matching later drops the entry.
        if (crash.contains("time") && crash["time"].is_number()) {
            // Microseconds since the epoch.
            entry.modified = WallTime(std::chrono::duration_cast<WallTime::duration>(
                std::chrono::microseconds(crash["time"].get<long long>())));
        }
        // For exe /usr/bin/hushnote and pid 4242 this gives hushnote-4242-<UTC stamp>.txt. The
        // name keeps the executable, so it passes matching's "hushnote" check.
        entry.fileName = executable + "-" + entry.identifier + "-" + (entry.modified ? utcFileStamp(*entry.modified) : "unknown")
            + ".txt";
        entries.push_back(std::move(entry));
    }
    return entries;
}

bool CoredumpCrashReports::copy(const CrashReportEntry& entry, const fs::path& destination, Deadline deadline)
{
    const auto result = runProgram({program_, "--no-pager", "info", entry.identifier}, 4u << 20, deadline);
    // A failed start, a timeout, a non-zero exit or empty output all count as no copy, and collect
    // moves on to the next report.
    if (!result || result->timedOut || result->exitCode != 0 || result->output.empty()) {
        return false;
    }
    return writeFileAtomically(destination, result->output);
}

std::vector<CrashReportEntry> CrashReports::matching(std::vector<CrashReportEntry> entries, WallTime now)
{
    // Only reports strictly newer than now minus 30 days are kept; one exactly at the cutoff is
    // dropped.
    const auto cutoff = now - kMaximumAge;
    std::erase_if(entries, [&](const CrashReportEntry& entry) {
        return lowercased(entry.fileName).find("hushnote") == std::string::npos || !entry.isRegularFile
            || !entry.modified || *entry.modified <= cutoff;
    });
    // Every remaining entry has a modified value, since entries without one were erased above.
    // stable_sort keeps the source's order among equal times.
    std::stable_sort(entries.begin(), entries.end(),
        [](const CrashReportEntry& a, const CrashReportEntry& b) { return *a.modified > *b.modified; });
    return entries;
}

CrashReportCollection CrashReports::collect(CrashReportSource& source, WallTime now, const fs::path& directory)
{
    // The deadline is fixed once, before listing, so time spent in list shortens what is left for
    // the copies.
    const auto deadline = std::chrono::steady_clock::now() + source.budget();
    CrashReportCollection collection;
    std::vector<CrashReportEntry> entries;
    try {
        entries = matching(source.list(deadline), now);
    } catch (const std::exception& error) {
        collection.note = std::string("Crash reports were not gathered: ") + error.what();
        return collection;
    }
    if (entries.empty()) {
        return collection;
    }
    fs::create_directories(directory);
    // With 14 matches, only the ten newest are tried.
    const auto wanted = std::min(entries.size(), kMaximumReports);
    std::size_t tried = 0;
    // The clock is checked before each copy, and a copy already running is handed the same
    // deadline to stop at.
    for (; tried < wanted && std::chrono::steady_clock::now() < deadline; ++tried) {
        if (source.copy(entries[tried], directory / entries[tried].fileName, deadline)) {
            collection.copied.push_back(entries[tried].fileName);
        }
    }
    // The note appears only when the deadline has passed with fewer copies than wanted. Copies
    // that fail before the deadline leave no note.
    if (std::chrono::steady_clock::now() >= deadline && collection.copied.size() < wanted) {
        collection.note = "Some crash reports were left out: gathering them took longer than "
            + secondsText(source.budget()) + " seconds";
    }
    if (collection.copied.empty()) {
        // An empty folder would only suggest reports that are not there.
        std::error_code ignored;
        fs::remove(directory, ignored);
    }
    return collection;
}

std::string utcFileStamp(WallTime time)
{
    // Flooring to whole seconds before to_time_t keeps the stamp from showing the next second.
    const std::time_t seconds = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(time));
    std::tm parts{};
    ::gmtime_r(&seconds, &parts);
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y%m%d-%H%M%S", &parts);
    return buffer;
}

} // namespace hushnote
