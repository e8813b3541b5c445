#pragma once

#include <asio/awaitable.hpp>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hushnote {

struct TranscriptResult {
    std::string text;
    std::string modelID;
    // The recording held no speech: the voice-activity stage found it silent and the speech
    // model judged every window to be silence. `text` is then empty.
    bool noSpeech = false;

    bool operator==(const TranscriptResult&) const = default;
};

enum class TranscriptionDiagnosticStage { vad, speechModel };
enum class TranscriptionDiagnosticStatus { triggered, succeeded, failed };

std::string_view toString(TranscriptionDiagnosticStage stage);
std::string_view toString(TranscriptionDiagnosticStatus status);

// A privacy-safe report of one transcription step: timings, counts and error types, never
// audio or text.
struct TranscriptionDiagnosticEvent {
    TranscriptionDiagnosticStage stage = TranscriptionDiagnosticStage::vad;
    TranscriptionDiagnosticStatus status = TranscriptionDiagnosticStatus::triggered;
    std::map<std::string, std::string> metadata;

    bool operator==(const TranscriptionDiagnosticEvent&) const = default;
};

using TranscriptionDiagnostics = std::function<void(const TranscriptionDiagnosticEvent&)>;

// What the coordinator needs of the speech-engine adapter. Implementations are serialised
// objects: transcribe() may be awaited from the main loop while the work runs elsewhere, and
// `diagnostics` (may be empty) is called on the implementation's own executor.
class SpeechTranscriber {
public:
    virtual ~SpeechTranscriber() = default;
    virtual asio::awaitable<TranscriptResult> transcribe(
        std::filesystem::path audioURL, TranscriptionDiagnostics diagnostics) = 0;
    // The user's vocabulary (vocabulary.txt's entries, newest last) for the transcriptions that
    // start from now on. Safe from any thread. A transcriber that cannot be prompted ignores it.
    virtual void setVocabulary(std::vector<std::string> entries) { (void)entries; }
};

// What the live preview needs of the speech-engine adapter: quick transcriptions of the audio
// heard so far, which give way to the dictation's own transcription. Serialised like
// SpeechTranscriber.
class PreviewTranscriber {
public:
    virtual ~PreviewTranscriber() = default;
    // The words of `samples` (16 kHz mono, at most one 30 s window), or nullopt when
    // `cancellation` went up first: raising it (from any thread) ends a pass under way within
    // a decoder step or part of an encoder layer. The text is the user's: implementations
    // neither log nor report it.
    virtual asio::awaitable<std::optional<std::string>> preview(
        std::vector<float> samples, std::shared_ptr<std::atomic<bool>> cancellation) = 0;
};

} // namespace hushnote
