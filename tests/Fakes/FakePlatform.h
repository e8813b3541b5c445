/*
 * Test doubles for the platform services, each implementing one platform interface with plain
 * public fields. A test sets the answers and injected failures on those fields beforehand, hands
 * the fakes to the code under test, and reads the recorded calls back afterwards. Most fakes keep
 * their calls in vectors in call order, so a test can check the whole sequence and not just the
 * last value. The recorder and clipboard also keep private state between calls.
 */
#pragma once

#include "Foundation/Async.h"
#include "HushnoteApp/MicrophoneRecorderError.h"
#include "HushnoteApp/Platform/KeystrokeSender.h"
#include "HushnoteApp/Platform/PlatformServices.h"
#include "HushnoteApp/Platform/UserNotifications.h"
#include "HushnoteApp/Platform/Workspace.h"
#include "HushnoteCore/CleanupTypes.h"
#include "HushnoteCore/TranscriptionTypes.h"

#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace hushnote::testing {

// Writes a small real WAV file on stop() so ownership and deletion can be checked on disk.
class FakeAudioRecorder final : public AudioRecorder {
public:
    // The clock is held by reference, so the Clock passed here must outlive the recorder.
    FakeAudioRecorder(std::filesystem::path directory, const Clock& clock);

    asio::awaitable<void> start() override;
    std::optional<WallTime> startedAt() const override { return startedAt_; }
    std::filesystem::path stop() override;

    // Before start() completes it waits this long on the loop (a slow permission prompt).
    std::chrono::milliseconds startDelay{0};
    // Both are null by default; a test assigns an exception_ptr to hold the failure it wants the
    // recorder to raise.
    std::exception_ptr startError;
    std::exception_ptr stopError;
    // Read back after a flow to see which files stop() handed out and how many times it ran.
    std::vector<std::filesystem::path> producedFiles;
    int stopCount = 0;

private:
    std::filesystem::path directory_;
    const Clock& clock_;
    std::optional<WallTime> startedAt_;
    // Private phase flags spanning the time between start() and stop().
    bool recording_ = false;
    bool starting_ = false;
};

class FakeSpeechTranscriber final : public SpeechTranscriber {
public:
    asio::awaitable<TranscriptResult> transcribe(
        std::filesystem::path audioURL, TranscriptionDiagnostics diagnostics) override;

    // Moves the entries in, replacing whatever an earlier call stored rather than appending to it.
    void setVocabulary(std::vector<std::string> entries) override { vocabulary = std::move(entries); }

    std::string text = "hello world";
    // What setVocabulary() was last given.
    std::vector<std::string> vocabulary;
    std::exception_ptr error;
    std::chrono::milliseconds delay{0};
    // Let a test see which audio files reached transcribe() and whether the file was still on disk
    // at that point.
    std::vector<std::filesystem::path> audioFiles;
    bool audioFileExisted = false;
};

class FakeTranscriptCleaner final : public TranscriptCleaner {
public:
    asio::awaitable<CleanupResult> clean(std::string text, CleanupPrompt prompt) override;
    asio::awaitable<std::vector<CleanupRuntimeSnapshot>> snapshots() override;
    asio::awaitable<std::optional<CleanupRuntimeSnapshot>> prepareFirstAvailable() override;

    // When unset, the cleaner accepts its input upper-cased as "fake-provider".
    std::optional<CleanupResult> result;
    // snapshotList is what a test configures for the runtime queries; the two received vectors
    // keep the inputs given to clean() in order.
    std::vector<CleanupRuntimeSnapshot> snapshotList;
    std::vector<std::string> receivedTexts;
    std::vector<CleanupPrompt> receivedPrompts;
};

class FakeTextInsertion final : public TextInsertion {
public:
    InsertionDestination insert(const std::string& text) override;

    std::vector<std::string> inserted;
    // Defaults to focusedApplication; a test changes it to make insert() report another
    // destination.
    InsertionDestination destination = InsertionDestination::focusedApplication;
    std::exception_ptr error;
};

// An in-memory clipboard; tests play the other applications through read() and
// writeByOtherApplication().
class FakeClipboard final : public Clipboard {
public:
    void setText(const std::string& text) override;
    // Returns current by value, so the saved contents stay fixed when current changes later.
    ClipboardContents snapshot() override { return current; }
    bool offerTranscript(const std::string& text, std::function<void()> onRead) override;
    void restore(const ClipboardContents& saved) override;
    // changes is the counter a test compares before and after an action to see whether the
    // clipboard was written.
    std::int64_t changeCount() override { return changes; }
    bool reportsReads() const override { return readsReported; }

    // An application reads the plain text (and the inserter hears of it).
    std::string read();
    void writeByOtherApplication(ClipboardContents contents);

    // Texts given to setText, in order.
    std::vector<std::string> contents;
    std::vector<std::string> offered;
    ClipboardContents current;
    std::int64_t changes = 0;
    int restoreCount = 0;
    // Feeds reportsReads(); setting it false plays a clipboard that gives the inserter no read
    // notifications.
    bool readsReported = true;
    bool refuseWrites = false;

private:
    // The callback kept from offerTranscript(), for read() to call when an application reads.
    std::function<void()> onRead_;
};

class FakeKeystrokeSender final : public KeystrokeSender {
public:
    // Answers with deliverable, so a test can turn keystroke delivery off without other setup.
    bool canDeliver() override { return deliverable; }
    void sendPaste() override;
    std::string explanation() override { return "Fake keystrokes cannot be delivered"; }

    bool deliverable = true;
    std::exception_ptr error;
    int pasteCount = 0;
    // Runs inside sendPaste(), as the target reacting to the keystroke.
    std::function<void()> onPaste;
};

class FakeUserNotifications final : public UserNotifications {
public:
    // Each call is kept as a (summary, body) pair in call order.
    void post(const std::string& summary, const std::string& body) override { posted.push_back({summary, body}); }

    std::vector<std::pair<std::string, std::string>> posted;
};

class FakeWorkspace final : public Workspace {
public:
    // open() and reveal() always report success and only record their argument.
    bool open(const std::string& url) override
    {
        opened.push_back(url);
        return true;
    }
    bool reveal(const std::filesystem::path& file) override
    {
        revealed.push_back(file);
        return true;
    }
    std::vector<std::string> opened;
    std::vector<std::filesystem::path> revealed;
};

class FakeRecordingOverlay final : public RecordingOverlay {
public:
    // Every state and every preview is appended, so the full order of overlay updates can be
    // asserted.
    void update(DictationState state) override { states.push_back(state); }
    void showPreview(const std::string& settled, const std::string& tentative) override
    {
        previews.emplace_back(settled, tentative);
    }
    std::vector<DictationState> states;
    std::vector<std::pair<std::string, std::string>> previews;
};

class FakePermissions final : public Permissions {
public:
    // The getters answer straight from the public fields below, which default to a trusted,
    // microphone-authorized setup.
    bool isAccessibilityTrusted() override { return accessibilityTrusted; }
    PermissionState microphoneAuthorization() override { return microphone; }
    bool isLaunchAtLoginEnabled() override { return launchAtLogin; }
    // Answers with microphoneGrant and records the answer as the new state.
    asio::awaitable<bool> requestMicrophone() override;
    asio::awaitable<void> requestAccessibility() override;
    std::string accessibilityExplanation() override { return "Fake desktop cannot paste"; }

    bool accessibilityTrusted = true;
    PermissionState microphone = PermissionState::authorized;
    bool launchAtLogin = false;
    bool microphoneGrant = true;
    // What the accessibility request changes the trust to.
    std::optional<bool> accessibilityAfterRequest;
    int microphoneRequests = 0;
};

} // namespace hushnote::testing
