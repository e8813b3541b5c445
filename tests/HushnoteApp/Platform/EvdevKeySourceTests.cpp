/*
 * Tests two layers of dictation-key reading from Linux input events. EvdevKeyReader is a state
 * machine: it is given one record at a time, tagged with a device number, and returns a report
 * only when the held state of the watched key changes, or when another input counts as a chord.
 * EvdevKeySource is driven through named pipes in a temporary directory. The pipes are read the
 * way event devices are, so the tests can write real input_event records and watch the reports
 * arrive on an asio loop. The last two tests cover availability checks and the kernel-side device
 * check.
 */
#include "HushnoteApp/Platform/EvdevKeyReader.h"
#include "HushnoteApp/Platform/EvdevKeySource.h"
#include "tests/Support/LoopWait.h"
#include "tests/Support/TemporaryDirectory.h"

#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace hushnote {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Report = EvdevKeyReader::Report;

// Builds an EV_KEY record. As with kernel input, value 1 is a press, 0 a release and 2 an
// autorepeat. The time fields stay zero.
input_event key(int code, int value)
{
    input_event event{};
    event.type = EV_KEY;
    event.code = static_cast<unsigned short>(code);
    event.value = value;
    return event;
}

// Builds an EV_REL record, such as pointer motion (REL_X) or a wheel step (REL_WHEEL).
input_event relative(int code, int value)
{
    input_event event{};
    event.type = EV_REL;
    event.code = static_cast<unsigned short>(code);
    event.value = value;
    return event;
}

// The SYN_REPORT record that closes a batch. Its value stays zero.
input_event sync()
{
    input_event event{};
    event.type = EV_SYN;
    event.code = SYN_REPORT;
    return event;
}

// Each case runs on a fresh reader. Every step either feeds one record or removes a device, and
// its returned optional report is compared. Every case must end with the key released.
TEST(EvdevKeyReader, FollowsTheKeyAcrossDevicesRepeatsChordsAndVanishing)
{
    struct Step {
        enum { event, vanish } kind;
        int device;
        input_event record;
        // nullopt means the step must produce no report at all.
        std::optional<Report> expected;
    };
    const auto down = key(KEY_RIGHTCTRL, 1);
    const auto up = key(KEY_RIGHTCTRL, 0);
    const auto repeat = key(KEY_RIGHTCTRL, 2);
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    // In the two-keyboard case, device 2's second release comes after the key is already up. It
    // must stay silent, so a duplicate release is not reported twice.
    const Case cases[] = {
        {"down, repeats, up", {{Step::event, 1, down, Report::keyDown}, {Step::event, 1, repeat, std::nullopt},
                                  {Step::event, 1, sync(), std::nullopt}, {Step::event, 1, repeat, std::nullopt},
                                  {Step::event, 1, up, Report::keyUp}}},
        {"other keys alone say nothing; during a hold they make a chord once per press",
            {{Step::event, 1, key(KEY_C, 1), std::nullopt}, {Step::event, 1, key(KEY_C, 0), std::nullopt},
                {Step::event, 1, down, Report::keyDown}, {Step::event, 1, key(KEY_C, 1), Report::otherKeyDown},
                {Step::event, 1, key(KEY_C, 2), std::nullopt}, {Step::event, 1, key(KEY_C, 0), std::nullopt},
                {Step::event, 1, up, Report::keyUp}}},
        {"two keyboards: held until the last one lets go",
            {{Step::event, 1, down, Report::keyDown}, {Step::event, 2, down, std::nullopt},
                {Step::event, 1, up, std::nullopt}, {Step::event, 2, key(KEY_A, 1), Report::otherKeyDown},
                {Step::event, 2, up, Report::keyUp}, {Step::event, 2, up, std::nullopt}}},
        {"a click or a scroll during a hold makes a chord; pointer motion and input outside a hold do not",
            {{Step::event, 2, key(BTN_LEFT, 1), std::nullopt}, {Step::event, 2, relative(REL_WHEEL, 1), std::nullopt},
                {Step::event, 1, down, Report::keyDown}, {Step::event, 2, relative(REL_X, 5), std::nullopt},
                {Step::event, 2, relative(REL_WHEEL, -1), Report::otherKeyDown},
                {Step::event, 2, relative(REL_HWHEEL_HI_RES, 60), Report::otherKeyDown},
                {Step::event, 2, key(BTN_RIGHT, 1), Report::otherKeyDown}, {Step::event, 2, key(BTN_RIGHT, 0), std::nullopt},
                {Step::event, 1, up, Report::keyUp}}},
        {"a keyboard that vanishes while holding releases the key",
            {{Step::event, 3, down, Report::keyDown}, {Step::vanish, 3, {}, Report::keyUp},
                {Step::vanish, 3, {}, std::nullopt}}},
        {"a vanishing keyboard that held nothing changes nothing",
            {{Step::event, 1, down, Report::keyDown}, {Step::vanish, 2, {}, std::nullopt},
                {Step::event, 1, up, Report::keyUp}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new reader per case keeps one case's held state from leaking into the next.
        EvdevKeyReader reader(KEY_RIGHTCTRL);
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            SCOPED_TRACE(i);
            const auto& step = c.steps[i];
            // Vanish steps go to removeDevice and ignore the record, which is left empty. Removing
            // a device that held the key is what produces keyUp there.
            const auto report
                = step.kind == Step::event ? reader.handle(step.device, step.record) : reader.removeDevice(step.device);
            EXPECT_EQ(report, step.expected);
        }
        EXPECT_FALSE(reader.isPressed());
    }
}

// resynchronize(device, pressed) sets a device's state directly and reports only changes. The
// first true gives keyDown, a repeated true gives nothing, and false gives keyUp.
TEST(EvdevKeyReader, ARecoveredStateAfterDroppedRecordsCounts)
{
    EvdevKeyReader reader(KEY_F13);
    EXPECT_EQ(reader.resynchronize(1, true), Report::keyDown);
    EXPECT_EQ(reader.resynchronize(1, true), std::nullopt);
    EXPECT_EQ(reader.resynchronize(1, false), Report::keyUp);
}

// Input devices played by named pipes in a directory that stands in for /dev/input; the
// source reads them exactly as it reads event devices.
struct FakeInputDirectory {
    // Creates a FIFO readable only by the owner. The name decides whether the source treats it as
    // an event device.
    fs::path add(const std::string& name)
    {
        const auto path = directory.path() / name;
        EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
        return path;
    }

    // Opens the writing end once the source reads the pipe (until then there is no reader).
    int connect(const fs::path& path)
    {
        // Opening a FIFO for writing with O_NONBLOCK fails with ENXIO while nobody has it open for
        // reading. So the loop retries, running the io_context 2 ms each round so the source gets
        // to open the pipe. It gives up after 20 s and returns -1.
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < deadline) {
            const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) {
                return fd;
            }
            EXPECT_EQ(errno, ENXIO);
            loop.run_for(2ms);
        }
        return -1;
    }

    // Writes all records in one call and expects the whole byte count back, so a batch arrives as
    // one piece.
    void write(int fd, std::vector<input_event> events)
    {
        const auto bytes = events.size() * sizeof(input_event);
        EXPECT_EQ(::write(fd, events.data(), bytes), static_cast<ssize_t>(bytes));
    }

    // Runs the loop until at least `count` reports have arrived. The tests assert on the result.
    bool waitFor(std::size_t count)
    {
        return testing::runLoopUntil(loop, [&] { return reports.size() >= count; });
    }

    // Member order matters: the directory and loop are built before the source that uses them, and
    // destroyed after it.
    testing::TemporaryDirectory directory;
    asio::io_context loop;
    std::vector<std::string> reports;
    // The filter accepts every device. Pipes are not real input devices, and the default kernel
    // check would refuse them.
    EvdevKeySource source{loop.get_executor(), KEY_RIGHTCTRL, directory.path(), [](int, int) { return true; }};
    // The first callback turns dictation-key edges into "down"/"up" and the second records chords
    // as "other". The remaining callbacks are left empty.
    KeyReports sink{[this](bool down) { reports.push_back(down ? "down" : "up"); },
        [this] { reports.push_back("other"); }, {}, {}, {}};
};

TEST(EvdevKeySource, ReadsKeyboardsPresentAtStartAndPluggedInLater)
{
    FakeInputDirectory input;
    const auto first = input.add("event0");
    // Not named event*, so the source never opens it and connect() on it would wait the full
    // timeout.
    input.add("mouse0"); // not an event device: never opened
    input.source.start(input.sink);
    // connect() succeeds only once the source reads the pipe, which proves files present at start
    // are opened.
    const int firstWriter = input.connect(first);
    ASSERT_GE(firstWriter, 0);

    // The autorepeat and the syncs add nothing, so one report ("down") is expected.
    input.write(firstWriter, {key(KEY_RIGHTCTRL, 1), sync(), key(KEY_RIGHTCTRL, 2), sync()});
    ASSERT_TRUE(input.waitFor(1));
    // Plugged in during the hold: its keys count too.
    const auto second = input.add("event7");
    // Succeeding here shows the source noticed a file created after start.
    const int secondWriter = input.connect(second);
    ASSERT_GE(secondWriter, 0);
    // The press on the second device gives "other". Its release gives nothing.
    input.write(secondWriter, {key(KEY_C, 1), sync(), key(KEY_C, 0), sync()});
    ASSERT_TRUE(input.waitFor(2));
    input.write(firstWriter, {key(KEY_RIGHTCTRL, 0), sync()});
    ASSERT_TRUE(input.waitFor(3));
    EXPECT_EQ(input.reports, (std::vector<std::string>{"down", "other", "up"}));

    // The first keyboard unplugged while it holds the key: a release.
    input.write(firstWriter, {key(KEY_RIGHTCTRL, 1), sync()});
    ASSERT_TRUE(input.waitFor(4));
    ::close(firstWriter);
    ASSERT_TRUE(input.waitFor(5));
    EXPECT_EQ(input.reports, (std::vector<std::string>{"down", "other", "up", "down", "up"}));

    // The other keyboard still works, and nothing arrives once stopped.
    input.write(secondWriter, {key(KEY_RIGHTCTRL, 1), sync(), key(KEY_RIGHTCTRL, 0), sync()});
    ASSERT_TRUE(input.waitFor(7));
    // Stopped, the source reads no device any more: nobody is left at the other end.
    input.source.stop();
    EXPECT_EQ(::open(second.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC), -1);
    EXPECT_EQ(errno, ENXIO);
    // Running the loop briefly checks that no late report is delivered after stop().
    input.loop.run_for(5ms);
    EXPECT_EQ(input.reports.size(), 7u);
    ::close(secondWriter);
}

TEST(EvdevKeySource, AMouseScrolledDuringTheHoldIsRead)
{
    FakeInputDirectory input;
    const auto keyboard = input.add("event0");
    const auto mouse = input.add("event1");
    input.source.start(input.sink);
    const int keyboardWriter = input.connect(keyboard);
    const int mouseWriter = input.connect(mouse);
    ASSERT_GE(keyboardWriter, 0);
    ASSERT_GE(mouseWriter, 0);
    input.write(keyboardWriter, {key(KEY_RIGHTCTRL, 1), sync()});
    ASSERT_TRUE(input.waitFor(1));
    // The coarse and hi-res wheel records each count as a chord, so one scroll batch yields two
    // "other" reports, and four reports in all.
    input.write(mouseWriter, {relative(REL_WHEEL, 1), relative(REL_WHEEL_HI_RES, 120), sync()});
    ASSERT_TRUE(input.waitFor(2));
    input.write(keyboardWriter, {key(KEY_RIGHTCTRL, 0), sync()});
    ASSERT_TRUE(input.waitFor(4));
    EXPECT_EQ(input.reports, (std::vector<std::string>{"down", "other", "other", "up"}));
    ::close(keyboardWriter);
    ::close(mouseWriter);
}

TEST(EvdevKeySource, AvailableOnlyWhereAKeyboardWithTheKeyCanBeRead)
{
    testing::TemporaryDirectory directory;
    const auto anyDevice = [](int, int) { return true; };
    // Both a missing directory and an empty one are unavailable.
    EXPECT_FALSE(EvdevKeySource::available(directory.path() / "missing", KEY_RIGHTCTRL, anyDevice));
    EXPECT_FALSE(EvdevKeySource::available(directory.path(), KEY_RIGHTCTRL, anyDevice));
    testing::writeFile(directory.path() / "mouse0", "");
    EXPECT_FALSE(EvdevKeySource::available(directory.path(), KEY_RIGHTCTRL, anyDevice)) << "only event devices count";
    testing::writeFile(directory.path() / "event3", "");
    // An empty regular file named event3 counts once the filter accepts it.
    EXPECT_TRUE(EvdevKeySource::available(directory.path(), KEY_RIGHTCTRL, anyDevice));
    // The kernel's answer decides by default: this file is no keyboard (as a readable game
    // controller would not be).
    EXPECT_FALSE(EvdevKeySource::available(directory.path(), KEY_RIGHTCTRL));
    int asked = 0;
    // The filter's second argument is the key. Asked about KEY_RIGHTCTRL while KEY_F13 is wanted,
    // it refuses. Only event3 is offered to it, hence one call.
    EXPECT_FALSE(EvdevKeySource::available(directory.path(), KEY_F13, [&](int, int key) {
        ++asked;
        return key == KEY_RIGHTCTRL;
    }));
    EXPECT_EQ(asked, 1) << "the filter is asked for the dictation key";

    // A missing directory cannot be watched.
    asio::io_context loop;
    // Constructing succeeds. Only start() fails, because it must watch the directory.
    EvdevKeySource source(loop.get_executor(), KEY_RIGHTCTRL, directory.path() / "missing");
    EXPECT_THROW(source.start(KeyReports{}), std::exception);
}

TEST(EvdevKeySource, TheKernelCheckRefusesWhatIsNotAnInputDevice)
{
    testing::TemporaryDirectory directory;
    // A regular file holding one zero-filled record: readable, but not an input device, so both
    // capability checks return false.
    testing::writeFile(directory.path() / "event0", std::string(sizeof(input_event), '\0'));
    const int fd = ::open((directory.path() / "event0").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_FALSE(EvdevKeySource::isKeyboardWithKey(fd, KEY_RIGHTCTRL));
    EXPECT_FALSE(EvdevKeySource::isPointer(fd));
    ::close(fd);
}

} // namespace
} // namespace hushnote
