// The logger's support bundle: logs, device report, README and crash reports in one zip.

#include "Foundation/FileIO.h"
#include "Foundation/Uuid.h"
#include "HushnoteApp/ApplicationPaths.h"
#include "HushnoteApp/CrashReports.h"
#include "HushnoteApp/DiagnosticsLogger.h"
#include "HushnoteApp/SupportReport.h"
#include "HushnoteCore/DirectoryArchiver.h"

#include <ctime>
#include <stdexcept>

namespace hushnote {

namespace fs = std::filesystem;

namespace {

void writeOrThrow(const fs::path& path, const std::string& bytes)
{
    if (!writeFileAtomically(path, bytes)) {
        throw std::runtime_error("Cannot write " + path.filename().string());
    }
}

// Removes the staging directory on every way out.
struct StagingDirectory {
    fs::path path;
    ~StagingDirectory()
    {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
};

} // namespace

void DiagnosticsLogger::setCrashReportSource(std::shared_ptr<CrashReportSource> source)
{
    std::lock_guard lock(mutex_);
    crashReports_ = std::move(source);
}

fs::path DiagnosticsLogger::createSupportBundle(const std::string& appVersion)
{
    std::shared_ptr<CrashReportSource> crashReports;
    fs::path temporary;
    {
        std::lock_guard lock(mutex_);
        if (!crashReports_) {
            crashReports_ = std::make_shared<CoredumpCrashReports>();
        }
        crashReports = crashReports_;
        temporary = temporaryDirectory_.empty() ? ApplicationPaths::temporaryDirectory() : temporaryDirectory_;
    }
    const auto now = clock_.now();
    fs::create_directories(temporary);
    // Created private: the logs are the user's own business.
    StagingDirectory staging{temporary / ("Hushnote-support-" + makeUuidString())};
    createPrivateDirectory(staging.path);

    SupportReport report;
    report.generatedAt = now;
    // Outside the lock: gathering may take seconds, and events must not wait for it.
    const auto crashes = CrashReports::collect(*crashReports, now, staging.path / "crash-reports");
    report.includedCrashReports = crashes.copied;
    report.crashReportsNote = crashes.note;

    fs::path archive;
    {
        // Only the logs' copy needs the lock, so that no event is appended half-way through.
        std::lock_guard lock(mutex_);
        cleanupLocked(now, true);
        archive = supportReportsDirectory_
            / ("Hushnote-support-" + utcFileStamp(now) + "-" + makeUuidString().substr(0, 8) + ".zip");
        for (const auto& file : diagnosticsLogFiles()) {
            fs::copy_file(file, staging.path / file.filename());
            report.includedLogFiles.push_back(file.filename().string());
        }
    }
    report.device = SupportReport::Device::current(appVersion);
    writeOrThrow(staging.path / "report.txt", report.encoded());
    writeOrThrow(staging.path / "README.txt", SupportReport::kReadme);

    if (fs::exists(fs::symlink_status(archive))) {
        fs::remove(archive);
    }
    // Private like the logs inside it.
    DirectoryArchiver::writeZip(staging.path, archive, {}, DirectoryArchiver::kPrivateArchiveMode);
    return archive;
}

} // namespace hushnote
