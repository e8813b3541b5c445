#pragma once

#include "Foundation/Async.h"
#include "Foundation/Clock.h"
#include "HushnoteApp/Platform/AudioCapture.h"
#include "HushnoteApp/Platform/PlatformServices.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace hushnote {

namespace detail {
struct RecordingSession;
} // namespace detail

// Records the default microphone into a private WAV file (16 kHz, mono, 16-bit little-endian
// PCM) while the dictation key is held. Capture runs on a thread of its own, one per
// recording; every member runs on the main loop executor given at construction. The
// collaborators must outlive the recorder.
//
// Between dictations the recorder keeps its capture stream connected but paused (where the
// source can pause one), so a press only resumes it instead of connecting anew: no audio
// flows, nothing is buffered and no file exists while no dictation runs, and each recording
// begins with what is captured after the press.
class MicrophoneRecorder final : public AudioRecorder {
public:
    // A finished file of this size or less holds no audio.
    static constexpr std::uintmax_t kEmptyRecordingBytes = 44;
    // Samples per read from the stream: 10 ms, so a stop waits at most that long.
    static constexpr std::size_t kChunkSamples = 160;

    // `directory` is where recordings go (created private, mode 0700); see defaultDirectory().
    MicrophoneRecorder(Executor mainLoop, Permissions& permissions, AudioCaptureSource& source,
        std::filesystem::path directory, const Clock& clock);
    ~MicrophoneRecorder() override;

    MicrophoneRecorder(const MicrophoneRecorder&) = delete;
    MicrophoneRecorder& operator=(const MicrophoneRecorder&) = delete;

    // Returns once the capture stream runs. Throws MicrophoneRecorderError (alreadyRecording,
    // permissionDenied, failedToStart) or std::filesystem::filesystem_error.
    asio::awaitable<void> start() override;
    std::optional<WallTime> startedAt() const override { return startedAt_; }
    // Takes what is still buffered, closes the file and returns it (the caller owns it).
    // Throws MicrophoneRecorderError (notRecording, emptyRecording; an empty file is deleted)
    // or std::filesystem::filesystem_error. Idle afterwards in every case.
    std::filesystem::path stop() override;

    const std::optional<std::filesystem::path>& outputURL() const { return outputURL_; }

    // Opens the capture stream ahead, paused, in the background, once the microphone is
    // authorized; later dictations keep theirs paused afterwards. Does nothing while a
    // stream is kept, opening or recording, or when the source cannot pause one.
    void prepare();
    // Whether a paused stream is kept for the next dictation.
    bool hasPausedStream() const { return standby_ != nullptr; }

    // Runs on the main loop when the paused stream ends by itself between dictations (the
    // server restarted, the stream was killed). The recorder opens another one, up to three
    // times in a row; after that the next dictation connects as it starts.
    std::function<void()> onPausedStreamEnded;

    void setKeepsSamples(bool keeps) override { keepsSamples_ = keeps; }
    Samples samplesSoFar(std::size_t from) const override;

    // Runs on the main loop when the stream ends by itself mid-recording (the source went
    // away). The captured audio stays in the file until stop().
    std::function<void()> onCaptureEnded;

    // ApplicationPaths::recordingsDirectory(): private to this user.
    static std::filesystem::path defaultDirectory();
    // Every recording's file name ends with this (a UUID before it).
    static constexpr std::string_view recordingSuffix = "-whisper.wav";
    // Deletes recordings a crashed run left in `directory`: "-whisper.wav" files that no
    // running recording holds. Returns the deleted files; a missing directory gives none.
    static std::vector<std::filesystem::path> deleteLeftoverRecordings(const std::filesystem::path& directory);

private:
    asio::awaitable<void> openStream(std::shared_ptr<detail::RecordingSession> session);
    void endSession();
    void keepPaused(std::unique_ptr<AudioCaptureStream> stream);
    void pausedStreamOpened(std::unique_ptr<AudioCaptureStream> stream);
    void pausedStreamEnded(std::uint64_t generation);

    Executor mainLoop_;
    Permissions& permissions_;
    AudioCaptureSource& source_;
    std::filesystem::path directory_;
    const Clock& clock_;

    bool starting_ = false;
    std::shared_ptr<detail::RecordingSession> session_;
    std::thread captureThread_;
    std::optional<std::filesystem::path> outputURL_;
    std::optional<WallTime> startedAt_;
    std::unique_ptr<AudioCaptureStream> standby_;
    // Tells a stale end notice from one about the stream kept now.
    std::uint64_t standbyGeneration_ = 0;
    std::thread standbyThread_;
    bool standbyOpening_ = false;
    int standbyLossesInARow_ = 0;
    bool keepsSamples_ = false;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

} // namespace hushnote
