/*
 * Scripted test doubles for the recorder, transcriber, cleaner, text insertion, clipboard,
 * keystroke sender and permissions. Each one records its calls in public fields and takes its
 * behaviour from fields the test sets: an error to rethrow, a delay, a fixed result or a callback.
 */
#include "tests/Fakes/FakePlatform.h"

#include "Foundation/Uuid.h"

#include <fstream>

namespace hushnote::testing {

FakeAudioRecorder::FakeAudioRecorder(std::filesystem::path directory, const Clock& clock)
    : directory_(std::move(directory))
    , clock_(clock)
{
}

asio::awaitable<void> FakeAudioRecorder::start()
{
    // Because of starting_, a second start made during startDelay also fails as alreadyRecording.
    // startError is thrown only after the delay and leaves the recorder not recording.
    if (recording_ || starting_) {
        throw MicrophoneRecorderError(MicrophoneRecorderError::Kind::alreadyRecording);
    }
    starting_ = true;
    if (startDelay.count() > 0) {
        co_await sleepFor(startDelay);
    }
    starting_ = false;
    if (startError) {
        std::rethrow_exception(startError);
    }
    recording_ = true;
    startedAt_ = clock_.now();
}

std::filesystem::path FakeAudioRecorder::stop()
{
    // Counted even when the call throws. Recording state is cleared before stopError is rethrown,
    // so a failing stop still ends the recording.
    ++stopCount;
    if (!recording_) {
        throw MicrophoneRecorderError(MicrophoneRecorderError::Kind::notRecording);
    }
    recording_ = false;
    startedAt_.reset();
    if (stopError) {
        std::rethrow_exception(stopError);
    }
    std::filesystem::create_directories(directory_);
    // Each successful stop writes a new 64-byte file of zeros with a unique name and adds it to
    // producedFiles.
    const auto file = directory_ / (makeUuidString() + "-whisper.wav");
    std::ofstream out(file, std::ios::binary);
    out << std::string(64, '\0');
    producedFiles.push_back(file);
    return file;
}

asio::awaitable<TranscriptResult> FakeSpeechTranscriber::transcribe(
    std::filesystem::path audioURL, TranscriptionDiagnostics diagnostics)
{
    audioFiles.push_back(audioURL);
    // Checked at call time, before any delay, so a test can tell whether the audio file was there
    // when transcription began.
    audioFileExisted = std::filesystem::exists(audioURL);
    if (diagnostics) {
        // Diagnostics come in a fixed order: VAD triggered, VAD succeeded with a dictationID
        // entry, and speech model triggered. After the delay comes either failed followed by the
        // rethrown error, or succeeded.
        diagnostics({TranscriptionDiagnosticStage::vad, TranscriptionDiagnosticStatus::triggered,
            {{"detector", "Auralis.EnergyVAD"}}});
        diagnostics({TranscriptionDiagnosticStage::vad, TranscriptionDiagnosticStatus::succeeded,
            {{"detector", "Auralis.EnergyVAD"}, {"speechDetected", "true"},
                {"dictationID", "must-not-override"}}});
        diagnostics({TranscriptionDiagnosticStage::speechModel, TranscriptionDiagnosticStatus::triggered,
            {{"model", "openai_whisper-small"}}});
    }
    if (delay.count() > 0) {
        co_await sleepFor(delay);
    }
    if (error) {
        if (diagnostics) {
            diagnostics({TranscriptionDiagnosticStage::speechModel, TranscriptionDiagnosticStatus::failed,
                {{"errorType", "Auralis.WhisperError"}}});
        }
        std::rethrow_exception(error);
    }
    if (diagnostics) {
        diagnostics({TranscriptionDiagnosticStage::speechModel, TranscriptionDiagnosticStatus::succeeded,
            {{"model", "openai_whisper-small"}}});
    }
    co_return TranscriptResult{text, "openai_whisper-small"};
}

asio::awaitable<CleanupResult> FakeTranscriptCleaner::clean(std::string text, CleanupPrompt prompt)
{
    receivedTexts.push_back(text);
    receivedPrompts.push_back(prompt);
    if (result) {
        co_return *result;
    }
    // With no fixed result, the text is upper-cased byte by byte with std::toupper.
    std::string upper = text;
    for (auto& c : upper) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    co_return CleanupResult{upper, "fake-provider", false, std::nullopt, {}};
}

asio::awaitable<std::vector<CleanupRuntimeSnapshot>> FakeTranscriptCleaner::snapshots()
{
    co_return snapshotList;
}

asio::awaitable<std::optional<CleanupRuntimeSnapshot>> FakeTranscriptCleaner::prepareFirstAvailable()
{
    // Returns the first snapshot without checking it, or nullopt when the list is empty.
    if (snapshotList.empty()) {
        co_return std::nullopt;
    }
    co_return snapshotList.front();
}

InsertionDestination FakeTextInsertion::insert(const std::string& text)
{
    // Throws before recording, so a failing insert leaves inserted unchanged.
    if (error) {
        std::rethrow_exception(error);
    }
    inserted.push_back(text);
    return destination;
}

void FakeClipboard::setText(const std::string& text)
{
    contents.push_back(text);
    // Plain writes, restores and writes by other applications all drop the read callback; only
    // offerTranscript sets one.
    current = ClipboardContents{{{"text/plain", text}}};
    onRead_ = nullptr;
    ++changes;
}

bool FakeClipboard::offerTranscript(const std::string& text, std::function<void()> onRead)
{
    // A refused offer changes nothing, not even the changes count.
    if (refuseWrites) {
        return false;
    }
    offered.push_back(text);
    current = ClipboardContents{{{"text/plain", text}, {"x-kde-passwordManagerHint", "secret"}}};
    onRead_ = std::move(onRead);
    ++changes;
    return true;
}

void FakeClipboard::restore(const ClipboardContents& saved)
{
    current = saved;
    onRead_ = nullptr;
    ++restoreCount;
    ++changes;
}

std::string FakeClipboard::read()
{
    // The callback stays set after firing, so each read fires it again while readsReported is
    // true.
    if (onRead_ && readsReported) {
        onRead_();
    }
    for (const auto& [type, data] : current.entries) {
        if (type == "text/plain") {
            return data;
        }
    }
    return {};
}

void FakeClipboard::writeByOtherApplication(ClipboardContents contents)
{
    current = std::move(contents);
    onRead_ = nullptr;
    ++changes;
}

void FakeKeystrokeSender::sendPaste()
{
    // The error is thrown before counting, and onPaste runs after pasteCount has been raised.
    if (error) {
        std::rethrow_exception(error);
    }
    ++pasteCount;
    if (onPaste) {
        onPaste();
    }
}

asio::awaitable<bool> FakePermissions::requestMicrophone()
{
    ++microphoneRequests;
    // Each request sets the state from microphoneGrant and returns the same value.
    microphone = microphoneGrant ? PermissionState::authorized : PermissionState::denied;
    co_return microphoneGrant;
}

asio::awaitable<void> FakePermissions::requestAccessibility()
{
    if (accessibilityAfterRequest) {
        accessibilityTrusted = *accessibilityAfterRequest;
    }
    co_return;
}

} // namespace hushnote::testing
