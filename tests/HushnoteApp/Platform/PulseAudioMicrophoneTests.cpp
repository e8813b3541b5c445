/*
 * Tests the microphone path end to end against a PulseAudio test server, whose signal is a ramp in
 * which each sample is one more than the last. MicrophoneHarness wires the recorder, permissions
 * and capture source as the application does. Tests drive it by running coroutines on the loop
 * until they finish. The ramp lets tests prove that a recording has no gaps and starts near the
 * press. dictationStreams() reads pactl output to check whether the recorder's stream is corked
 * between dictations.
 */
#include "HushnoteApp/LaunchAtLoginController.h"
#include "HushnoteApp/MicrophoneRecorder.h"
#include "HushnoteApp/MicrophoneRecorderError.h"
#include "HushnoteApp/Platform/DesktopPermissions.h"
#include "HushnoteApp/Platform/PulseAudioCaptureSource.h"
#include "tests/Fakes/FakePlatform.h"
#include "tests/Support/LoopWait.h"
#include "tests/Support/PulseAudioServer.h"
#include "tests/Support/TemporaryDirectory.h"
#include "tests/Support/TestProcess.h"
#include "tests/Support/WavFile.h"

#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

namespace hushnote {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The recorder as the application builds it, on whatever server PULSE_SERVER names.
struct MicrophoneHarness {
    // Spawns the coroutine on the loop and runs the loop until the completion handler fires. It
    // returns the coroutine's exception, which is null on success. The locals are captured by
    // reference, which holds because the loop is run until `done`.
    std::exception_ptr run(asio::awaitable<void> operation)
    {
        std::exception_ptr result;
        bool done = false;
        asio::co_spawn(loop, std::move(operation), [&](std::exception_ptr e) {
            result = e;
            done = true;
        });
        EXPECT_TRUE(testing::runLoopUntil(loop, [&] { return done; }));
        return result;
    }
    // The permission request runs on DesktopPermissions' executor, the one-thread pool, while the
    // loop waits for the result.
    bool authorize()
    {
        bool granted = false;
        run([&]() -> asio::awaitable<void> { granted = co_await permissions.requestMicrophone(); }());
        return granted;
    }
    // Leaves the loop running for `duration`, as between dictations.
    void idle(std::chrono::milliseconds duration)
    {
        // The predicate is never true, so the loop runs for the whole duration.
        testing::runLoopUntil(loop, [] { return false; }, duration);
    }
    std::vector<fs::path> recordings() const
    {
        // Lists the recording directory, or returns empty if it does not exist yet.
        std::vector<fs::path> out;
        if (fs::exists(temporary.path() / "Hushnote")) {
            for (const auto& entry : fs::directory_iterator(temporary.path() / "Hushnote")) {
                out.push_back(entry.path());
            }
        }
        return out;
    }
    // Maps a failed start() to its error kind and returns nullopt on success. Any other exception
    // type escapes the catch and fails the test.
    std::optional<MicrophoneRecorderError::Kind> startError()
    {
        if (const auto error = run(recorder.start())) {
            try {
                std::rethrow_exception(error);
            } catch (const MicrophoneRecorderError& e) {
                return e.kind();
            }
        }
        return std::nullopt;
    }
    // Waits until the file holds at least `seconds` of audio.
    bool waitForAudio(double seconds)
    {
        const auto file = *recorder.outputURL();
        // 16000 samples per second at 2 bytes, mono, is 32000 bytes per second after the 44-byte
        // header. For 0.5 s that is 44 + 16000 = 16044 bytes.
        const auto bytes = static_cast<std::uintmax_t>(44 + seconds * 32000);
        return testing::runLoopUntil(loop, [&] { return fs::file_size(file) >= bytes; });
    }

    testing::TemporaryDirectory temporary;
    asio::io_context loop;
    // DesktopPermissions gets the pool executor, not the loop's, so its blocking work stays off
    // the loop.
    asio::thread_pool blocking{1};
    testing::FakeKeystrokeSender keystrokes;
    PulseAudioCaptureSource source;
    LaunchAtLoginController launchAtLogin{temporary.path() / "autostart", "/usr/bin/hushnote"};
    DesktopPermissions permissions{blocking.get_executor(), keystrokes, source, launchAtLogin};
    SystemClock clock;
    // Declared last, so it is destroyed first, before the permissions, source and loop it uses.
    MicrophoneRecorder recorder{loop.get_executor(), permissions, source, temporary.path() / "Hushnote", clock};
};

// The recorder's streams at the server ("Dictation"), in the order pactl lists them.
struct DictationStream {
    std::string index;
    bool corked = false;
};
std::vector<DictationStream> dictationStreams(const testing::PulseAudioServer& server)
{
    // LC_ALL=C keeps pactl's labels in English so the text matches below.
    testing::TestProcess pactl(testing::TestProcess::Options{
        {"pactl", "list", "source-outputs"}, {{"PULSE_SERVER", server.address()}, {"LC_ALL", "C"}}, {}, true, false});
    std::vector<DictationStream> streams;
    std::vector<DictationStream> all;
    std::vector<bool> isDictation;
    // Each "Source Output #N" line opens a block, and its index is the text after '#'. Later
    // "Corked" and media.name lines belong to the latest block. Blocks seen before the first
    // header are ignored.
    while (const auto line = pactl.readLine(10s)) {
        if (line->starts_with("Source Output #")) {
            all.push_back({line->substr(std::string_view("Source Output #").size()), false});
            isDictation.push_back(false);
        } else if (!all.empty() && line->find("Corked: yes") != std::string::npos) {
            all.back().corked = true;
        } else if (!all.empty() && line->find("media.name = \"Dictation\"") != std::string::npos) {
            isDictation.back() = true;
        }
    }
    // Keeps only the blocks named "Dictation", in pactl's order, with their corked state.
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (isDictation[i]) {
            streams.push_back(all[i]);
        }
    }
    return streams;
}

// Generous, for a loaded machine: a recording that begins later has dropped its first words.
constexpr double kNoLaterThanMs = 250.0;

// Milliseconds from the press to the first recorded sample's place in the ramp (negative:
// the recording holds audio from before the press). The ramp wraps every 4 s; the 16-bit
// difference is exact within 2 s either way.
double millisecondsFromPress(std::uint64_t pressedAt, std::int16_t firstSample)
{
    // Both values are reduced to 16 bits, so the difference survives the ramp's wrap. For example,
    // pressedAt 65530 and first sample 10 differ by 16, giving 1 ms; pressedAt 1000 and first
    // sample 680 give -320, or -20 ms. At 16 kHz that is 16 samples per millisecond.
    const auto offset = static_cast<std::int16_t>(
        static_cast<std::uint16_t>(firstSample) - static_cast<std::uint16_t>(pressedAt));
    return offset / 16.0;
}

// Every sample one more than the one before: nothing lost, doubled or reordered.
void expectConsecutive(const std::vector<std::int16_t>& samples)
{
    for (std::size_t i = 1; i < samples.size(); ++i) {
        // Comparing as uint16 lets 32767 be followed by -32768, as the ramp wraps. FAIL() returns
        // at the first gap, so only one is reported.
        if (static_cast<std::uint16_t>(samples[i]) != static_cast<std::uint16_t>(samples[i - 1] + 1)) {
            FAIL() << "gap at sample " << i << ": " << samples[i - 1] << " then " << samples[i];
        }
    }
}

TEST(PulseAudioMicrophone, RecordsTheDefaultSourceAsA16kMonoWavWithoutGaps)
{
    testing::PulseAudioServer server;
    MicrophoneHarness h;
    // The first start() asks for the microphone itself, so the state moves from notDetermined to
    // authorized.
    EXPECT_EQ(h.permissions.microphoneAuthorization(), PermissionState::notDetermined);
    ASSERT_FALSE(h.startError());
    EXPECT_EQ(h.permissions.microphoneAuthorization(), PermissionState::authorized);
    // A second start() during a recording is refused with alreadyRecording.
    EXPECT_EQ(h.startError(), MicrophoneRecorderError::Kind::alreadyRecording);
    ASSERT_TRUE(h.waitForAudio(0.5));
    const auto file = h.recorder.stop();
    const auto wav = testing::WavFile::read(file);
    ASSERT_TRUE(wav);
    EXPECT_TRUE(wav->isPcm16Wav());
    EXPECT_EQ(wav->sampleRate, 16000);
    EXPECT_EQ(wav->channels, 1);
    // 8000 samples is 0.5 s at 16 kHz, the amount waited for above.
    EXPECT_GE(wav->samples.size(), 8000u);
    expectConsecutive(wav->samples);
    // The size equals header plus samples, so the file holds no chunks beyond the data.
    EXPECT_EQ(fs::file_size(file), 44 + 2 * wav->samples.size()) << "the canonical 44-byte header";
}

TEST(PulseAudioMicrophone, ASourceThatDeliversNothingGivesAnEmptyRecording)
{
    // The second argument starts the server without feeding samples, which setFeeding(true) later
    // turns back on.
    testing::PulseAudioServer server(testing::PulseAudioServer::rampSignal, false);
    MicrophoneHarness h;
    ASSERT_FALSE(h.startError());
    const auto file = *h.recorder.outputURL();
    try {
        // stop() must throw emptyRecording, and the empty file must be deleted.
        h.recorder.stop();
        FAIL() << "a recording without audio was returned";
    } catch (const MicrophoneRecorderError& error) {
        EXPECT_EQ(error.kind(), MicrophoneRecorderError::Kind::emptyRecording);
    }
    EXPECT_FALSE(fs::exists(file));
    // Let the capture thread's read end before the server goes, as a real device would.
    server.setFeeding(true);
}

TEST(PulseAudioMicrophone, ASourceThatDisappearsEndsTheRecordingKeepingWhatWasCaptured)
{
    testing::PulseAudioServer server;
    MicrophoneHarness h;
    int ended = 0;
    h.recorder.onCaptureEnded = [&] { ++ended; };
    ASSERT_FALSE(h.startError());
    ASSERT_TRUE(h.waitForAudio(0.3));
    // Removing the source ends capture. onCaptureEnded must fire once, and stop() still returns
    // what was recorded: at least 4800 samples, or 0.3 s.
    server.removeSource();
    ASSERT_TRUE(testing::runLoopUntil(h.loop, [&] { return ended == 1; }));
    const auto wav = testing::WavFile::read(h.recorder.stop());
    ASSERT_TRUE(wav);
    EXPECT_GE(wav->samples.size(), 4800u);
    expectConsecutive(wav->samples);
}

TEST(PulseAudioMicrophone, WithoutASoundServerThePermissionIsDenied)
{
    testing::TemporaryDirectory nowhere;
    ::setenv("PULSE_SERVER", ("unix:" + (nowhere.path() / "no-server").string()).c_str(), 1);
    MicrophoneHarness h;
    EXPECT_EQ(h.startError(), MicrophoneRecorderError::Kind::permissionDenied);
    EXPECT_EQ(h.permissions.microphoneAuthorization(), PermissionState::denied);
    // Passes when the recording directory is absent or empty, so a failed start leaves no file.
    EXPECT_FALSE(fs::exists(h.temporary.path() / "Hushnote") && !fs::is_empty(h.temporary.path() / "Hushnote"));
    ::unsetenv("PULSE_SERVER");
}

TEST(PulseAudioMicrophone, BetweenDictationsTheStreamStaysCorkedAndNothingIsRecorded)
{
    testing::PulseAudioServer server;
    MicrophoneHarness h;
    ASSERT_TRUE(h.authorize());
    // prepare() opens a stream ahead of time. The test waits until the recorder reports it paused.
    h.recorder.prepare();
    ASSERT_TRUE(testing::runLoopUntil(h.loop, [&] { return h.recorder.hasPausedStream(); }));
    const auto ahead = dictationStreams(server);
    ASSERT_EQ(ahead.size(), 1u);
    EXPECT_TRUE(ahead[0].corked) << "no audio flows before the first press";
    h.idle(300ms);
    EXPECT_TRUE(h.recordings().empty());

    // Two rounds show the same stream is uncorked and corked again each time, not reopened.
    for (int dictation = 0; dictation < 2; ++dictation) {
        ASSERT_FALSE(h.startError());
        EXPECT_FALSE(h.recorder.hasPausedStream());
        // The press asks the server to uncork without waiting for its answer; audio in the file
        // shows the answer came.
        ASSERT_TRUE(h.waitForAudio(0.2));
        const auto recording = dictationStreams(server);
        ASSERT_EQ(recording.size(), 1u);
        EXPECT_EQ(recording[0].index, ahead[0].index) << "the press resumes the stream opened ahead";
        EXPECT_FALSE(recording[0].corked);
        // Removing each recording keeps recordings() empty, so the idle check afterwards sees only
        // new files.
        fs::remove(h.recorder.stop());

        EXPECT_TRUE(h.recorder.hasPausedStream());
        const auto after = dictationStreams(server);
        ASSERT_EQ(after.size(), 1u);
        EXPECT_EQ(after[0].index, ahead[0].index);
        EXPECT_TRUE(after[0].corked) << "corked again once the dictation ends";
        h.idle(300ms);
        EXPECT_TRUE(h.recordings().empty()) << "nothing is written between dictations";
    }
}

TEST(PulseAudioMicrophone, EachRecordingBeginsAtItsPressWithoutAudioFromTheIdleTimeBefore)
{
    testing::PulseAudioServer server;
    MicrophoneHarness h;
    ASSERT_TRUE(h.authorize());
    h.recorder.prepare();
    ASSERT_TRUE(testing::runLoopUntil(h.loop, [&] { return h.recorder.hasPausedStream(); }));
    for (int dictation = 0; dictation < 3; ++dictation) {
        // Long enough that audio kept from the idle time would show.
        h.idle(400ms);
        // The server's position just before start() is the press. The recording's first sample is
        // compared with it.
        const auto pressedAt = server.position();
        ASSERT_FALSE(h.startError());
        ASSERT_TRUE(h.waitForAudio(0.3));
        const auto wav = testing::WavFile::read(h.recorder.stop());
        ASSERT_TRUE(wav);
        ASSERT_FALSE(wav->samples.empty());
        const double offset = millisecondsFromPress(pressedAt, wav->samples.front());
        // The feed moves in 10 ms blocks and the server hands over 10 ms fragments. How soon
        // after the press is the benchmark's to measure; here only that the words at the
        // press are not dropped.
        EXPECT_GE(offset, -20.0) << "dictation " << dictation << " holds audio from before its press";
        EXPECT_LE(offset, kNoLaterThanMs) << "dictation " << dictation << " lost its first words";
        expectConsecutive(wav->samples);
    }
}

TEST(PulseAudioMicrophone, APausedStreamThatEndsBetweenDictationsIsReportedAndReopened)
{
    testing::PulseAudioServer server;
    MicrophoneHarness h;
    int ended = 0;
    h.recorder.onPausedStreamEnded = [&] { ++ended; };
    ASSERT_TRUE(h.authorize());
    h.recorder.prepare();
    ASSERT_TRUE(testing::runLoopUntil(h.loop, [&] { return h.recorder.hasPausedStream(); }));
    const auto before = dictationStreams(server);
    ASSERT_EQ(before.size(), 1u);

    // Ending the paused stream at the server must fire onPausedStreamEnded once and bring a new
    // corked stream with a different index.
    server.killSourceOutput(before[0].index);
    const bool reopened = testing::runLoopUntil(h.loop, [&] { return ended == 1 && h.recorder.hasPausedStream(); });
    ASSERT_TRUE(reopened) << "ended " << ended << ", paused stream " << h.recorder.hasPausedStream()
                          << ", streams " << dictationStreams(server).size();
    const auto after = dictationStreams(server);
    ASSERT_EQ(after.size(), 1u);
    EXPECT_NE(after[0].index, before[0].index);
    EXPECT_TRUE(after[0].corked);

    // A dictation on the reopened stream must still start at its press and have no gaps.
    const auto pressedAt = server.position();
    ASSERT_FALSE(h.startError());
    ASSERT_TRUE(h.waitForAudio(0.3));
    const auto wav = testing::WavFile::read(h.recorder.stop());
    ASSERT_TRUE(wav);
    ASSERT_FALSE(wav->samples.empty());
    const double offset = millisecondsFromPress(pressedAt, wav->samples.front());
    EXPECT_GE(offset, -20.0);
    EXPECT_LE(offset, kNoLaterThanMs);
    expectConsecutive(wav->samples);
}

} // namespace
} // namespace hushnote
