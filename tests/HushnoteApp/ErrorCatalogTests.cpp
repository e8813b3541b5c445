/*
 * Pins the user-facing text, type name, domain and numeric code of each error case that the app
 * and core libraries raise. Each case is built through its factory function or Kind constructor
 * and passed, with an expected row, to expectRow, which checks every accessor of the shared Error
 * interface at once. Within each type the codes run upward from zero in the order the rows list
 * them, so inserting or reordering a case changes codes these rows fix.
 */
#include "HushnoteApp/MicrophoneRecorderError.h"
#include "HushnoteApp/Platform/KeySourceError.h"
#include "HushnoteApp/TextInserterError.h"
#include "HushnoteApp/UserSettingsError.h"
#include "HushnoteCore/SpeechModelDownloadError.h"
#include "HushnoteCore/WhisperTranscriberError.h"

#include <gtest/gtest.h>

namespace hushnote {
namespace {

// One expected outcome: the exact message, the qualified type name and the case's integer code.
struct ErrorRow {
    std::string description;
    std::string typeName;
    int code;
};

// domain must equal the type name and what() must return the same text as description, so all
// three message paths stay in step; SCOPED_TRACE labels any failure with the row's text.
void expectRow(const Error& error, const ErrorRow& row)
{
    SCOPED_TRACE(row.description);
    EXPECT_EQ(error.description(), row.description);
    EXPECT_EQ(error.typeName(), row.typeName);
    EXPECT_EQ(error.domain(), row.typeName);
    EXPECT_EQ(error.code(), row.code);
    EXPECT_STREQ(error.what(), row.description.c_str());
}

TEST(ErrorCatalog, SpeechModelDownloadAndSettingsErrors)
{
    using D = SpeechModelDownloadError;
    // Core errors carry a HushnoteCore prefix, app errors a HushnoteApp prefix.
    const std::string dl = "HushnoteCore.SpeechModelDownloadError";
    // Factory arguments are spliced into the message: the model name is quoted, and a URL and its
    // reason are joined by a colon.
    expectRow(D::invalidCatalog("no models"), {"Speech model catalogue is invalid: no models", dl, 0});
    expectRow(D::unknownModel("huge"), {"The speech model catalogue has no model named \"huge\"", dl, 1});
    expectRow(D::hubUnreachable("https://hub/x", "timeout"), {"Could not reach https://hub/x: timeout", dl, 2});
    // The status code is rendered as a plain integer after "HTTP".
    expectRow(D::requestFailed("https://hub/x", 404), {"https://hub/x answered HTTP 404", dl, 3});
    expectRow(D::sizeMismatch("config.json", "3 bytes instead of 4"),
        {"Downloaded config.json has the wrong size: 3 bytes instead of 4", dl, 4});
    expectRow(D::digestMismatch("model.safetensors"), {"Downloaded model.safetensors does not match its published digest", dl, 5});
    expectRow(D::digestUnavailable("model.safetensors"),
        {"No digest to verify model.safetensors against: the catalogue pins none and the server sent none", dl, 6});

    using S = UserSettingsError;
    const std::string st = "HushnoteApp.UserSettingsError";
    // The message gives the reason in parentheses and states that the malformed file is left
    // untouched.
    expectRow(S::malformedFile("/c/settings.json", "not valid JSON"),
        {"Settings file /c/settings.json is malformed (not valid JSON); it is left as it is", st, 0});
    expectRow(S::writeFailed("/c/settings.json"), {"Settings file /c/settings.json could not be written", st, 1});
}

TEST(ErrorCatalog, EveryCasePinsItsTextTypeAndCode)
{
    using M = MicrophoneRecorderError::Kind;
    const std::string mic = "HushnoteApp.MicrophoneRecorderError";
    // The Kind values map to codes 0 through 4 in the order listed here.
    expectRow(MicrophoneRecorderError(M::permissionDenied), {"Microphone permission is required", mic, 0});
    expectRow(MicrophoneRecorderError(M::alreadyRecording), {"Microphone recording is already active", mic, 1});
    expectRow(MicrophoneRecorderError(M::notRecording), {"Microphone recording is not active", mic, 2});
    expectRow(MicrophoneRecorderError(M::failedToStart), {"Microphone recording could not start", mic, 3});
    expectRow(MicrophoneRecorderError(M::emptyRecording), {"Microphone recording did not contain any audio", mic, 4});

    using T = TextInserterError::Kind;
    const std::string ins = "HushnoteApp.TextInserterError";
    expectRow(TextInserterError(T::pasteboardWriteFailed), {"Unable to write transcript to the clipboard", ins, 0});
    expectRow(TextInserterError(T::eventCreationFailed), {"Unable to synthesize Ctrl+V", ins, 1});

    using K = KeySourceError::Kind;
    const std::string key = "HushnoteApp.KeySourceError";
    // Key source failures cover X11, the input devices, the desktop portal and the toggle command,
    // numbered 0 to 6.
    expectRow(KeySourceError(K::displayUnavailable), {"The X11 display cannot be opened", key, 0});
    expectRow(KeySourceError(K::inputExtensionMissing), {"The X server does not offer XInput 2", key, 1});
    expectRow(KeySourceError(K::keyNotVisible), {"The dictation key cannot be seen through X11", key, 2});
    expectRow(KeySourceError(K::inputDevicesUnreadable), {"No keyboard in /dev/input can be read", key, 3});
    expectRow(KeySourceError(K::portalUnavailable), {"The desktop offers no global shortcuts portal", key, 4});
    expectRow(KeySourceError(K::shortcutRefused), {"The desktop did not bind the dictation shortcut", key, 5});
    expectRow(KeySourceError(K::toggleUnavailable), {"The toggle command cannot be received", key, 6});

    // The payload case counts first.
    const std::string wt = "HushnoteCore.WhisperTranscriberError";
    // The missing file name is the case's payload and appears at the end of the message.
    expectRow(WhisperTranscriberError::requiredModelFileMissing("AudioEncoder.mlmodelc"),
        {"Whisper model directory is missing AudioEncoder.mlmodelc", wt, 0});
    expectRow(WhisperTranscriberError::modelPathMissing(), {"Whisper model directory does not exist", wt, 1});
    // This case's text tells the user how to obtain a model rather than naming a missing runtime.
    expectRow(WhisperTranscriberError::runtimeNotLinked(),
        {"No speech model is ready. Download one with hushnote-model download (or import one with hushnote-model "
         "import, see the README) and restart Hushnote",
            wt, 2});
    expectRow(WhisperTranscriberError::emptyTranscript(), {"Whisper returned an empty transcript", wt, 3});
}

} // namespace
} // namespace hushnote
