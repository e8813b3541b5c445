#pragma once

#include "HushnoteApp/Platform/AudioCapture.h"

#include <string>

namespace hushnote {

// Captures the sound server's default source through libpulse (PulseAudio, or PipeWire's
// PulseAudio layer). The server is the one libpulse finds by itself ($PULSE_SERVER, then the
// user's session). Thread-safe: each open() is an independent connection. A paused stream is
// corked at the server: connected, listed in the volume control, but nothing is captured for
// it and nothing reaches this process.
class PulseAudioCaptureSource final : public AudioCaptureSource {
public:
    // `applicationName` is how the stream is listed in the desktop's volume control.
    explicit PulseAudioCaptureSource(std::string applicationName = "Hushnote");

    // Blocks until the stream runs. Throws AudioCaptureError.
    std::unique_ptr<AudioCaptureStream> open() override;
    // Connected and corked. Blocks until the stream is ready. Throws AudioCaptureError.
    std::unique_ptr<AudioCaptureStream> openPaused() override;

private:
    std::string applicationName_;
};

} // namespace hushnote
