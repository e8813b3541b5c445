#pragma once

#include "Foundation/Clock.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace hushnote {

// What a support bundle's report.txt says about the bundle and the machine.
struct SupportReport {
    struct Device {
        std::string appVersion;
        // The distribution's pretty name and the kernel release.
        std::string operatingSystem;
        // The machine's real architecture (uname), "x86_64", "aarch64", ...
        std::string architecture;
        std::uint64_t physicalMemoryBytes = 0;
        int processorCount = 0;

        // The facts of this machine, with the caller's version string.
        static Device current(const std::string& appVersion);

        bool operator==(const Device&) const = default;
    };

    WallTime generatedAt;
    std::string privacyNote = kPrivacyNote;
    int logRetentionDays = 30;
    int supportReportRetentionDays = 7;
    std::vector<std::string> includedLogFiles;
    std::vector<std::string> includedCrashReports;
    // Why crash reports may be missing (coredumpctl absent, slow or unreadable); written as
    // "crashReportsNote" only when there is one.
    std::optional<std::string> crashReportsNote;
    Device device;

    // Pretty-printed JSON with sorted keys and an ISO 8601 date.
    std::string encoded() const;

    static constexpr const char* kPrivacyNote =
        "This opt-in bundle contains Hushnote event diagnostics, device details, and recent matching "
        "Linux crash reports. It excludes transcript text, model output, clipboard content, and recorded audio.";
    static constexpr const char* kReadme =
        "Hushnote privacy-safe support diagnostics\n\nHushnote-diagnostics*.txt files contain one JSON event per "
        "line.\nreport.txt describes this bundle and the device that generated it.\ncrash-reports contains up to "
        "ten recent matching Linux crash reports.\n\nThis bundle excludes transcript text, model output, clipboard "
        "content,\nprompts, recorded audio, and audio file paths.";
};

} // namespace hushnote
