#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

namespace hushnote {

// An open capture stream of 16 kHz mono signed 16-bit samples. Used by one thread at a time,
// except setEndedHandler's handler, which runs on a thread of the stream's own.
class AudioCaptureStream {
public:
    virtual ~AudioCaptureStream() = default;
    // Blocks until `samples` is full. False when the stream ended (the source disappeared or
    // the server went away); `samples` then holds nothing usable.
    virtual bool read(std::span<std::int16_t> samples) = 0;
    // Roughly how many samples are captured but not yet read, so a stop can take them too.
    virtual std::size_t pendingSamples() = 0;

    // Stops the flow at the server and drops everything captured but not yet read: until
    // resume(), no audio reaches this process. False when the stream cannot pause (it must
    // then be closed to stop capturing) or has ended.
    virtual bool pause() { return false; }
    // Starts the flow again; the first samples read afterwards are those captured from now
    // on. Returns without waiting for them. False when the stream has ended.
    virtual bool resume() { return false; }
    // `handler` runs once when the stream ends by itself, paused or not (at once when it
    // already has). Not called for a stream that is destroyed.
    virtual void setEndedHandler(std::function<void()> handler) { (void)handler; }
};

// The default microphone of the sound server.
class AudioCaptureSource {
public:
    virtual ~AudioCaptureSource() = default;
    // Opens a stream from the default source. Blocks until the stream is running; throws
    // AudioCaptureError when the server refuses or has no source. Any thread.
    virtual std::unique_ptr<AudioCaptureStream> open() = 0;
    // Opens a stream from the default source that stays paused until resume(): connected,
    // but no audio flows. Null when this source cannot keep a stream paused. Blocks; throws
    // AudioCaptureError as open() does. Any thread.
    virtual std::unique_ptr<AudioCaptureStream> openPaused() { return nullptr; }
};

} // namespace hushnote
