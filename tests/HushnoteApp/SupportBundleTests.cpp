/*
 * Tests the support-bundle path end to end. A DiagnosticsLogger writes its logs under a temporary
 * directory, reads time from a FakeClock, and gathers crash reports through a CrashReportSource.
 * That source is either CoredumpCrashReports driving a shell-script coredumpctl or
 * SlowCrashReports, which blocks until released. createSupportBundle zips logs, report.txt, README
 * and crash reports into support-reports. SupportActionsTest wires the same logger into an
 * AppCoordinator with fakes and an xdg-email script, runs contactSupport on an asio io_context,
 * and checks the mailer arguments, workspace, diagnostics store and event log. The last tests
 * cover XdgEmailComposer's patience, SupportEmailError and Workspace::fileURL.
 */
#include "HushnoteApp/AppCoordinator.h"
#include "HushnoteApp/CrashReports.h"
#include "HushnoteApp/Platform/XdgWorkspace.h"
#include "HushnoteApp/SupportEmailError.h"
#include "HushnoteApp/SupportReport.h"
#include "tests/Fakes/FakeClock.h"
#include "tests/Fakes/FakePlatform.h"
#include "tests/Support/ScopedEnvironment.h"
#include "tests/Support/TemporaryDirectory.h"
#include "tests/Support/ZipReader.h"

#include <asio/io_context.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>

#include <atomic>
#include <condition_variable>
#include <ctime>
#include <future>
#include <mutex>
#include <regex>
#include <set>

namespace hushnote {
namespace {

using namespace std::chrono_literals;
using Level = DiagnosticsLogEvent::Level;
namespace fs = std::filesystem;

// Gives the UTC stamp used in bundle and crash file names: eight date digits, a dash, six time
// digits, 15 characters in all.
std::string compactStamp(WallTime time)
{
    const auto seconds = std::chrono::system_clock::to_time_t(time);
    // gmtime_r, not localtime, so the expected names do not depend on the machine's time zone.
    std::tm parts{};
    ::gmtime_r(&seconds, &parts);
    // 32 bytes hold the 15-character stamp and its terminating NUL with room to spare.
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y%m%d-%H%M%S", &parts);
    return buffer;
}

// The 0755 mode lets the shell scripts below be started as programs; the chmod result is not
// checked.
void writeExecutable(const fs::path& path, const std::string& script)
{
    testing::writeFile(path, script);
    ::chmod(path.c_str(), 0755);
}

// A stand-in for coredumpctl: "list" prints the listing it was given, "info PID" prints
// that crash's report or fails when it has none.
struct FakeCoredumpctl {
    // The script reads its arguments by position. The first must be --no-pager. A call with list
    // in third place prints list.json. An info call has info second and the PID third, and exits 1
    // when no info-PID.txt exists, which is how a crash without a report is faked.
    explicit FakeCoredumpctl(const fs::path& directory) : directory(directory)
    {
        fs::create_directories(directory);
        program = directory / "coredumpctl";
        writeExecutable(program, "#!/bin/sh\n"
                                 "[ \"$1\" = --no-pager ] || exit 2\n"
                                 "if [ \"$3\" = list ]; then cat '" + (directory / "list.json").string() + "'; exit 0; fi\n"
                                 "[ \"$2\" = info ] || exit 2\n"
                                 "cat '" + directory.string() + "'/info-\"$3\".txt 2>/dev/null || exit 1\n");
        // An empty JSON array, so a listing taken before any add() parses as no crashes rather
        // than failing.
        testing::writeFile(directory / "list.json", "[]");
    }

    // Appends to the in-memory listing and rewrites the whole list.json, so the file always holds
    // every crash added so far in call order. The time is written as microseconds since the epoch.
    // With hasReport false no info file exists and the script's info call exits 1.
    void add(int pid, const std::string& executable, WallTime time, bool hasReport = true)
    {
        listing.push_back({{"pid", pid}, {"exe", executable},
            {"time", std::chrono::duration_cast<std::chrono::microseconds>(time.time_since_epoch()).count()},
            {"corefile", "present"}});
        testing::writeFile(directory / "list.json", listing.dump());
        if (hasReport) {
            // The report text carries "Signal: 11", which the first test looks for in the copied
            // file.
            testing::writeFile(directory / ("info-" + std::to_string(pid) + ".txt"),
                "PID: " + std::to_string(pid) + "\nSignal: 11 (SEGV)\nStack trace of thread " + std::to_string(pid) + "\n");
        }
    }

    fs::path directory;
    fs::path program;
    // Kept in memory because list.json is replaced in full on each add().
    nlohmann::json listing = nlohmann::json::array();
};

// Each test gets a fresh directory holding logs, tmp and the fake coredumpctl, with the logger
// already pointed at both.
class SupportBundleTest : public ::testing::Test {
public:
    // Members are built in declaration order: directory, clock, coredumpctl, logger. The last two
    // read directory and clock in their initialisers, so that order must stay.
    SupportBundleTest()
        : coredumpctl(directory.path() / "coredump")
        , logger(directory.path() / "logs", clock)
    {
        // Created up front so the staging area exists and the final is_empty check has a directory
        // to inspect.
        fs::create_directories(temporary());
        logger.setTemporaryDirectory(temporary());
        logger.setCrashReportSource(std::make_shared<CoredumpCrashReports>(coredumpctl.program.string()));
    }

    fs::path temporary() const { return directory.path() / "tmp"; }

    testing::TemporaryDirectory directory;
    testing::FakeClock clock;
    FakeCoredumpctl coredumpctl;
    DiagnosticsLogger logger;
};

TEST_F(SupportBundleTest, HoldsExactlyTheLogsReportReadmeAndTenNewestCrashReports)
{
    logger.record(Level::info, "lifecycle", "Application started", {{"appVersion", "1.0 (1)"}});
    // The 8-hex suffix follows the rotated-log naming the logger collects; the stamp is the
    // clock's now, so the file counts as recent.
    const auto rotated = "Hushnote-diagnostics-" + compactStamp(clock.now()) + "-ABCDEF12.txt";
    testing::writeFile(directory.path() / "logs" / rotated,
        R"({"timestamp":"2027-01-15T07:00:00Z","level":"info","category":"lifecycle","message":"Older event","metadata":{}})"
        "\n");
    // Rotated logs expire by modification time, on the logger's clock.
    const timespec modified{std::chrono::system_clock::to_time_t(clock.now()), 0};
    const timespec times[2]{modified, modified};
    // Sets both access and modification time; the ASSERT stops the test, since the inclusion
    // checks below depend on this time.
    ASSERT_EQ(::utimensat(AT_FDCWD, (directory.path() / "logs" / rotated).c_str(), times, 0), 0);
    // A .txt file outside the log naming: it must stay out of the bundle, which is why the
    // expected set below omits it.
    testing::writeFile(directory.path() / "logs" / "notes.txt", "not a log");

    const auto now = clock.now();
    std::vector<std::string> expectedCrashes;
    // Eleven crashes, 1 to 11 hours old, alternating between two executables whose names differ in
    // case. Only i < 10 is expected, the ten newest. For example, i = 1 gives
    // "HUSHNOTE-transcribe-101-" plus the stamp of now minus 2 hours plus ".txt".
    for (int i = 0; i < 11; ++i) {
        // pid 100 is the newest; the oldest of these eleven is left out.
        coredumpctl.add(100 + i, i % 2 == 0 ? "/opt/hushnote/bin/hushnote" : "/usr/bin/HUSHNOTE-transcribe",
            now - std::chrono::hours(1 + i));
        if (i < 10) {
            expectedCrashes.push_back(std::string(i % 2 == 0 ? "hushnote" : "HUSHNOTE-transcribe") + "-"
                + std::to_string(100 + i) + "-" + compactStamp(now - std::chrono::hours(1 + i)) + ".txt");
        }
    }
    // Recent but from another program, so it is left out by name, not by age.
    coredumpctl.add(300, "/usr/bin/firefox", now - 1h);
    // A matching executable 31 days old, left out because it is too old.
    coredumpctl.add(301, "/opt/hushnote/bin/hushnote", now - std::chrono::hours(24 * 31));

    // The usual umask would leave the archive readable by everyone.
    const auto previousMask = ::umask(022);
    // Made while umask is 022; the owner-only mode checked next shows the bundle sets its own
    // permissions instead of inheriting the process default.
    const auto archive = logger.createSupportBundle("2.1 (77)");
    ::umask(previousMask);
    EXPECT_EQ(fs::status(archive).permissions(), fs::perms::owner_read | fs::perms::owner_write);

    // The bundle goes to support-reports beside logs and tmp, not into the staging directory.
    EXPECT_EQ(archive.parent_path(), directory.path() / "support-reports");
    EXPECT_TRUE(std::regex_match(archive.filename().string(),
        std::regex("Hushnote-support-" + compactStamp(now) + "-[0-9A-F]{8}\\.zip")));
    const auto entries = testing::readZipEntries(archive);
    std::set<std::string> names;
    for (const auto& [name, content] : entries) {
        names.insert(name);
    }
    // The directory entry "crash-reports/" is itself one of the zip's names, next to each copied
    // file.
    std::set<std::string> expected{"Hushnote-diagnostics.txt", rotated, "README.txt", "report.txt", "crash-reports/"};
    for (const auto& crash : expectedCrashes) {
        expected.insert("crash-reports/" + crash);
    }
    EXPECT_EQ(names, expected);
    EXPECT_EQ(entries.at("README.txt"), SupportReport::kReadme);
    // expectedCrashes[0] is PID 100, the newest crash.
    EXPECT_NE(entries.at("crash-reports/" + expectedCrashes[0]).find("Signal: 11"), std::string::npos);
    EXPECT_NE(entries.at("Hushnote-diagnostics.txt").find("Application started"), std::string::npos);

    const auto& text = entries.at("report.txt");
    const auto report = nlohmann::json::parse(text);
    // Pretty-printed with sorted keys: exactly what a sorted two-space dump gives.
    EXPECT_EQ(text, report.dump(2));
    EXPECT_EQ(report.at("generatedAt"), "2027-01-15T08:00:00Z");
    EXPECT_EQ(report.at("privacyNote"), SupportReport::kPrivacyNote);
    EXPECT_EQ(report.at("logRetentionDays"), 30);
    EXPECT_EQ(report.at("supportReportRetentionDays"), 7);
    // The rotated log is listed before the active log.
    EXPECT_EQ(report.at("includedLogFiles"), nlohmann::json({rotated, "Hushnote-diagnostics.txt"}));
    // Newest first, the same order in which expectedCrashes was built.
    EXPECT_EQ(report.at("includedCrashReports"), nlohmann::json(expectedCrashes));
    const auto& device = report.at("device");
    // The trailing underscore keeps it apart from the set called names above.
    struct utsname names_ {};
    ASSERT_EQ(::uname(&names_), 0);
    EXPECT_EQ(device.at("appVersion"), "2.1 (77)");
    EXPECT_EQ(device.at("architecture"), names_.machine);
    EXPECT_GT(device.at("physicalMemoryBytes").get<std::uint64_t>(), 0u);
    EXPECT_GE(device.at("processorCount").get<int>(), 1);
    EXPECT_FALSE(device.at("operatingSystem").get<std::string>().empty());
    // These counts pin the key sets: five device fields and seven top-level keys. With a readable
    // listing there is no crashReportsNote.
    EXPECT_EQ(device.size(), 5u);
    EXPECT_EQ(report.size(), 7u);

    // The staging directory never outlives the call.
    EXPECT_TRUE(fs::is_empty(temporary()));
}

TEST_F(SupportBundleTest, WithoutCrashReportsThereIsNoCrashDirectoryAndTwoBundlesInOneSecondDiffer)
{
    // A failed report copy is skipped silently, like having none.
    coredumpctl.add(100, "/opt/hushnote/bin/hushnote", clock.now() - 1h, false);
    // The clock is not advanced, so both bundles get the same stamp.
    const auto first = logger.createSupportBundle("1.0 (1)");
    const auto second = logger.createSupportBundle("1.0 (1)");

    EXPECT_NE(first.filename(), second.filename());
    // 33 characters cover "Hushnote-support-" (17), the 15-character stamp and the following dash,
    // so only the random hex suffix differs.
    EXPECT_EQ(first.filename().string().substr(0, 33), second.filename().string().substr(0, 33));
    const auto entries = testing::readZipEntries(second);
    // With nothing copied the zip has no crash-reports/ directory entry at all.
    EXPECT_FALSE(entries.contains("crash-reports/"));
    EXPECT_EQ(nlohmann::json::parse(entries.at("report.txt")).at("includedCrashReports"), nlohmann::json::array());
}

TEST_F(SupportBundleTest, CrashSelectionIsCaseInsensitiveRecentAndNewestFirst)
{
    const auto now = clock.now();
    const std::vector<CrashReportEntry> entries{
        {"other.txt", now - 1h, true, "1"},
        {"HUSHNOTE-1.txt", now - 2h, true, "2"},
        {"hushnote-old.txt", now - std::chrono::hours(24 * 31), true, "3"},
        {"hushnote-undated.txt", std::nullopt, true, "4"},
        {"hushnote-dir", now - 1h, false, "5"},
        {"hushnote-new.txt", now - 1min, true, "6"},
    };
    // Only two entries are kept. other.txt fails on name, the 31-day-old one on age, the undated
    // one on its missing time, and hushnote-dir on its false third field. The match ignores case,
    // and the 1-minute-old file sorts before the 2-hour-old one.
    const auto kept = CrashReports::matching(entries, now);
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[0].fileName, "hushnote-new.txt");
    EXPECT_EQ(kept[1].fileName, "HUSHNOTE-1.txt");

    // An unreadable listing includes nothing and is no error, only a note.
    writeExecutable(coredumpctl.program, "#!/bin/sh\necho 'not json'\n");
    const auto collection = CrashReports::collect(
        *std::make_shared<CoredumpCrashReports>(coredumpctl.program.string()), now, directory.path() / "crash");
    EXPECT_TRUE(collection.copied.empty());
    EXPECT_EQ(collection.note, "Crash reports were not gathered: coredumpctl's listing could not be read");
    // The destination is not created when there is nothing to copy.
    EXPECT_FALSE(fs::exists(directory.path() / "crash"));
}

// A coredumpctl that hangs or is not there costs the bundle at most the budget, and the
// report says why crash reports are missing.
TEST_F(SupportBundleTest, ASlowOrMissingCoredumpctlIsCutOffAndTheReportSaysSo)
{
    // program builds the coredumpctl to use and returns its path, note is the expected
    // crashReportsNote, and copied is how many reports must still arrive.
    struct Case {
        const char* name;
        std::function<std::string(SupportBundleTest&)> program;
        std::string note;
        std::size_t copied;
    };
    const std::vector<Case> cases{
        {"listing hangs",
            [](SupportBundleTest& t) {
                const auto program = t.directory.path() / "hanging-coredumpctl";
                // The sleep is a child of the shell: the whole group must go.
                writeExecutable(program, "#!/bin/sh\nsleep 60\n");
                return program.string();
            },
            "Crash reports were not gathered: coredumpctl did not answer within 0.5 seconds", 0},
        {"not installed", [](SupportBundleTest& t) { return (t.directory.path() / "no-coredumpctl").string(); },
            "Crash reports were not gathered: coredumpctl could not be run", 0},
        {"reports hang after the first",
            [](SupportBundleTest& t) {
                t.coredumpctl.add(100, "/opt/hushnote/bin/hushnote", t.clock.now() - 1h);
                t.coredumpctl.add(101, "/opt/hushnote/bin/hushnote", t.clock.now() - 2h);
                const auto program = t.directory.path() / "slow-coredumpctl";
                // Hangs only on the info call for PID 101, where the PID is the third argument,
                // and otherwise runs the normal fake. PID 100 is newer and copied first, so
                // exactly one report makes it before the 500 ms budget ends.
                writeExecutable(program, "#!/bin/sh\n[ \"$3\" = 101 ] && sleep 60\nexec '"
                        + t.coredumpctl.program.string() + "' \"$@\"\n");
                return program.string();
            },
            "Some crash reports were left out: gathering them took longer than 0.5 seconds", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case installs a new source with a 500 ms budget, the "0.5 seconds" the expected
        // notes quote.
        logger.setCrashReportSource(std::make_shared<CoredumpCrashReports>(c.program(*this), 500ms));
        const auto archive = logger.createSupportBundle("1.0 (1)");
        const auto report = nlohmann::json::parse(testing::readZipEntries(archive).at("report.txt"));
        // value() with an empty default, so a report without a note compares as "".
        EXPECT_EQ(report.value("crashReportsNote", ""), c.note);
        EXPECT_EQ(report.at("includedCrashReports").size(), c.copied);
    }
}

// Stands in for a crash-report source that takes its time: list() waits until released.
class SlowCrashReports final : public CrashReportSource {
public:
    // A 60 s budget, so no budget cuts the listing short before the test calls release().
    std::chrono::milliseconds budget() const override { return 60s; }
    // Records that the listing began, wakes waitUntilListing, then blocks until release() or 30 s
    // pass. It sets finished and returns no entries.
    std::vector<CrashReportEntry> list(Deadline) override
    {
        std::unique_lock lock(mutex_);
        entered_ = true;
        changed_.notify_all();
        // The 30 s bound keeps a test that never releases from hanging forever.
        changed_.wait_for(lock, 30s, [&] { return released_; });
        finished = true;
        return {};
    }
    // Never reached in these tests, since list() returns no entries to copy.
    bool copy(const CrashReportEntry&, const fs::path&, Deadline) override { return false; }

    bool waitUntilListing()
    {
        std::unique_lock lock(mutex_);
        // Returns false if list() was not entered within 30 s; callers ASSERT on it.
        return changed_.wait_for(lock, 30s, [&] { return entered_; });
    }
    void release()
    {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

    // Atomic because the test thread reads it while list() may be running on another thread.
    std::atomic<bool> finished{false};

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool entered_ = false;
    bool released_ = false;
};

TEST_F(SupportBundleTest, EventsAreRecordedWhileCrashReportsAreGathered)
{
    const auto slow = std::make_shared<SlowCrashReports>();
    logger.setCrashReportSource(slow);
    // The bundle is built on its own thread, so this thread can act while list() blocks.
    auto bundle = std::async(std::launch::async, [&] { return logger.createSupportBundle("1.0 (1)"); });
    // From here on the bundle is known to be inside list().
    ASSERT_TRUE(slow->waitUntilListing());
    auto recording = std::async(std::launch::async, [&] {
        logger.record(Level::info, "support", "Recorded while crash reports are gathered", {});
    });
    // The record must finish within 20 s while list() is still blocked. release() follows
    // regardless, so the bundle thread can end even when this check fails.
    const bool recorded = recording.wait_for(20s) == std::future_status::ready;
    slow->release();
    EXPECT_TRUE(recorded) << "the event waited for the crash reports";
    const auto archive = bundle.get();
    // The event recorded mid-gathering is in the zipped log, so the log is copied after the crash
    // listing returns.
    EXPECT_NE(testing::readZipEntries(archive).at("Hushnote-diagnostics.txt").find("Recorded while crash reports"),
        std::string::npos);
}

// The support actions with real logger, bundle and xdg-email stand-in.
class SupportActionsTest : public SupportBundleTest {
public:
    // The SystemFacts version string is what the mail subject shows as "v3.0 (9)". The
    // coordinator's constructor takes references to the members declared above it.
    SupportActionsTest()
        : diagnostics(permissions, SystemFacts{"3.0 (9)", "Debian GNU/Linux 12 (kernel 6.1.0)", 1})
        , metricsStore(directory.path() / "metrics.json", 20)
        , coordinator(loop.get_executor(),
              CoordinatorComponents{diagnostics, monitor, recorder, inserter, clipboard, metricsStore, logger, clock})
    {
        // A mailer that succeeds by default; tests that need a failure call writeMailer again.
        writeMailer(0);
        // The workspace fake records revealed files and opened URLs, and the address string is the
        // recipient handed to the mailer.
        coordinator.setSupportServices(SupportServices{workspace, composer, "help@hushnote.example"});
    }

    // The stand-in records its arguments one per line and exits with `status`.
    void writeMailer(int status)
    {
        // Each run overwrites mail-args, so the file holds only the latest invocation's arguments.
        writeExecutable(mailer, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '"
                + (directory.path() / "mail-args").string() + "'\nexit " + std::to_string(status) + "\n");
    }

    std::string events() { return testing::readFile(logger.activeLogURL()); }

    // The request returns at once; the bundle is built off the loop, then the mail composed.
    void contactSupport()
    {
        coordinator.contactSupport();
        // restart() is needed because an earlier run() left the io_context stopped, and run()
        // would otherwise return at once.
        loop.restart();
        loop.run();
    }

    asio::awaitable<void> dictate()
    {
        co_await coordinator.handle(FunctionKeyEdge::pressed);
        // The fake clock moves 600 ms between press and release, giving the dictation a duration.
        clock.advance(600ms);
        co_await coordinator.handle(FunctionKeyEdge::released);
    }

    asio::io_context loop;
    testing::FakePermissions permissions;
    FunctionKeyMonitor monitor;
    testing::FakeAudioRecorder recorder{directory.path() / "rec", clock};
    testing::FakeTextInsertion inserter;
    testing::FakeClipboard clipboard;
    testing::FakeWorkspace workspace;
    fs::path mailer = directory.path() / "xdg-email";
    // Built from mailer, which is declared just above and so is initialised first.
    XdgEmailComposer composer{mailer.string()};
    DiagnosticsStore diagnostics;
    FlowMetricsStore metricsStore;
    // Declared last because its constructor takes references to the members above.
    AppCoordinator coordinator;
};

TEST_F(SupportActionsTest, ABundleMadeAfterADictationHoldsNoneOfItsWords)
{
    auto transcriber = std::make_shared<testing::FakeSpeechTranscriber>();
    transcriber->text = "zebra marker quokka";
    coordinator.setWhisperTranscriber(transcriber);
    // The completion handler rethrows, so a failure inside dictate() surfaces from loop.run() and
    // fails the test.
    asio::co_spawn(loop, dictate(), [](std::exception_ptr e) {
        if (e) {
            std::rethrow_exception(e);
        }
    });
    loop.run();
    // The inserted dictation carries a trailing space after the transcript.
    ASSERT_EQ(inserter.inserted, std::vector<std::string>{"zebra marker quokka "});

    contactSupport();

    EXPECT_EQ(diagnostics.detail(), "Opened a support email with diagnostics attached");
    EXPECT_FALSE(diagnostics.hasError());
    const auto args = testing::readFile(directory.path() / "mail-args");
    ASSERT_EQ(workspace.revealed.size(), 1u);
    const auto archive = workspace.revealed[0];
    // The expected arguments, one per line: --utf8, the subject, the body, --attach with the
    // archive path, and the recipient last.
    EXPECT_EQ(args, "--utf8\n--subject\nHushnote support \u2014 v3.0 (9)\n--body\n"
        "Hi Hushnote support,\n\nPlease describe what happened and what you expected.\n\nA privacy-safe diagnostics "
        "report is attached. It contains event timing, errors, stack traces, device details, and recent Hushnote crash "
        "reports. It does not contain transcript text, model output, clipboard content, or recorded audio.\n--attach\n"
            + archive.string() + "\nhelp@hushnote.example\n");
    // On success nothing is opened; the archive is only revealed.
    EXPECT_TRUE(workspace.opened.empty());
    for (const auto& [name, content] : testing::readZipEntries(archive)) {
        SCOPED_TRACE(name);
        // The upper-case probe catches a copy of the text that was case-converted.
        for (const char* word : {"zebra", "quokka", "ZEBRA"}) {
            EXPECT_EQ(content.find(word), std::string::npos);
        }
    }
    // The attachment metadata holds the archive's file name, not its full path.
    EXPECT_NE(events().find(R"("message":"Support email opened with diagnostics attached","metadata":{"attachment":")"
                  + archive.filename().string() + "\"}"),
        std::string::npos);
}

TEST_F(SupportActionsTest, TheHistoryStaysOutOfTheBundleAndTheLog)
{
    // The configuration home lies inside the test directory, so enabling history writes its
    // setting there.
    testing::ScopedEnvironment config("XDG_CONFIG_HOME", (directory.path() / "config").string());
    const auto history = std::make_shared<DictationHistory>(directory.path() / DictationHistory::kFileName);
    coordinator.setDictationHistory(history);
    ASSERT_TRUE(coordinator.setHistoryEnabled(true));
    auto transcriber = std::make_shared<testing::FakeSpeechTranscriber>();
    transcriber->text = "zebra marker quokka";
    coordinator.setWhisperTranscriber(transcriber);
    asio::co_spawn(loop, dictate(), [](std::exception_ptr e) {
        if (e) {
            std::rethrow_exception(e);
        }
    });
    loop.run();
    // The words are kept where the user asked for them...
    ASSERT_EQ(history->entries().size(), 1u);
    EXPECT_EQ(history->entries()[0].text, "zebra marker quokka");
    // Viewing the history and copying an entry from it are the actions that must not leak the text
    // into the log.
    coordinator.recentDictations();
    coordinator.copyText(history->entries()[0].text);

    contactSupport();

    // ...and nowhere else.
    ASSERT_EQ(workspace.revealed.size(), 1u);
    const auto entries = testing::readZipEntries(workspace.revealed[0]);
    EXPECT_FALSE(entries.empty());
    for (const auto& [name, content] : entries) {
        SCOPED_TRACE(name);
        // No zip entry may even be named after the history.
        EXPECT_EQ(name.find("history"), std::string::npos);
        for (const char* word : {"zebra", "quokka", "ZEBRA"}) {
            EXPECT_EQ(content.find(word), std::string::npos);
        }
    }
    for (const char* word : {"zebra", "quokka"}) {
        EXPECT_EQ(events().find(word), std::string::npos);
    }
}

TEST_F(SupportActionsTest, FailuresRevealWhatExistsAndOpenTheMailtoLink)
{
    struct Case {
        const char* name;
        std::function<void(SupportActionsTest&)> arrange;
        bool archiveRevealed;
        std::string detail;
        std::string errorType;
    };
    const std::vector<Case> cases{
        {"no mail client", [](SupportActionsTest& t) { t.writeMailer(3); }, true,
            "Email opened; attach the support report shown in the file manager", "HushnoteApp.SupportEmailError"},
        {"client refused", [](SupportActionsTest& t) { t.writeMailer(4); }, true,
            "Email opened; attach the support report shown in the file manager", "HushnoteApp.SupportEmailError"},
        {"no xdg-email", [](SupportActionsTest& t) { fs::remove(t.mailer); }, true,
            "Email opened; attach the support report shown in the file manager", "HushnoteApp.SupportEmailError"},
        {"bundle cannot be written",
            [](SupportActionsTest& t) {
                fs::remove_all(t.directory.path() / "support-reports");
                testing::writeFile(t.directory.path() / "support-reports", "a file in the way");
            },
            false, "Could not create a support report", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The fixture lives across all cases, so the fake workspace's records are cleared each
        // time.
        workspace.opened.clear();
        workspace.revealed.clear();
        c.arrange(*this);

        contactSupport();

        EXPECT_EQ(workspace.revealed.size(), c.archiveRevealed ? 1u : 0u);
        // Every failure opens a mailto link with only the recipient and a percent-encoded subject,
        // with no body or attachment.
        EXPECT_EQ(workspace.opened, std::vector<std::string>{"mailto:help@hushnote.example?subject=Hushnote%20support"});
        EXPECT_EQ(diagnostics.detail(), c.detail);
        EXPECT_TRUE(diagnostics.hasError());
        const auto log = events();
        // Starts searching two characters before the end, past the trailing newline, so rfind
        // lands on the start of the last record. The log grows across cases, so only that last
        // record is checked.
        const auto last = log.substr(log.rfind("{\"timestamp\"", log.size() - 2));
        EXPECT_NE(last.find(R"("level":"error","category":"support","message":"Could not compose support email")"),
            std::string::npos) << last;
        if (!c.errorType.empty()) {
            EXPECT_NE(last.find("\"errorType\":\"" + c.errorType + "\""), std::string::npos) << last;
        }
    }
}

TEST_F(SupportActionsTest, WithoutASupportAddressTheReportIsShownAndNobodyIsMailed)
{
    // An empty address turns the action into saving and revealing the report only.
    coordinator.setSupportServices(SupportServices{workspace, composer, ""});

    contactSupport();

    ASSERT_EQ(workspace.revealed.size(), 1u);
    EXPECT_TRUE(fs::is_regular_file(workspace.revealed[0]));
    EXPECT_FALSE(fs::exists(directory.path() / "mail-args")) << "no mail client was started";
    EXPECT_TRUE(workspace.opened.empty()) << "no mailto: link without an address";
    EXPECT_EQ(diagnostics.detail(), "Saved a privacy-safe support report; it is shown in the file manager");
    EXPECT_FALSE(diagnostics.hasError());

    // A report that cannot be built is still a failure, and still mails nobody.
    fs::remove_all(directory.path() / "support-reports");
    testing::writeFile(directory.path() / "support-reports", "a file in the way");
    contactSupport();
    EXPECT_TRUE(workspace.opened.empty());
    EXPECT_EQ(diagnostics.detail(), "Could not create a support report");
    EXPECT_TRUE(diagnostics.hasError());
}

TEST_F(SupportActionsTest, TheBundleIsBuiltOffTheMainLoop)
{
    const auto slow = std::make_shared<SlowCrashReports>();
    logger.setCrashReportSource(slow);
    coordinator.contactSupport();
    // Right after the request returns, the listing is still blocked, so the bundle was not built
    // on this thread.
    EXPECT_FALSE(slow->finished) << "the request waited for the bundle";
    // A second request meanwhile builds no second bundle.
    coordinator.contactSupport();
    // Releasing lets the single bundle finish, and running the loop delivers its completion.
    slow->release();
    loop.restart();
    loop.run();
    EXPECT_EQ(diagnostics.detail(), "Opened a support email with diagnostics attached");
    EXPECT_EQ(workspace.revealed.size(), 1u);
}

TEST_F(SupportActionsTest, OpenLogsOpensTheActiveLogOnceItExistsElseTheFolder)
{
    const auto logs = directory.path() / "logs";
    fs::remove(logs / "Hushnote-diagnostics.txt");
    // With no active log the folder is opened. The first call's own "Diagnostics folder opened"
    // event writes the active log again, so the second call opens that file.
    coordinator.openDiagnosticsFolder();
    coordinator.openDiagnosticsFolder();
    EXPECT_EQ(workspace.opened, (std::vector<std::string>{Workspace::fileURL(logs),
        Workspace::fileURL(logs / "Hushnote-diagnostics.txt")}));
    EXPECT_NE(events().find(R"("category":"support","message":"Diagnostics folder opened","metadata":{}})"),
        std::string::npos);
}

TEST(XdgEmailComposer, AClientStillComposingAfterItsPatienceHasTakenTheMessage)
{
    testing::TemporaryDirectory directory;
    const auto client = directory.path() / "xdg-email";
    // Stays in the foreground like a mail client composing, then would report a failure.
    writeExecutable(client, "#!/bin/sh\nsleep 3\nexit 4\n");
    // The composer waits 100 ms; the script is still running then, and that counts as the message
    // having been taken, so its later exit 4 never arrives as an error.
    XdgEmailComposer composer(client.string(), 100ms);
    EXPECT_NO_THROW(composer.compose("help@hushnote.example", "subject", "body", directory.path() / "a.zip"));
}

TEST(SupportEmailError, CasesCodesAndTexts)
{
    using K = SupportEmailError::Kind;
    // Each row is a kind, its numeric code and its description; every kind shares the same type
    // name.
    const std::vector<std::tuple<K, int, std::string>> rows{
        {K::emailServiceUnavailable, 0, "No email composition service is configured"},
        {K::attachmentUnsupported, 1, "The email service cannot attach the support report"},
    };
    for (const auto& [kind, code, text] : rows) {
        const SupportEmailError error(kind);
        EXPECT_EQ(error.code(), code);
        EXPECT_EQ(error.description(), text);
        EXPECT_EQ(error.typeName(), "HushnoteApp.SupportEmailError");
    }
}

TEST(WorkspaceFileURL, PercentEncodesWhatAPathMayHold)
{
    // Slashes stay; the space becomes %20, Ä its two UTF-8 bytes %C3%84, and # and ? are escaped
    // so they cannot start a fragment or a query.
    EXPECT_EQ(Workspace::fileURL("/tmp/a b/Ä#?.zip"), "file:///tmp/a%20b/%C3%84%23%3F.zip");
}

} // namespace
} // namespace hushnote
