/*
 * Checks DictationHistory, which stores dictated text as one JSON object per line in a single file
 * readable only by its owner. Tests write through append, read back through entries, and inspect
 * the raw file and its permission bits directly. prune removes entries by age and clear removes
 * the whole file; pruning also deletes the file when nothing is left.
 */
#include "HushnoteApp/DictationHistory.h"

#include "tests/Support/TemporaryDirectory.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <algorithm>

namespace hushnote {
namespace {

using namespace std::chrono_literals;

// Builds a wall-clock time from whole seconds since the epoch.
WallTime at(std::int64_t seconds)
{
    return WallTime(std::chrono::seconds(seconds));
}

mode_t modeOf(const std::filesystem::path& file)
{
    struct stat info{};
    EXPECT_EQ(::stat(file.c_str(), &info), 0);
    // Masks off the file-type bits so only permission bits such as 0600 are compared.
    return info.st_mode & 0777;
}

TEST(DictationHistory, KeepsOneJSONObjectPerDictationReadableByTheUserAlone)
{
    testing::TemporaryDirectory directory;
    const DictationHistory history(directory.path() / DictationHistory::kFileName);
    EXPECT_TRUE(history.entries().empty());

    // The quotes and newline in the text must survive JSON escaping so the entry still occupies
    // one line; the window class is optional, as the second entry shows.
    const DictationHistoryEntry first{"Ship it on \"Monday\".\nThen rest.", at(1'765'652'700), "kitty"};
    const DictationHistoryEntry second{"Second thought", at(1'765'652'760), std::nullopt};
    history.append(first);
    history.append(second);
    EXPECT_EQ(modeOf(history.file()), 0600);
    // entries returns the newest entry first, the reverse of append order.
    EXPECT_EQ(history.entries(), (std::vector<DictationHistoryEntry>{second, first}));

    const auto text = testing::readFile(history.file());
    const auto newline = text.find('\n');
    ASSERT_NE(newline, std::string::npos);
    EXPECT_EQ(nlohmann::json::parse(text.substr(0, newline)),
        nlohmann::json::parse(R"({"text": "Ship it on \"Monday\".\nThen rest.", "time": "2025-12-13T19:05:00Z", "windowClass": "kitty"})"));
    // Two entries give exactly two newline-terminated lines.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);

    // A file someone else made readable is made private before more text goes in; a line that
    // does not read as an entry is skipped.
    ::chmod(history.file().c_str(), 0644);
    testing::writeFile(history.file(), text + "not json\n{\"text\": 3}\n");
    ::chmod(history.file().c_str(), 0644);
    const DictationHistoryEntry third{"Third", at(1'765'652'820), "firefox"};
    // The new line lands after the two bad lines, yet entries still lists exactly three.
    history.append(third);
    EXPECT_EQ(modeOf(history.file()), 0600);
    EXPECT_EQ(history.entries(), (std::vector<DictationHistoryEntry>{third, second, first}));

    history.clear();
    EXPECT_FALSE(std::filesystem::exists(history.file()));
    // Clearing when the file is already gone is not an error.
    EXPECT_NO_THROW(history.clear());
}

TEST(DictationHistory, PruningKeepsTheChosenNumberOfDays)
{
    testing::TemporaryDirectory directory;
    const DictationHistory history(directory.path() / DictationHistory::kFileName);
    const auto now = at(1'765'652'700);
    const DictationHistoryEntry old{"ten days ago", now - 240h, std::nullopt};
    const DictationHistoryEntry week{"six days ago", now - 144h, std::nullopt};
    const DictationHistoryEntry today{"today", now - 1h, "code"};
    for (const auto& entry : {old, week, today}) {
        history.append(entry);
    }
    // Ages are 240, 144 and 1 hours; a 30-day window keeps all three, and a 7-day window (168
    // hours) drops only the 240-hour entry.
    EXPECT_EQ(history.prune(now, 30), 0u);
    EXPECT_EQ(history.prune(now, 7), 1u);
    EXPECT_EQ(history.entries(), (std::vector<DictationHistoryEntry>{today, week}));
    // Pruning rewrites the file and keeps its private mode.
    EXPECT_EQ(modeOf(history.file()), 0600);
    // A 1-day window (24 hours) drops the 144-hour entry.
    EXPECT_EQ(history.prune(now, 1), 1u);
    EXPECT_EQ(history.entries(), std::vector<DictationHistoryEntry>{today});
    // Nothing left: no file left.
    EXPECT_EQ(history.prune(now + 48h, 1), 1u);
    // Measured from 48 hours later, the last entry is 49 hours old, so a 1-day window removes it.
    EXPECT_FALSE(std::filesystem::exists(history.file()));
}

} // namespace
} // namespace hushnote
