/*
 * Connects to the sound server on libpulse's own thread and hands 16 kHz mono 16-bit samples to
 * whichever thread calls read(). Every public stream method takes the threaded main loop's lock;
 * the callbacks, which run with that lock held, only signal the loop or run the ended handler, and
 * a blocked call waits on the loop (releasing the lock) until a fragment, an operation result or a
 * state change arrives. Fragments peeked from the server are copied into leftover_, from which
 * read() fills the caller's span. The source only builds streams, running or corked.
 */
#include "HushnoteApp/Platform/PulseAudioCaptureSource.h"

#include "HushnoteApp/Platform/AudioCaptureError.h"

#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/stream.h>
#include <pulse/thread-mainloop.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace hushnote {

namespace {

// The format asked of the server: 2 bytes a sample at 16000 samples a second is 32,000 bytes a
// second, the rate pendingSamples() also converts with.
constexpr pa_sample_spec kSampleFormat{PA_SAMPLE_S16LE, 16000, 1};
// 10 ms fragments: the server hands audio over as soon as each fragment is full, which keeps
// the first sample and the end of a recording close to the key edges.
constexpr std::uint32_t kFragmentBytes = 320;

// Holds the threaded main loop's lock for a scope.
class MainLoopLock {
public:
    explicit MainLoopLock(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
    ~MainLoopLock() { pa_threaded_mainloop_unlock(loop_); }
    MainLoopLock(const MainLoopLock&) = delete;
    MainLoopLock& operator=(const MainLoopLock&) = delete;

private:
    pa_threaded_mainloop* loop_;
};

// One connection to the server with one record stream. libpulse's own thread runs the
// connection; the callbacks below run there with the main loop's lock held and wake whoever
// waits. While the stream is corked the server sends nothing and that thread sleeps.
class PulseAudioCaptureStream final : public AudioCaptureStream {
public:
    PulseAudioCaptureStream(const std::string& applicationName, bool corked)
    {
        loop_ = pa_threaded_mainloop_new();
        if (loop_ == nullptr) {
            throw AudioCaptureError(AudioCaptureError::Kind::streamRefused, pa_strerror(PA_ERR_INTERNAL));
        }
        context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), applicationName.c_str());
        if (context_ == nullptr) {
            // The context was never made, so only the loop is freed here; close() expects a
            // context.
            pa_threaded_mainloop_free(loop_);
            throw AudioCaptureError(AudioCaptureError::Kind::streamRefused, pa_strerror(PA_ERR_INTERNAL));
        }
        pa_context_set_state_callback(context_, &PulseAudioCaptureStream::contextChanged, this);
        // The destructor does not run for a constructor that throws, so close() must free the
        // loop, context and any stream that connect() left.
        try {
            connect(corked);
        } catch (...) {
            close();
            throw;
        }
    }

    ~PulseAudioCaptureStream() override { close(); }

    PulseAudioCaptureStream(const PulseAudioCaptureStream&) = delete;
    PulseAudioCaptureStream& operator=(const PulseAudioCaptureStream&) = delete;

    // Fills all of `samples` before returning true: first from leftover_, then from the next
    // server fragment, and when none is queued it waits until readable() or a state change
    // signals. False once the connection or stream has ended and leftover_ is empty, even when
    // part of `samples` was already filled.
    bool read(std::span<std::int16_t> samples) override
    {
        MainLoopLock lock(loop_);
        std::size_t filled = 0;
        while (filled < samples.size()) {
            if (!leftover_.empty()) {
                const auto count = std::min(leftover_.size(), samples.size() - filled);
                std::copy_n(leftover_.begin(), count, samples.begin() + static_cast<std::ptrdiff_t>(filled));
                // What is not copied stays in order at the front for the next read().
                leftover_.erase(leftover_.begin(), leftover_.begin() + static_cast<std::ptrdiff_t>(count));
                filled += count;
                continue;
            }
            if (ended()) {
                return false;
            }
            if (!takeFragment()) {
                pa_threaded_mainloop_wait(loop_);
            }
        }
        return true;
    }

    std::size_t pendingSamples() override
    {
        MainLoopLock lock(loop_);
        if (ended()) {
            return 0;
        }
        // What still waits at the server and in this process's buffer, measured now.
        if (!await(pa_stream_update_timing_info(stream_, &PulseAudioCaptureStream::operationDone, this))) {
            // A failed timing update, or a connection lost while waiting, reports nothing pending.
            return 0;
        }
        pa_usec_t latency = 0;
        int negative = 0;
        // A failed or negative latency counts as none.
        if (pa_stream_get_latency(stream_, &latency, &negative) < 0 || negative != 0) {
            latency = 0;
        }
        // Microseconds times the rate give samples: 20,000 µs × 16000 / 1,000,000 = 320 samples,
        // plus those already in leftover_.
        return static_cast<std::size_t>(latency * kSampleFormat.rate / 1'000'000) + leftover_.size();
    }

    bool pause() override
    {
        MainLoopLock lock(loop_);
        if (ended()) {
            return false;
        }
        // Corked first, so nothing new is captured, then everything captured so far dropped,
        // at the server and here.
        if (!await(pa_stream_cork(stream_, 1, &PulseAudioCaptureStream::operationDone, this))
            || !await(pa_stream_flush(stream_, &PulseAudioCaptureStream::operationDone, this))) {
            return false;
        }
        // Fragments that already reached this process are peeked and dropped as well, so resume()
        // starts from fresh audio.
        discardBuffered();
        return !ended();
    }

    bool resume() override
    {
        MainLoopLock lock(loop_);
        if (ended()) {
            return false;
        }
        // Anything left over from before the pause is dropped, so a resumed recording begins at
        // the uncork.
        discardBuffered();
        // Not waited for: the first fragment follows as soon as the server has it.
        pa_operation* operation = pa_stream_cork(stream_, 0, nullptr, nullptr);
        // A null operation means the request could not be made.
        if (operation == nullptr) {
            return false;
        }
        pa_operation_unref(operation);
        return true;
    }

    void setEndedHandler(std::function<void()> handler) override
    {
        // An already ended stream gets the handler called at once, outside the lock so it may call
        // back into this stream; otherwise it is kept for notifyIfEnded(), which runs it on
        // libpulse's thread.
        std::function<void()> now;
        {
            MainLoopLock lock(loop_);
            if (ended()) {
                now = std::move(handler);
            } else {
                endedHandler_ = std::move(handler);
            }
        }
        if (now) {
            now();
        }
    }

private:
    // The lock is taken before the loop thread starts, so no callback can run until this thread
    // waits.
    void connect(bool corked)
    {
        MainLoopLock lock(loop_);
        // The server is the one libpulse finds by itself ($PULSE_SERVER, then the session's).
        if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOFLAGS, nullptr) < 0
            || pa_threaded_mainloop_start(loop_) < 0) {
            throw AudioCaptureError(AudioCaptureError::Kind::streamRefused, pa_strerror(pa_context_errno(context_)));
        }
        // contextChanged signals on every state change, so each wait ends at the next state; a
        // failed or terminated state throws and the constructor's close() frees everything.
        while (pa_context_get_state(context_) != PA_CONTEXT_READY) {
            if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context_))) {
                throw AudioCaptureError(
                    AudioCaptureError::Kind::streamRefused, pa_strerror(pa_context_errno(context_)));
            }
            pa_threaded_mainloop_wait(loop_);
        }
        stream_ = pa_stream_new(context_, "Dictation", &kSampleFormat, nullptr);
        if (stream_ == nullptr) {
            throw AudioCaptureError(AudioCaptureError::Kind::streamRefused, pa_strerror(pa_context_errno(context_)));
        }
        pa_stream_set_state_callback(stream_, &PulseAudioCaptureStream::streamChanged, this);
        pa_stream_set_read_callback(stream_, &PulseAudioCaptureStream::readable, this);
        // -1 leaves the buffer size and the playback-only metrics to the server; only fragsize
        // matters for recording, and with PA_STREAM_ADJUST_LATENCY the server sizes its capture
        // latency from it.
        pa_buffer_attr attributes{};
        attributes.maxlength = static_cast<std::uint32_t>(-1);
        attributes.tlength = static_cast<std::uint32_t>(-1);
        attributes.prebuf = static_cast<std::uint32_t>(-1);
        attributes.minreq = static_cast<std::uint32_t>(-1);
        attributes.fragsize = kFragmentBytes;
        // No automatic timing updates: they would wake this process while it idles.
        auto flags = PA_STREAM_ADJUST_LATENCY;
        if (corked) {
            flags = static_cast<pa_stream_flags_t>(flags | PA_STREAM_START_CORKED);
        }
        if (pa_stream_connect_record(stream_, nullptr, &attributes, flags) < 0) {
            throw AudioCaptureError(AudioCaptureError::Kind::streamRefused, pa_strerror(pa_context_errno(context_)));
        }
        // The same wait as for the context, now released by streamChanged.
        while (pa_stream_get_state(stream_) != PA_STREAM_READY) {
            if (!PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) {
                throw AudioCaptureError(
                    AudioCaptureError::Kind::streamRefused, pa_strerror(pa_context_errno(context_)));
            }
            pa_threaded_mainloop_wait(loop_);
        }
    }

    // Callbacks are detached before the disconnect so none reaches this object during teardown;
    // the loop thread is stopped only after the lock is released, since libpulse requires it
    // unlocked for that.
    void close()
    {
        // A null loop means already closed, which makes a second call a no-op.
        if (loop_ == nullptr) {
            return;
        }
        {
            MainLoopLock lock(loop_);
            // Cleared first so a state change caused by the disconnect does not call the handler.
            endedHandler_ = nullptr;
            if (stream_ != nullptr) {
                pa_stream_set_state_callback(stream_, nullptr, nullptr);
                pa_stream_set_read_callback(stream_, nullptr, nullptr);
                pa_stream_disconnect(stream_);
                pa_stream_unref(stream_);
                stream_ = nullptr;
            }
            pa_context_set_state_callback(context_, nullptr, nullptr);
            pa_context_disconnect(context_);
        }
        pa_threaded_mainloop_stop(loop_);
        pa_context_unref(context_);
        pa_threaded_mainloop_free(loop_);
        loop_ = nullptr;
    }

    // With the lock held.
    bool ended() const
    {
        // Ended when the context or the stream has left the good states (failed or terminated), or
        // when no stream exists.
        return !PA_CONTEXT_IS_GOOD(pa_context_get_state(context_)) || stream_ == nullptr
            || !PA_STREAM_IS_GOOD(pa_stream_get_state(stream_));
    }

    // Moves the next fragment the server sent into `leftover_`. False when none is there.
    bool takeFragment()
    {
        const void* data = nullptr;
        std::size_t bytes = 0;
        // pa_stream_peek shows the next fragment without removing it; zero bytes means nothing is
        // queued, and pa_stream_drop must follow only a non-empty peek.
        if (pa_stream_peek(stream_, &data, &bytes) < 0 || bytes == 0) {
            return false;
        }
        if (data != nullptr) {
            const auto* samples = static_cast<const std::int16_t*>(data);
            // Two bytes a sample: a full 320-byte fragment adds 160 samples.
            leftover_.insert(leftover_.end(), samples, samples + bytes / sizeof(std::int16_t));
        } else {
            // A hole: samples the server lost; silence keeps the timing.
            leftover_.insert(leftover_.end(), bytes / sizeof(std::int16_t), 0);
        }
        pa_stream_drop(stream_);
        return true;
    }

    void discardBuffered()
    {
        // Peeks and drops every fragment already queued locally, never waiting for more.
        while (takeFragment()) {
        }
        leftover_.clear();
    }

    // Waits for `operation` to finish; false when the connection failed meanwhile.
    bool await(pa_operation* operation)
    {
        if (operation == nullptr) {
            return false;
        }
        // operationDone signals the loop when the operation finishes; state changes signal it too,
        // so a connection lost midway also ends the wait.
        while (pa_operation_get_state(operation) == PA_OPERATION_RUNNING && !ended()) {
            pa_threaded_mainloop_wait(loop_);
        }
        const bool done = pa_operation_get_state(operation) == PA_OPERATION_DONE;
        pa_operation_unref(operation);
        // An operation that finished while the connection dropped still counts as failed.
        return done && !ended();
    }

    void notifyIfEnded()
    {
        if (ended() && endedHandler_) {
            // Moved out and cleared before the call, so the handler runs at most once.
            auto handler = std::move(endedHandler_);
            endedHandler_ = nullptr;
            handler();
        }
        // Always signalled, so connect()'s state loops, await() and read() check again.
        pa_threaded_mainloop_signal(loop_, 0);
    }

    static void contextChanged(pa_context*, void* self)
    {
        static_cast<PulseAudioCaptureStream*>(self)->notifyIfEnded();
    }
    static void streamChanged(pa_stream*, void* self)
    {
        static_cast<PulseAudioCaptureStream*>(self)->notifyIfEnded();
    }
    static void readable(pa_stream*, std::size_t, void* self)
    {
        // Only wakes the waiter; read() takes the data itself under the lock.
        pa_threaded_mainloop_signal(static_cast<PulseAudioCaptureStream*>(self)->loop_, 0);
    }
    static void operationDone(pa_stream*, int, void* self)
    {
        pa_threaded_mainloop_signal(static_cast<PulseAudioCaptureStream*>(self)->loop_, 0);
    }

    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
    pa_stream* stream_ = nullptr;
    std::vector<std::int16_t> leftover_;
    std::function<void()> endedHandler_;
};

} // namespace

PulseAudioCaptureSource::PulseAudioCaptureSource(std::string applicationName)
    : applicationName_(std::move(applicationName))
{
}

std::unique_ptr<AudioCaptureStream> PulseAudioCaptureSource::open()
{
    // Each call builds an independent connection with its own loop thread.
    return std::make_unique<PulseAudioCaptureStream>(applicationName_, false);
}

std::unique_ptr<AudioCaptureStream> PulseAudioCaptureSource::openPaused()
{
    // Corked from the start: connected, but nothing is captured until resume().
    return std::make_unique<PulseAudioCaptureStream>(applicationName_, true);
}

} // namespace hushnote
