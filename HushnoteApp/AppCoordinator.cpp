/*
 * Drives dictation on the main loop. Each function-key edge becomes a handle() coroutine: a press
 * starts the recorder, and a release either discards a tap or key combination or runs
 * finalization, transcription, cleanup and insertion. Each step moves the state machine and is
 * mirrored into the diagnostics store, the toast and the log. Callbacks and spawned coroutines
 * that may outlive the coordinator hold weak copies of alive_ and do nothing once it is reset.
 * activeDictationID_ tags every log entry of a dictation and is cleared whenever one ends. fail()
 * sends any error through the failure and reset events back to idle.
 */
#include "HushnoteApp/AppCoordinator.h"

#include "Foundation/Uuid.h"
#include "HushnoteApp/DiagnosticsError.h"
#include "HushnoteApp/LivePreview.h"
#include "HushnoteApp/MicrophoneRecorderError.h"
#include "HushnoteCore/UnicodeText.h"
#include "HushnoteCore/WhisperTranscriberError.h"

#include <asio/thread_pool.hpp>

#include <cstdio>
#include <system_error>

namespace hushnote {

using Level = DiagnosticsLogEvent::Level;

namespace {

// "%.0f" rounds to whole milliseconds: 12.6 becomes "13".
std::string formatMilliseconds(double milliseconds)
{
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.0f", milliseconds);
    return buffer;
}

// nullopt does nothing, and removal errors are ignored, so a missing or undeletable audio file
// never fails a dictation.
void deleteFile(const std::optional<std::filesystem::path>& file)
{
    if (file) {
        std::error_code ignored;
        std::filesystem::remove(*file, ignored);
    }
}

// A key already present keeps its value.
void mergeKeepingExisting(DiagnosticsMetadata& into, const std::map<std::string, std::string>& from)
{
    for (const auto& [key, value] : from) {
        into.emplace(key, value);
    }
}

} // namespace

AppCoordinator::AppCoordinator(Executor mainLoop, CoordinatorComponents components)
    : mainLoop_(std::move(mainLoop))
    , diagnostics_(components.diagnostics)
    , functionKeyMonitor_(components.functionKeyMonitor)
    , microphoneRecorder_(components.microphoneRecorder)
    , textInserter_(components.textInserter)
    , clipboard_(components.clipboard)
    , metricsStore_(components.metricsStore)
    , diagnosticsLogger_(components.diagnosticsLogger)
    , clock_(components.clock)
{
    // The logger calls from any thread, under its lock: only hand the news to the main loop.
    std::weak_ptr<bool> alive = alive_;
    // The logger's thread only posts; alive is checked on the main loop, so a report posted before
    // destruction but run after it touches nothing.
    diagnosticsLogger_.setDiskFullHandler([this, alive, executor = mainLoop_] {
        asio::post(executor, [this, alive] {
            if (!alive.expired()) {
                diagnostics_.setDetail("Disk full: diagnostics are not being saved");
                diagnostics_.setHasError(true);
            }
        });
    });
}

AppCoordinator::~AppCoordinator()
{
    // Callbacks are cleared first so nothing new reaches this object; resetting alive_ then makes
    // work already queued do nothing.
    diagnosticsLogger_.setDiskFullHandler(nullptr);
    functionKeyMonitor_.onEdge = nullptr;
    // What a download still reports is dropped from here on; the download itself stops soon.
    alive_.reset();
    stopLivePreview();
    // The flag is set before join(), so the join waits only until the download thread notices the
    // cancellation.
    downloadCancellation_->store(true);
    if (downloadThread_) {
        downloadThread_->join();
    }
}

void AppCoordinator::connectFunctionKeyMonitor()
{
    std::weak_ptr<bool> alive = alive_;
    functionKeyMonitor_.onEdge = [this, alive](FunctionKeyEdge edge) {
        if (!alive.expired()) {
            // Read now: the next press clears it, possibly before the coroutine runs.
            const bool combination
                = edge == FunctionKeyEdge::released && functionKeyMonitor_.holdIsKeyCombination();
            spawnOnMainLoop(handle(edge, combination), "dictation");
        }
    };
}

void AppCoordinator::spawnOnMainLoop(asio::awaitable<void> operation, std::string category)
{
    std::weak_ptr<bool> alive = alive_;
    auto& logger = diagnosticsLogger_;
    // category is copied into the handler because the parameter is gone when the operation ends;
    // an operation that fails after the coordinator is gone is not logged.
    spawn(mainLoop_, std::move(operation), [&logger, alive, category](std::exception_ptr error) {
        if (!alive.expired()) {
            logger.error(category, error, "Operation failed");
        }
    });
}

void AppCoordinator::setWhisperTranscriber(std::shared_ptr<SpeechTranscriber> transcriber)
{
    whisperTranscriber_ = std::move(transcriber);
}

void AppCoordinator::setCleanupOrchestrator(std::shared_ptr<TranscriptCleaner> orchestrator)
{
    cleanupOrchestrator_ = std::move(orchestrator);
}

DiagnosticsMetadata AppCoordinator::dictationMetadata(DiagnosticsMetadata extra) const
{
    // An extra dictationID given by the caller is kept; outside a dictation nothing is added.
    if (activeDictationID_) {
        extra.emplace("dictationID", *activeDictationID_);
    }
    return extra;
}

void AppCoordinator::log(
    Level level, const std::string& category, const std::string& message, DiagnosticsMetadata metadata)
{
    diagnosticsLogger_.record(level, category, message, metadata);
}

asio::awaitable<void> AppCoordinator::handle(FunctionKeyEdge edge, bool keyCombination)
{
    const bool pressed = edge == FunctionKeyEdge::pressed;
    // A new ID is made only on a press from idle; a press during a busy dictation keeps the
    // running ID, so the warning in startRecording carries it.
    if (pressed && stateMachine_.state() == DictationState::idle) {
        activeDictationID_ = makeUuidString();
    }
    // Logged before dispatch, with the state as it was when the edge arrived.
    log(Level::info, "input.fn", pressed ? "fn button pressed" : "fn button released",
        dictationMetadata({{"edge", std::string(toString(edge))},
            {"state", std::string(toString(stateMachine_.state()))}}));
    if (pressed) {
        co_await startRecording();
    } else {
        co_await finishRecording(keyCombination);
    }
}

asio::awaitable<void> AppCoordinator::startRecording()
{
    if (stateMachine_.state() != DictationState::idle) {
        log(Level::warning, "input.fn", "fn press ignored because dictation is busy", dictationMetadata());
        co_return;
    }
    try {
        // If the transition throws, fail() logs the error and returns the machine to idle.
        stateMachine_.handle(DictationEvent::functionKeyPressed);
    } catch (...) {
        fail(std::current_exception(), "Recording");
        co_return;
    }
    // Named after what this session's key source makes the user do.
    const auto heldKey = diagnostics_.inputPaths().heldKey(dictationKeyName_);
    // With an empty heldKey the detail tells the user to repeat the gesture, for example
    // "Recording - " plus the gesture plus " again to stop"; otherwise it reads "Recording while X
    // is held". The log message stays fixed.
    updateState(heldKey.empty() ? "Recording - " + diagnostics_.inputPaths().gesture(dictationKeyName_) + " again to stop"
                                : "Recording while " + heldKey + " is held",
        "Recording while fn is held");

    // The dictation this start belongs to; the key may be released (and the dictation ended)
    // while the recorder is still starting.
    const auto dictationID = activeDictationID_;
    const DiagnosticsMetadata ofThisDictation
        = dictationID ? DiagnosticsMetadata{{"dictationID", *dictationID}} : DiagnosticsMetadata{};
    std::exception_ptr startError;
    // Counts starts still awaiting the recorder; discardShortTap and finishRecording read it to
    // tell "not started yet" from "not recording".
    ++microphoneStartsPending_;
    microphoneRecorder_.setKeepsSamples(livePreviewEnabled_);
    try {
        co_await microphoneRecorder_.start();
    } catch (...) {
        startError = std::current_exception();
    }
    --microphoneStartsPending_;
    // The start counts as ours only if no other dictation began and the machine is still
    // recording; a release handled during the await ends the dictation and makes this false.
    const bool stillOurs = activeDictationID_ == dictationID && stateMachine_.state() == DictationState::recording;
    if (startError) {
        if (stillOurs) {
            fail(startError, "Recording");
        } else {
            // The key was already let go, so the dictation ended as a tap; the microphone's
            // failure still belongs in the log, once.
            DiagnosticsMetadata metadata = ofThisDictation;
            metadata.emplace("context", "Recording");
            diagnosticsLogger_.error("dictation", startError, "Operation failed", metadata);
        }
        co_return;
    }
    if (!stillOurs) {
        // Nobody will ever stop this recording: stop it now and throw the audio away, so the
        // next dictation does not find the recorder busy.
        std::optional<std::filesystem::path> orphan;
        try {
            // Errors from stopping an orphaned recording are ignored; whatever file it returns is
            // still deleted.
            orphan = microphoneRecorder_.stop();
        } catch (...) {
        }
        deleteFile(orphan);
        log(Level::info, "input.fn", "Discarded a recording that started after its dictation ended", ofThisDictation);
        co_return;
    }
    // The preview starts only once the recording is known to belong to the live dictation.
    startLivePreview();
}

void AppCoordinator::discardShortTap(
    const std::string& detail, const std::string& message, const std::optional<std::string>& stateMessage)
{
    // While the microphone is still starting there is nothing to stop yet: the start stops and
    // discards its recording once it finds its dictation over.
    if (microphoneStartsPending_ == 0) {
        std::optional<std::filesystem::path> file;
        try {
            file = microphoneRecorder_.stop();
        } catch (...) {
        }
        deleteFile(file);
    }
    try {
        // failure then reset returns the machine to idle from any state; exceptions are ignored
        // because only reaching idle matters. endWithoutSpeech uses the same pair.
        stateMachine_.handle(DictationEvent::failure);
        stateMachine_.handle(DictationEvent::reset);
    } catch (...) {
    }
    updateState(detail, stateMessage);
    log(Level::info, "input.fn", message, dictationMetadata());
    functionKeyMonitor_.resetEdgeTracker();
    activeDictationID_.reset();
}

asio::awaitable<void> AppCoordinator::finishRecording(bool keyCombination)
{
    // A release with no recording in progress, for example after an ignored or failed press, does
    // nothing.
    if (stateMachine_.state() != DictationState::recording) {
        co_return;
    }
    // The dictation's own transcription must not wait for a preview pass.
    stopLivePreview();
    const auto startedAt = microphoneRecorder_.startedAt();
    // Neither recording nor still starting means the recorder lost the recording, which is
    // reported as notRecording.
    if (!startedAt && microphoneStartsPending_ == 0) {
        fail(std::make_exception_ptr(MicrophoneRecorderError(MicrophoneRecorderError::Kind::notRecording)),
            "Recording finalization");
        co_return;
    }
    // A release before the microphone even started recorded nothing: a tap (or a shortcut),
    // however long the sound server took to open the stream.
    const bool shortTap
        = !startedAt || std::chrono::duration<double>(clock_.now() - *startedAt).count() < kShortTapSeconds;
    // A short tap is discarded as a tap when the recorder had started, or had not started and no
    // combination was held. A combination released before the recorder started falls through to
    // the branch below, as does a combination held past kShortTapSeconds.
    if (shortTap && (startedAt || !keyCombination)) {
        const auto heldKey = diagnostics_.inputPaths().heldKey(dictationKeyName_);
        discardShortTap(heldKey.empty() ? std::string("Ignored a short dictation") : "Ignored a short " + heldKey + " tap",
            "Short fn tap ignored", "Ignored a short fn tap");
        co_return;
    }
    // Right Ctrl+C and the like are shortcuts, not dictations: nothing is transcribed or pasted.
    if (keyCombination) {
        discardShortTap("Ignored a key combination", "fn key combination ignored");
        co_return;
    }

    // Held by value: runtimes may be reconfigured while this dictation is suspended.
    const auto transcriber = whisperTranscriber_;
    const auto orchestrator = cleanupOrchestrator_;
    std::optional<std::filesystem::path> audioFile;
    std::exception_ptr failure;
    try {
        const auto flowStart = clock_.monotonicNow();
        // The machine then steps through audioFinalized, transcriptReady, cleanupFinished and
        // insertionFinished. If anything throws, failureContext names the failure after the state
        // reached.
        stateMachine_.handle(DictationEvent::functionKeyReleased);

        updateState("Finalizing 16 kHz mono audio");
        auto stageStart = clock_.monotonicNow();
        // audioFile is set here, so every later throw reaches the catch with a file to delete.
        audioFile = microphoneRecorder_.stop();
        // Recorded once the recording turns out to hold speech, like every other stage.
        const double audioFinalizationMilliseconds = millisecondsBetween(stageStart, clock_.monotonicNow());

        stateMachine_.handle(DictationEvent::audioFinalized);
        updateState("Transcribing locally with Whisper");
        // A throw here lands in the catch while transcribing, reported as "Whisper transcription".
        if (!transcriber) {
            throw WhisperTranscriberError::runtimeNotLinked();
        }
        stageStart = clock_.monotonicNow();
        // The forwarder may run on the transcriber's executor: it only touches the thread-safe
        // logger and values it owns.
        TranscriptionDiagnostics forwarder
            = [&logger = diagnosticsLogger_, dictationID = activeDictationID_](
                  const TranscriptionDiagnosticEvent& event) {
                  const bool vad = event.stage == TranscriptionDiagnosticStage::vad;
                  std::string message = vad ? "VAD detector" : "Speech model";
                  switch (event.status) {
                  case TranscriptionDiagnosticStatus::triggered: message += " triggered"; break;
                  case TranscriptionDiagnosticStatus::succeeded: message += " succeeded"; break;
                  case TranscriptionDiagnosticStatus::failed: message += " failed"; break;
                  }
                  DiagnosticsMetadata metadata;
                  if (dictationID) {
                      metadata.emplace("dictationID", *dictationID);
                  }
                  // The dictation ID is placed first, so an event's own dictationID cannot replace
                  // it.
                  mergeKeepingExisting(metadata, event.metadata);
                  logger.record(event.status == TranscriptionDiagnosticStatus::failed ? Level::error : Level::info,
                      vad ? "dictation.vad" : "dictation.speech-model", message, metadata);
              };
        transcriber->setVocabulary(vocabulary_);
        const auto transcript = co_await transcriber->transcribe(*audioFile, forwarder);
        // Without speech no metric is recorded, not even audio finalization, which is why that
        // duration was held back until now.
        if (transcript.noSpeech) {
            endWithoutSpeech();
            deleteFile(audioFile);
            co_return;
        }
        recordMetric(audioFinalizationMilliseconds, FlowStage::audioFinalization);
        recordMetric(millisecondsBetween(stageStart, clock_.monotonicNow()), FlowStage::whisperTranscription);

        stateMachine_.handle(DictationEvent::transcriptReady);
        updateState("Cleaning transcript locally");
        stageStart = clock_.monotonicNow();
        log(Level::info, "dictation.language-model", "Language model triggered", dictationMetadata());

        CleanupResult result;
        if (orchestrator) {
            auto prompt = CleanupPrompt::v3();
            prompt.protectedWords = vocabulary_;
            result = co_await orchestrator->clean(transcript.text, std::move(prompt));
        } else {
            // Without a cleaner, the raw transcript becomes the result unchanged.
            result = CleanupResult{transcript.text, "raw-whisper", true, std::nullopt, {}};
        }
        // A terminal would read ESC as the start of a command, whoever produced the text.
        result.text = removingEscapeCharacters(result.text);
        const double cleanupMilliseconds = millisecondsBetween(stageStart, clock_.monotonicNow());
        // The text is checked after escape removal. Both remaining events are sent so the machine
        // finishes through its normal path; only the cleanup metric is recorded, not insertion or
        // total.
        if (result.text.empty()) {
            // The speaker took everything back: nothing is pasted and the clipboard stays.
            log(Level::info, "dictation.language-model", "Nothing left to clean after spoken corrections",
                dictationMetadata());
            recordMetric(cleanupMilliseconds, FlowStage::cleanup);
            stateMachine_.handle(DictationEvent::cleanupFinished);
            stateMachine_.handle(DictationEvent::insertionFinished);
            updateState("Nothing left to paste after spoken corrections");
            functionKeyMonitor_.resetEdgeTracker();
            refresh();
            log(Level::info, "dictation", "Dictation completed", dictationMetadata());
            activeDictationID_.reset();
            deleteFile(audioFile);
            co_return;
        }

        // Each failing provider is logged, even when a later one succeeded.
        for (const auto& entry : result.failures) {
            log(Level::error, "dictation.language-model", "Language model provider failed",
                dictationMetadata({{"provider", entry.provider}, {"errorType", entry.errorType},
                    {"errorDomain", entry.errorDomain}, {"errorCode", std::to_string(entry.errorCode)},
                    {"stackTrace", entry.stackTrace}}));
        }
        if (!result.usedRawFallback) {
            log(Level::info, "dictation.language-model", "Language model succeeded",
                dictationMetadata({{"provider", result.provider},
                    {"durationMilliseconds", formatMilliseconds(cleanupMilliseconds)}}));
        } else {
            log(Level::warning, "dictation.language-model", "Language model failed; using raw speech-model output",
                dictationMetadata({{"provider", result.provider},
                    {"durationMilliseconds", formatMilliseconds(cleanupMilliseconds)},
                    {"providerFailureCount", std::to_string(result.failures.size())}}));
            // On fallback, every cleanup provider's current state is logged as a warning.
            co_await logCleanupSnapshots("dictation.cleanup");
        }
        recordMetric(cleanupMilliseconds, FlowStage::cleanup);
        stateMachine_.handle(DictationEvent::cleanupFinished);

        updateState(result.usedRawFallback ? "Pasting raw Whisper fallback" : "Pasting cleaned transcript");
        stageStart = clock_.monotonicNow();
        std::string finalText = result.text;
        // A trailing space keeps consecutive dictations apart: "hello" becomes "hello ", while
        // "hello " stays as it is.
        if (finalText.empty() || finalText.back() != ' ') {
            finalText += ' ';
        }
        diagnostics_.setLastTranscript(finalText);
        std::string destination;
        // A focused scratchpad takes the text instead of the inserter; "practiceScratchpad"
        // matches the default message below.
        if (diagnostics_.dictationScratchpadFocused()) {
            diagnostics_.appendToScratchpad(finalText);
            destination = "practiceScratchpad";
        } else {
            destination = toString(textInserter_.insert(finalText));
        }
        const double insertionMilliseconds = millisecondsBetween(stageStart, clock_.monotonicNow());
        // The default message also covers any destination name not listed below.
        std::string insertionMessage = "Generated content inserted into practice scratchpad";
        if (destination == "focusedApplication") {
            insertionMessage = "Generated content pasted";
        } else if (destination == "clipboard") {
            insertionMessage = "Generated content left on clipboard; user notified to paste";
        } else if (destination == "standardOutput") {
            insertionMessage = "Generated content written to standard output";
        }
        log(destination == "clipboard" ? Level::warning : Level::info, "dictation.insertion", insertionMessage,
            dictationMetadata({{"destination", destination},
                {"durationMilliseconds", formatMilliseconds(insertionMilliseconds)}}));
        recordMetric(insertionMilliseconds, FlowStage::insertion);

        stateMachine_.handle(DictationEvent::insertionFinished);
        // The total runs from the release to delivery and leaves out rememberDictation.
        recordMetric(millisecondsBetween(flowStart, clock_.monotonicNow()), FlowStage::total);
        // After the text is delivered and timed: the history's file work is no part of what
        // the user waits for.
        rememberDictation(result.text);
        updateState("Ready");
        // Set after updateState("Ready"), which would otherwise overwrite this detail.
        if (destination == "clipboard") {
            diagnostics_.setDetail("Press Ctrl+V to paste your dictation");
        }
        functionKeyMonitor_.resetEdgeTracker();
        refresh();
        log(Level::info, "dictation", "Dictation completed", dictationMetadata());
        activeDictationID_.reset();
        deleteFile(audioFile);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        deleteFile(audioFile);
        // The context comes from the state the machine had reached when the exception was thrown.
        fail(failure, failureContext(stateMachine_.state()));
    }
}

void AppCoordinator::endWithoutSpeech()
{
    // Nothing to paste and nothing went wrong: back to idle without touching the clipboard,
    // the last transcript or the metrics.
    try {
        stateMachine_.handle(DictationEvent::failure);
        stateMachine_.handle(DictationEvent::reset);
    } catch (...) {
    }
    diagnostics_.setDictationState(stateMachine_.state());
    diagnostics_.setDetail("No speech detected");
    diagnostics_.setHasError(false);
    if (recordingToastController_) {
        recordingToastController_->update(stateMachine_.state());
    }
    log(Level::warning, "dictation", "No speech detected", dictationMetadata());
    functionKeyMonitor_.resetEdgeTracker();
    activeDictationID_.reset();
}

// Maps the state reached at a failure to the context shown to the user; for example, a throw
// during transcription gives "Whisper transcription".
std::string AppCoordinator::failureContext(DictationState state)
{
    switch (state) {
    case DictationState::idle:
    case DictationState::recording: return "Recording";
    case DictationState::finalizingAudio: return "Audio finalization";
    case DictationState::transcribing: return "Whisper transcription";
    case DictationState::cleaning: return "Transcript cleanup";
    case DictationState::inserting: return "Transcript insertion";
    case DictationState::failed: return "Dictation";
    }
    return "Dictation";
}

void AppCoordinator::updateState(const std::string& detail, const std::optional<std::string>& message)
{
    diagnostics_.setDictationState(stateMachine_.state());
    diagnostics_.setDetail(detail);
    // Every update clears the error flag, so fail() sets it again afterwards.
    diagnostics_.setHasError(false);
    if (recordingToastController_) {
        recordingToastController_->update(stateMachine_.state());
    }
    log(Level::info, "dictation.state", message.value_or(detail),
        dictationMetadata({{"state", std::string(toString(stateMachine_.state()))}}));
}

void AppCoordinator::fail(const std::exception_ptr& error, const std::string& context)
{
    // The preview is stopped first so it does not keep running after the dictation has failed.
    stopLivePreview();
    diagnosticsLogger_.error("dictation", error, "Operation failed",
        dictationMetadata({{"state", std::string(toString(stateMachine_.state()))}, {"context", context}}));
    stateMachine_.handle(DictationEvent::failure);
    // Errors of a dictation name its recording; the status shows only the folder's name.
    updateState(diagnosticsLogger_.redactRecordings(DiagnosticsError::userMessage(error, context)));
    // Set after updateState, which clears the flag.
    diagnostics_.setHasError(true);
    try {
        stateMachine_.handle(DictationEvent::reset);
    } catch (...) {
    }
    // The idle state reached after the reset is shown, while the error detail and flag remain.
    diagnostics_.setDictationState(stateMachine_.state());
    functionKeyMonitor_.resetEdgeTracker();
    activeDictationID_.reset();
}

void AppCoordinator::recordMetric(double milliseconds, FlowStage stage)
{
    metricsStore_.record(milliseconds, stage);
    // Every recorded metric republishes the store's snapshot.
    diagnostics_.setMetrics(metricsStore_.snapshot());
}

asio::awaitable<void> AppCoordinator::logCleanupSnapshots(
    std::string category, std::optional<std::vector<CleanupRuntimeSnapshot>> snapshots)
{
    // nullopt means fetch the snapshots now, and nothing is logged when there is no cleaner;
    // snapshots passed in are logged as they are.
    if (!snapshots) {
        // Kept out of a conditional expression: GCC 12 miscompiles co_await inside one.
        snapshots.emplace();
        if (const auto orchestrator = cleanupOrchestrator_) {
            *snapshots = co_await orchestrator->snapshots();
        }
    }
    for (const auto& snapshot : *snapshots) {
        const std::string status(toString(snapshot.status));
        // A snapshot without detail logs "Cleanup provider is " followed by its status.
        log(Level::warning, category, snapshot.detail.value_or("Cleanup provider is " + status),
            {{"provider", snapshot.provider}, {"status", status}, {"endpoint", snapshot.endpoint},
                {"model", snapshot.model}});
    }
}

void AppCoordinator::copyLastTranscript()
{
    const auto& text = diagnostics_.lastTranscript();
    // With no transcript, nothing is copied or logged.
    if (text.empty()) {
        return;
    }
    clipboard_.setText(text);
    log(Level::info, "dictation.insertion", "Generated content copied to clipboard", {});
}

namespace {

// The shared_ptr keeps the cleaner alive across the await; diagnostics is touched only after alive
// is checked.
asio::awaitable<void> publishCleanupProviders(
    std::shared_ptr<TranscriptCleaner> orchestrator, DiagnosticsStore& diagnostics, std::weak_ptr<bool> alive)
{
    std::vector<CleanupRuntimeSnapshot> snapshots;
    // Without a cleaner an empty list is published, which replaces the providers shown before.
    if (orchestrator) {
        snapshots = co_await orchestrator->snapshots();
    }
    if (!alive.expired()) {
        diagnostics.setCleanupProviders(std::move(snapshots));
    }
}

} // namespace

void AppCoordinator::refresh()
{
    diagnostics_.refreshPermissions(true);
    diagnostics_.setMetrics(metricsStore_.snapshot());
    // Spawned, so refresh() returns before the providers are published.
    spawnOnMainLoop(publishCleanupProviders(cleanupOrchestrator_, diagnostics_, alive_), "dictation.cleanup");
}

} // namespace hushnote
