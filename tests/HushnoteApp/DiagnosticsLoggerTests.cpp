/*
 * Exercises DiagnosticsLogger, which appends one compact JSON event per line to an active log
 * file, and also DiagnosticsError's user-facing messages. Most tests build the logger over a
 * temporary logs folder with a FakeClock, so event ages and the daily clean-up schedule follow the
 * test rather than the wall clock. Constructing the logger is where existing files are pruned,
 * legacy files migrated and old support bundles removed. That is why several tests lay out files
 * first and construct the logger afterwards. readLines and eventLine let tests read back, or
 * plant, lines in the format the logger writes.
 */
#include "HushnoteApp/DiagnosticsError.h"
#include "HushnoteApp/DiagnosticsLogger.h"
#include "HushnoteApp/MicrophoneRecorderError.h"
#include "tests/Fakes/FakeClock.h"
#include "tests/Support/SmallFilesystem.h"
#include "tests/Support/TemporaryDirectory.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <ctime>
#include <fstream>
#include <set>
#include <regex>
#include <sstream>
#include <system_error>
#include <thread>

namespace hushnote {
namespace {

using namespace std::chrono_literals;
using Level = DiagnosticsLogEvent::Level;
namespace fs = std::filesystem;

// Parses every line of a log as JSON. parse throws on a bad line, so a test fails if the logger
// ever leaves a broken or partial line.
std::vector<nlohmann::json> readLines(const fs::path& file)
{
    std::vector<nlohmann::json> out;
    std::istringstream lines(testing::readFile(file));
    std::string line;
    while (std::getline(lines, line)) {
        out.push_back(nlohmann::json::parse(line));
    }
    return out;
}

// Formats a time as UTC to whole seconds, matching the timestamp pattern checked in the first
// test. gmtime_r fills a local struct instead of shared static storage.
std::string isoTimestamp(WallTime time)
{
    const auto seconds = std::chrono::system_clock::to_time_t(time);
    std::tm parts{};
    ::gmtime_r(&seconds, &parts);
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return buffer;
}

// Builds one line as the logger writes it, with info level, category test and empty metadata. The
// message is inserted unescaped, so callers pass plain text only.
std::string eventLine(WallTime time, const std::string& message)
{
    return R"({"timestamp":")" + isoTimestamp(time) + R"(","level":"info","category":"test","message":")" + message
        + R"(","metadata":{}})" + "\n";
}

// Each test gets its own temporary directory, with the logs folder inside it.
class DiagnosticsLoggerTest : public ::testing::Test {
protected:
    fs::path logs() const { return directory.path() / "logs"; }
    fs::path active() const { return logs() / "Hushnote-diagnostics.txt"; }

    testing::TemporaryDirectory directory;
    testing::FakeClock clock;
};

TEST_F(DiagnosticsLoggerTest, WritesOrderedCompactLinesWithSanitisedContent)
{
    DiagnosticsLogger logger(logs(), clock);
    // Constructing the logger also creates a support-reports folder beside the logs folder.
    EXPECT_TRUE(fs::is_directory(directory.path() / "support-reports"));

    std::string longMessage;
    for (int i = 0; i < 1500; ++i) {
        longMessage += (i % 2 == 0) ? "e\u0301" : "\U0001F44D"; // combining accent, emoji
    }
    // Transcript, PROMPT and audioPath are expected to vanish whatever the case of their keys,
    // while contextText and long remain. long is 20,000 bytes, so it gets shortened.
    logger.record(Level::warning, "dictation.state", longMessage,
        {{"Transcript", "secret"}, {"contextText", "kept"}, {"PROMPT", "secret"}, {"audioPath", "secret"},
            {"long", std::string(20'000, 'x')}});

    const auto raw = testing::readFile(active());
    EXPECT_TRUE(std::regex_search(raw,
        std::regex(R"(^\{"timestamp":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ","level":"warning","category":"dictation.state","message":)")));
    EXPECT_EQ(raw.back(), '\n');
    // No value of a dropped key may reach the file at all, not even in the raw text.
    EXPECT_EQ(raw.find("secret"), std::string::npos);

    const auto lines = readLines(active());
    ASSERT_EQ(lines.size(), 1u);
    const auto message = lines[0]["message"].get<std::string>();
    std::string expected;
    // The message of 1,500 alternating units is cut to its first 1,000, each accented e or emoji
    // kept whole, so none is split.
    for (int i = 0; i < 1000; ++i) {
        expected += (i % 2 == 0) ? "e\u0301" : "\U0001F44D";
    }
    EXPECT_EQ(message, expected);
    const auto metadata = lines[0]["metadata"];
    EXPECT_EQ(metadata.size(), 2u);
    EXPECT_EQ(metadata["contextText"], "kept");
    // The 20,000 bytes of metadata are cut to 16,384.
    EXPECT_EQ(metadata["long"].get<std::string>().size(), 16'384u);
}

TEST_F(DiagnosticsLoggerTest, InvalidUtf8NeverBreaksTheLog)
{
    DiagnosticsLogger logger(logs(), clock);
    // Invalid bytes in the message and metadata must still produce a parsable line, and the
    // following event must land on its own line.
    logger.record(Level::info, "test", "bad \xff\xfe bytes", {{"key", "\xc3"}});
    logger.record(Level::info, "test", "next", {});
    const auto lines = readLines(active());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1]["message"], "next");
}

TEST_F(DiagnosticsLoggerTest, RotatesOnlyWhenTheNextLineWouldPassTwentyMebibytes)
{
    // Measure the exact line this event produces.
    std::size_t lineLength = 0;
    {
        testing::TemporaryDirectory probeDirectory;
        DiagnosticsLogger probe(probeDirectory.path() / "logs", clock);
        probe.record(Level::info, "test", "rotation probe", {});
        // Length of one line for this event, newline included. The clock is not advanced, so the
        // timestamp and the length stay identical in the loop below.
        lineLength = fs::file_size(probe.activeLogURL());
    }
    for (const bool overflow : {false, true}) {
        SCOPED_TRACE(overflow ? "overflow" : "fits");
        testing::TemporaryDirectory dir;
        DiagnosticsLogger logger(dir.path() / "logs", clock);
        testing::writeFile(logger.activeLogURL(), "");
        // In the fits case, the file plus the line reaches exactly kMaxLogBytes, which is still
        // allowed. In the overflow case, one byte more means the line would pass the limit, so the
        // file is rotated first.
        const auto start = DiagnosticsLogger::kMaxLogBytes - lineLength + (overflow ? 1 : 0);
        // resize_file pads the empty file with zero bytes up to the chosen starting size.
        fs::resize_file(logger.activeLogURL(), start);
        logger.record(Level::info, "test", "rotation probe", {});

        const auto files = logger.diagnosticsLogFiles();
        if (overflow) {
            ASSERT_EQ(files.size(), 2u);
            EXPECT_EQ(fs::file_size(logger.activeLogURL()), lineLength);
            // The rotated file is listed before the active one, and its name holds a date, a time
            // and eight hex digits.
            const auto rotated = files[0].filename().string();
            EXPECT_TRUE(std::regex_match(rotated, std::regex(R"(Hushnote-diagnostics-\d{8}-\d{6}-[0-9A-F]{8}\.txt)")))
                << rotated;
            // The rotated file keeps the old contents unchanged, and the new line starts a fresh
            // active log.
            EXPECT_EQ(fs::file_size(files[0]), start);
        } else {
            ASSERT_EQ(files.size(), 1u);
            EXPECT_EQ(fs::file_size(logger.activeLogURL()), DiagnosticsLogger::kMaxLogBytes);
        }
    }
}

TEST_F(DiagnosticsLoggerTest, PruningDropsOldAndBrokenLinesAndEmptyRotatedFiles)
{
    const auto now = clock.now();
    // Only the 29-day-old event survives. The 31-day-old one is too old, and the non-JSON line,
    // the invalid bytes and the unreadable timestamp x are all dropped.
    testing::writeFile(active(),
        eventLine(now - 31 * 24h, "old") + "not json\n" + "\xff\xfe\n" + eventLine(now - 29 * 24h, "recent")
            + R"({"timestamp":"x","level":"info","category":"c","message":"m","metadata":{}})" + "\n");
    const auto rotatedOld = logs() / "Hushnote-diagnostics-20200101-000000-AAAAAAAA.txt";
    testing::writeFile(rotatedOld, eventLine(now - 40 * 24h, "ancient"));
    const auto rotatedKept = logs() / "Hushnote-diagnostics-20200102-000000-BBBBBBBB.txt";
    testing::writeFile(rotatedKept, eventLine(now - 1h, "fresh"));
    // Modification dates follow the test's clock, so only the events' age decides here.
    for (const auto& file : {rotatedOld, rotatedKept}) {
        fs::last_write_time(file, std::chrono::file_clock::from_sys(now));
    }
    const auto unrelated = logs() / "notes.txt";
    testing::writeFile(unrelated, "not a log\n");

    // Pruning happens during construction, so no record call is needed.
    DiagnosticsLogger logger(logs(), clock);

    const auto lines = readLines(active());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["message"], "recent");
    // A rotated file left with no events is deleted; one still holding a recent event is left byte
    // for byte.
    EXPECT_FALSE(fs::exists(rotatedOld));
    EXPECT_EQ(testing::readFile(rotatedKept), eventLine(now - 1h, "fresh"));
    // Files not named like logs are ignored.
    EXPECT_EQ(testing::readFile(unrelated), "not a log\n");
}

TEST_F(DiagnosticsLoggerTest, CleanupRunsAtMostOnceADay)
{
    DiagnosticsLogger logger(logs(), clock);
    // A stale event written behind the logger's back shows whether a clean-up ran.
    const auto plant = [&] {
        std::ofstream out(active(), std::ios::app);
        out << eventLine(clock.now() - 40 * 24h, "stale");
    };
    const auto staleCount = [&] {
        int count = 0;
        for (const auto& line : readLines(active())) {
            count += line["message"] == "stale";
        }
        return count;
    };
    plant();
    // The constructor's clean-up counts as the last run, so 23 hours later the stale line is still
    // there.
    clock.advance(23h);
    logger.record(Level::info, "test", "at 23 hours", {});
    EXPECT_EQ(staleCount(), 1);
    clock.advance(2h);
    // Past 24 hours, the next record triggers a clean-up, which removes the stale line.
    logger.record(Level::info, "test", "at 25 hours", {});
    EXPECT_EQ(staleCount(), 0);
    plant();
    // Passing true forces a clean-up even though one ran moments ago.
    logger.cleanupExpiredFilesIfNeeded(clock.now(), true);
    EXPECT_EQ(staleCount(), 0);
}

TEST_F(DiagnosticsLoggerTest, MigratesRecentLegacyEventsAndDeletesLegacyFiles)
{
    const auto now = clock.now();
    const auto legacy = logs() / "old-format.jsonl";
    // The legacy file holds a blank line and an event 40 days old; both are skipped. The two
    // recent events are copied in their original order.
    testing::writeFile(legacy, eventLine(now - 1h, "one") + "\n" + eventLine(now - 40 * 24h, "too old")
            + R"({"timestamp":")" + isoTimestamp(now - 2h)
            + R"(","level":"error","category":"c","message":"two","metadata":{"transcript":"secret"}})" + "\n");
    DiagnosticsLogger logger(logs(), clock);
    EXPECT_FALSE(fs::exists(legacy));
    const auto lines = readLines(active());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0]["message"], "one");
    EXPECT_EQ(lines[1]["message"], "two");
    // The migrated error event loses its transcript key, just like freshly recorded metadata.
    EXPECT_TRUE(lines[1]["metadata"].empty());
}

TEST_F(DiagnosticsLoggerTest, SupportBundlesExpireAfterSevenDays)
{
    const auto reports = directory.path() / "support-reports";
    const auto oldBundle = reports / "Hushnote-support-old.zip";
    const auto newBundle = reports / "Hushnote-support-new.zip";
    testing::writeFile(oldBundle, "zip");
    testing::writeFile(newBundle, "zip");
    // Bundle ages are judged from file modification times against the real clock, so this test
    // uses the system clock instead of the fake one.
    const auto fileNow = fs::file_time_type::clock::now();
    // Eight days is past the seven-day limit, while newBundle keeps its fresh modification time.
    fs::last_write_time(oldBundle, fileNow - 8 * 24h);
    DiagnosticsLogger logger(logs(), DiagnosticsLogger::systemClock());
    EXPECT_FALSE(fs::exists(oldBundle));
    EXPECT_TRUE(fs::exists(newBundle));
}

TEST_F(DiagnosticsLoggerTest, ConcurrentWritersLoseNothing)
{
    DiagnosticsLogger logger(logs(), clock);
    constexpr int kThreads = 8;
    constexpr int kEvents = 300;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // Eight threads each write 300 events on one logger. Every line must parse, and every pair
        // of thread and index must appear once, 2,400 in all.
        threads.emplace_back([&logger, t] {
            for (int i = 0; i < kEvents; ++i) {
                logger.record(Level::info, "stress", "event", {{"thread", std::to_string(t)}, {"i", std::to_string(i)}});
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    const auto lines = readLines(active());
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kEvents));
    std::set<std::pair<std::string, std::string>> seen;
    for (const auto& line : lines) {
        seen.emplace(line["metadata"]["thread"], line["metadata"]["i"]);
    }
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kEvents));
}

TEST_F(DiagnosticsLoggerTest, UnwritableLocationLosesEventsWithoutThrowing)
{
    const auto blocker = directory.path() / "blocker";
    testing::writeFile(blocker, "a file where the logs directory should be");
    // blocker is a regular file, so the logs folder under it cannot be created.
    DiagnosticsLogger logger(blocker / "logs", clock);
    // Recording swallows the failure, but listing the log files reports it as a filesystem_error.
    EXPECT_NO_THROW(logger.record(Level::error, "test", "lost", {}));
    EXPECT_THROW(logger.diagnosticsLogFiles(), fs::filesystem_error);
}

// On a full disk an event is lost whole: no half line is left for the next one to be glued
// onto, and the loss is reported once until events are saved again.
TEST_F(DiagnosticsLoggerTest, AFullDiskLosesWholeEventsAndIsReportedOncePerEpisode)
{
    const auto mount = directory.path() / "small";
    fs::create_directories(mount);
    // Runs the body on a 64 KiB filesystem and hands its findings back as a JSON string. If no
    // such filesystem can be set up, the test is skipped with the given reason.
    const auto run = testing::runOnSmallFilesystem(mount, 64 * 1024, [&] {
        DiagnosticsLogger logger(mount / "logs", clock);
        int notices = 0;
        logger.setDiskFullHandler([&] { ++notices; });
        // More than the room left in the log's last page, so the write is cut short.
        const std::string large(6000, 'x');
        logger.record(Level::info, "test", "Saved before the disk filled", {});
        const auto filler = testing::fillFilesystem(mount);
        // Both events are lost, but only the first raises a notice.
        logger.record(Level::info, "test", "Lost while full", {{"detail", large}});
        logger.record(Level::info, "test", "Lost again", {{"detail", large}});
        const int noticesWhileFull = notices;
        // Freeing the filler lets the next event be saved, which ends the episode. The loss after
        // refilling therefore raises a second notice.
        fs::remove(filler);
        logger.record(Level::info, "test", "Saved once there is room", {});
        testing::fillFilesystem(mount);
        logger.record(Level::info, "test", "Lost in a second episode", {{"detail", large}});
        return nlohmann::json{{"log", testing::readFile(logger.activeLogURL())}, {"noticesWhileFull", noticesWhileFull},
            {"notices", notices}}
            .dump();
    });
    if (!run.result) {
        GTEST_SKIP() << run.skipReason;
    }
    // Parsing with exceptions off turns a malformed result into a failed assertion that prints it.
    const auto result = nlohmann::json::parse(*run.result, nullptr, false);
    ASSERT_TRUE(result.is_object()) << *run.result;
    const auto log = result.at("log").get<std::string>();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), '\n');
    std::vector<std::string> messages;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        const auto event = nlohmann::json::parse(line, nullptr, false);
        // Every remaining line must be a whole event; a cut-short write would leave a fragment
        // glued to the next event.
        ASSERT_TRUE(event.is_object()) << line.substr(0, 200);
        messages.push_back(event.at("message"));
    }
    EXPECT_EQ(messages, (std::vector<std::string>{"Saved before the disk filled", "Saved once there is room"}));
    EXPECT_EQ(result.at("noticesWhileFull"), 1);
    EXPECT_EQ(result.at("notices"), 2);
}

// A recording's path or name is private: wherever it appears, its folder's name is written.
TEST_F(DiagnosticsLoggerTest, RecordingPathsAndNamesBecomeTheirFoldersName)
{
    const auto folder = directory.path() / "real" / "hushnote";
    fs::create_directories(folder);
    // Configured through a link: errors may spell the folder either way.
    fs::create_directory_symlink(directory.path() / "real", directory.path() / "link");
    DiagnosticsLogger logger(logs(), clock);
    // The recordings folder is given through the link, yet the cases below also spell it by its
    // real path.
    logger.setRecordingsDirectory(directory.path() / "link" / "hushnote");
    const auto recording = "0D1C2D3E-0000-4000-8000-000000000000-whisper.wav";
    // Each pair is an input and its expected output. A path inside the folder, nested or not, or a
    // bare recording name becomes hushnote. A sibling folder whose name merely starts with
    // hushnote is left alone.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"Resource path does not exist " + (folder / recording).string(), "Resource path does not exist hushnote"},
        {"filesystem error: cannot create recording: Permission denied ["
                + (directory.path() / "link" / "hushnote" / recording).string() + "]",
            "filesystem error: cannot create recording: Permission denied [hushnote]"},
        {"cannot use private directory [" + folder.string() + "]", "cannot use private directory [hushnote]"},
        {"'" + (folder / "nested" / recording).string() + "': cannot read", "'hushnote': cannot read"},
        {std::string(recording) + " could not be opened", "hushnote could not be opened"},
        {"neighbour " + (directory.path() / "real" / "hushnote-notes" / "a.txt").string(),
            "neighbour " + (directory.path() / "real" / "hushnote-notes" / "a.txt").string()},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(logger.redactRecordings(text), expected);
    }

    // record applies the same redaction to the message and to metadata values.
    logger.record(Level::error, "dictation.state", cases[0].first, {{"errorDescription", cases[1].first}});
    const auto lines = readLines(active());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["message"], cases[0].second);
    EXPECT_EQ(lines[0]["metadata"]["errorDescription"], cases[1].second);
}

TEST_F(DiagnosticsLoggerTest, ErrorEntryMergesErrorDetailsOverCallerKeys)
{
    DiagnosticsLogger logger(logs(), clock);
    // The caller's errorCode is overwritten by the error's own code, while keys the error does not
    // supply, such as context, are kept.
    logger.error("dictation",
        std::make_exception_ptr(MicrophoneRecorderError(MicrophoneRecorderError::Kind::emptyRecording)),
        "Operation failed", {{"errorCode", "caller"}, {"context", "Audio finalization"}});
    const auto lines = readLines(active());
    ASSERT_EQ(lines.size(), 1u);
    const auto metadata = lines[0]["metadata"];
    EXPECT_EQ(lines[0]["level"], "error");
    EXPECT_EQ(metadata["errorCode"], "4");
    EXPECT_EQ(metadata["errorType"], "HushnoteApp.MicrophoneRecorderError");
    EXPECT_EQ(metadata["errorDomain"], "HushnoteApp.MicrophoneRecorderError");
    EXPECT_EQ(metadata["context"], "Audio finalization");
    // A non-empty stack trace is added to the entry.
    EXPECT_FALSE(metadata["stackTrace"].get<std::string>().empty());
}

// A platform error whose description is a generic sentence. The expected message below shows that,
// for this error, userMessage names the domain and code instead.
class GenericPlatformError : public Error {
public:
    std::string description() const override { return "The operation couldn\u2019t be completed."; }
    std::string typeName() const override { return "Foundation.CocoaError"; }
    std::string domain() const override { return "NSCocoaErrorDomain"; }
    int code() const override { return 4; }
};

TEST(DiagnosticsError, UserMessageUsesTheDescriptionOrTheDomainAndCode)
{
    // An error with a specific description yields the action, the word failed, and that
    // description.
    EXPECT_EQ(DiagnosticsError::userMessage(std::make_exception_ptr(MicrophoneRecorderError(
                                                MicrophoneRecorderError::Kind::permissionDenied)),
                  "Recording"),
        "Recording failed: Microphone permission is required");
    EXPECT_EQ(DiagnosticsError::userMessage(std::make_exception_ptr(GenericPlatformError{}), "Recording"),
        "Recording failed (NSCocoaErrorDomain code 4)");
    // For a std::system_error the message uses what(), which here joins write with the text for
    // ENOSPC.
    EXPECT_EQ(DiagnosticsError::userMessage(
                  std::make_exception_ptr(std::system_error(ENOSPC, std::generic_category(), "write")), "Saving"),
        "Saving failed: write: No space left on device");
}

} // namespace
} // namespace hushnote
