/*
 * Gathers this machine's facts for a support report and writes the report as JSON, with its
 * timestamp in UTC to the whole second.
 */
#include "HushnoteApp/SupportReport.h"

#include "HushnoteApp/ApplicationPaths.h"
#include "HushnoteApp/DiagnosticsStore.h"

#include <nlohmann/json.hpp>

#include <sys/utsname.h>
#include <unistd.h>

#include <ctime>

namespace hushnote {

SupportReport::Device SupportReport::Device::current(const std::string& appVersion)
{
    const auto facts = SystemFacts::current(ApplicationPaths::resourceDirectory());
    Device device;
    device.appVersion = appVersion;
    device.operatingSystem = facts.macOSVersion;
    struct utsname names {};
    // If uname fails, the field reads "unknown" rather than staying empty.
    device.architecture = ::uname(&names) == 0 ? names.machine : "unknown";
    device.physicalMemoryBytes = facts.memory;
    const long processors = ::sysconf(_SC_NPROCESSORS_ONLN);
    // sysconf returns -1 on failure, and any count that is not positive is reported as one
    // processor.
    device.processorCount = processors > 0 ? static_cast<int>(processors) : 1;
    return device;
}

std::string SupportReport::encoded() const
{
    // Flooring to whole seconds first keeps, for example, 12:00:05.9 at 12:00:05.
    const std::time_t seconds = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(generatedAt));
    std::tm parts{};
    ::gmtime_r(&seconds, &parts);
    char date[32];
    std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%SZ", &parts);
    // nlohmann::json keeps object keys sorted.
    nlohmann::json json{
        {"generatedAt", date},
        {"privacyNote", privacyNote},
        {"logRetentionDays", logRetentionDays},
        {"supportReportRetentionDays", supportReportRetentionDays},
        {"includedLogFiles", includedLogFiles},
        {"includedCrashReports", includedCrashReports},
        {"device",
            {
                {"appVersion", device.appVersion},
                {"operatingSystem", device.operatingSystem},
                {"architecture", device.architecture},
                {"physicalMemoryBytes", device.physicalMemoryBytes},
                {"processorCount", device.processorCount},
            }},
    };
    // Added after construction so the key is absent, not null, when there is no note.
    if (crashReportsNote) {
        json["crashReportsNote"] = *crashReportsNote;
    }
    // Indents by two spaces and keeps non-ASCII text as is; invalid UTF-8 in any string is
    // replaced with U+FFFD instead of making dump throw.
    return json.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

} // namespace hushnote
