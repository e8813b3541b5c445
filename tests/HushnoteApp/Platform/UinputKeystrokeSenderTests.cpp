/*
 * Tests the uinput paste sender in two ways. Its Ctrl+V event list is written into a pipe and read
 * back, both as raw records and through an EvdevKeyReader watching Left Ctrl, so the sequence
 * matches what a keyboard sends. Paths that are missing, or that are plain files, must make
 * create() fail. Such a sender must refuse delivery, name the path in its explanation, throw from
 * sendPaste() and write nothing.
 */
#include "HushnoteApp/Platform/EvdevKeyReader.h"
#include "HushnoteApp/Platform/UinputKeystrokeSender.h"
#include "HushnoteApp/TextInserterError.h"
#include "tests/Support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

namespace hushnote {
namespace {

TEST(UinputKeystrokeSender, WritesCtrlVAsFourSeparateKeyChangesByPosition)
{
    // A pipe receives the events, so writeEvents() can be checked without a uinput device.
    int pipe[2];
    ASSERT_EQ(::pipe(pipe), 0);
    ASSERT_TRUE(UinputKeystrokeSender::writeEvents(pipe[1], UinputKeystrokeSender::pasteEvents()));
    ::close(pipe[1]);

    std::vector<std::tuple<int, int, int>> written;
    input_event event;
    std::vector<input_event> records;
    // Reads whole input_event records until the write end is closed.
    while (::read(pipe[0], &event, sizeof event) == static_cast<ssize_t>(sizeof event)) {
        written.emplace_back(event.type, event.code, event.value);
        records.push_back(event);
    }
    ::close(pipe[0]);
    // Each key change is followed by its own SYN_REPORT, so Ctrl and V change in separate reports.
    const std::vector<std::tuple<int, int, int>> expected{{EV_KEY, KEY_LEFTCTRL, 1}, {EV_SYN, SYN_REPORT, 0},
        {EV_KEY, KEY_V, 1}, {EV_SYN, SYN_REPORT, 0}, {EV_KEY, KEY_V, 0}, {EV_SYN, SYN_REPORT, 0},
        {EV_KEY, KEY_LEFTCTRL, 0}, {EV_SYN, SYN_REPORT, 0}};
    EXPECT_EQ(written, expected);

    // Read back as a keyboard would be: Ctrl held around V, released at the end.
    EvdevKeyReader reader(KEY_LEFTCTRL);
    std::vector<EvdevKeyReader::Report> reports;
    for (const auto& record : records) {
        if (const auto report = reader.handle(1, record)) {
            reports.push_back(*report);
        }
    }
    // Of the eight records only three give a report: Ctrl down, V down (another key during the
    // hold) and Ctrl up. The V release and the SYN records give nothing.
    EXPECT_EQ(reports, (std::vector<EvdevKeyReader::Report>{EvdevKeyReader::Report::keyDown,
                           EvdevKeyReader::Report::otherKeyDown, EvdevKeyReader::Report::keyUp}));
}

TEST(UinputKeystrokeSender, WithoutAUinputDeviceNothingIsCreatedAndNothingClaimsDelivery)
{
    testing::TemporaryDirectory directory;
    const auto missing = directory.path() / "uinput";
    EXPECT_FALSE(UinputKeystrokeSender::available(missing));

    // A file that is writable but no uinput device refuses the device requests.
    const auto plain = directory.path() / "not-uinput";
    testing::writeFile(plain, "");
    // The check passes for a writable plain file, so refusal has to come from create() itself.
    EXPECT_TRUE(UinputKeystrokeSender::available(plain));
    for (const auto& path : {missing, plain}) {
        SCOPED_TRACE(path.string());
        UinputKeystrokeSender sender(path);
        EXPECT_FALSE(sender.create());
        EXPECT_FALSE(sender.canDeliver());
        // The explanation names the path, so a user can see which device was tried.
        EXPECT_NE(sender.explanation().find(path.string()), std::string::npos) << sender.explanation();
        try {
            // Without a created device, sendPaste() must throw rather than return as if the paste
            // were sent.
            sender.sendPaste();
            ADD_FAILURE() << "a paste was claimed";
        } catch (const TextInserterError& error) {
            EXPECT_EQ(error.kind(), TextInserterError::Kind::eventCreationFailed);
        }
    }
    // The file stays empty, so no events went to a path that is not a device.
    EXPECT_EQ(testing::readFile(plain), "") << "nothing was written to a device that was never created";
}

} // namespace
} // namespace hushnote
