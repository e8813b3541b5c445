#pragma once

#include "Foundation/Async.h"
#include "HushnoteApp/Platform/PlatformServices.h"
#include "HushnoteCore/PreviewAgreement.h"
#include "HushnoteCore/TranscriptionTypes.h"

#include <asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace hushnote {

// The words heard so far while a dictation records: every `interval` the audio recorded so
// far (its last 20 to 30 s once it is longer than one window) is transcribed again, and the
// overlay shows the words with the prefix two successive passes agree on settled. A pass
// runs while the next ticks come and go: those ticks are skipped, never queued. stop() raises
// the pass's cancellation flag, so the dictation's own transcription, queued behind it on the
// transcriber, starts within a decoder step or part of an encoder layer; what the pass would have
// said is dropped.
//
// The words are the user's: they go to the overlay and nowhere else. Main loop only; the
// recorder and the overlay must outlive the preview or stop() must come first.
class LivePreview : public std::enable_shared_from_this<LivePreview> {
public:
    static constexpr std::size_t kSampleRate = 16000;
    // One decoder window; longer audio moves the preview's window on by kWindowShift.
    static constexpr std::size_t kWindowSamples = 30 * kSampleRate;
    static constexpr std::size_t kWindowShift = 10 * kSampleRate;
    // Less than this holds no word worth a pass.
    static constexpr std::size_t kMinimumSamples = kSampleRate / 2;

    // Counts of one dictation's passes, for measurements; never what they said.
    struct Figures {
        int started = 0;
        int shown = 0;
        int skipped = 0;
        int cancelled = 0;
        int failed = 0;
    };

    // `onFailure` hears of a pass that failed (the next tick tries again).
    LivePreview(Executor mainLoop, std::shared_ptr<PreviewTranscriber> transcriber, AudioRecorder& recorder,
        RecordingOverlay* overlay, std::chrono::steady_clock::duration interval,
        std::function<void(std::exception_ptr)> onFailure = {});

    // The first pass comes one interval after the start.
    void start();
    // Ends the preview; idempotent. A pass under way is told to stop.
    void stop();

    bool isRunning() const { return running_; }
    bool passInFlight() const { return cancellation_ != nullptr; }
    const Figures& figures() const { return figures_; }

private:
    asio::awaitable<void> tick();
    void startPass();
    asio::awaitable<void> runPass(std::vector<float> samples, std::shared_ptr<std::atomic<bool>> cancellation);

    Executor mainLoop_;
    std::shared_ptr<PreviewTranscriber> transcriber_;
    AudioRecorder& recorder_;
    RecordingOverlay* overlay_;
    std::chrono::steady_clock::duration interval_;
    std::function<void(std::exception_ptr)> onFailure_;
    asio::steady_timer timer_;
    bool running_ = false;
    // The flag of the pass under way; null while none runs.
    std::shared_ptr<std::atomic<bool>> cancellation_;
    std::size_t windowStart_ = 0;
    PreviewAgreement agreement_;
    Figures figures_;
};

} // namespace hushnote
