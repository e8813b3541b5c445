/*
 * End-to-end tests of the desktop application and its executable. Some build
 * ui::DesktopApplication in this process against a test X display, a PulseAudioServer microphone
 * and a PasteTarget process. ExecutableRun starts the real binary with its support, config and
 * temporary directories moved into a fresh folder. PublishedModels serves packed model archives
 * and a manifest from a local AssetServer, so fresh-install runs download, install, dictate and
 * paste. Other tests cover signals, headless mode, a second start, a resumed download and an
 * unwritable support directory.
 */
#include "HushnoteApp/UI/DesktopApplication.h"

#include "Auralis/Core/Text/BPETokenizer.h"
#include "HushnoteApp/AppCoordinator.h"
#include "HushnoteApp/ApplicationPaths.h"
#include "HushnoteApp/MicrophoneRecorder.h"
#include "HushnoteApp/Platform/SingleInstance.h"
#include "HushnoteApp/TextInserter.h"
#include "HushnoteCore/FlowMetrics.h"
#include "HushnoteCore/ModelArchivePacker.h"
#include "tests/Support/ScopedEnvironment.h"
#include "tests/Fakes/FakeOllamaProcess.h"
#include "tests/HushnoteApp/UI/FakeNotificationServer.h"
#include "tests/HushnoteApp/UI/QtTestSupport.h"
#include "tests/Support/AssetServer.h"
#include "tests/Support/AsyncTesting.h"
#include "tests/Support/PulseAudioServer.h"
#include "tests/Support/ScriptedWhisperModel.h"
#include "tests/Support/HubCatalogue.h"
#include "tests/Support/TemporaryDirectory.h"
#include "tests/Support/WavFile.h"

#include <QAbstractButton>
#include <QApplication>
#include <QWidget>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/wait.h>

#include <cmath>
#include <csignal>
#include <cstdlib>
#include <numbers>
#include <sstream>
#include <thread>

namespace hushnote {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The physical key pressed and released on the test display as the dictation key; the app reports
// it as "Hold Right Ctrl".
constexpr int kRightControl = 105;

// Stands in for the speech engine: checks the recording it is given and answers a fixed text.
class RecordingInspector final : public SpeechTranscriber {
public:
    // Reads the WAV before answering and keeps it for inspection; the text is fixed whatever the
    // audio holds.
    asio::awaitable<TranscriptResult> transcribe(fs::path audioURL, TranscriptionDiagnostics) override
    {
        recording = testing::WavFile::read(audioURL);
        co_return TranscriptResult{"dictated by voice", "test-double"};
    }
    std::optional<testing::WavFile> recording;
};

// A plain sum of squares with no division by length, so silent padding adds nothing. For example,
// {3, -4} gives 25.
double energy(const std::vector<std::int16_t>& samples)
{
    double sum = 0;
    for (const auto sample : samples) {
        sum += static_cast<double>(sample) * sample;
    }
    return sum;
}

// Synthetic speech at the recorder's format, made with espeak-ng and sox.
std::vector<std::int16_t> spokenWords(const fs::path& directory, const std::string& words)
{
    const auto raw = (directory / "speech.wav").string();
    const auto converted = (directory / "speech16k.wav").string();
    testing::TestProcess speak(testing::TestProcess::Options{{"espeak-ng", "-w", raw, words}, {}, {}, false, false});
    EXPECT_EQ(speak.waitForExit(60s), 0);
    testing::TestProcess convert(testing::TestProcess::Options{
        {"sox", raw, "-r", "16000", "-c", "1", "-b", "16", "-e", "signed-integer", converted}, {}, {}, false, false});
    EXPECT_EQ(convert.waitForExit(60s), 0);
    const auto wav = testing::WavFile::read(converted);
    return wav ? wav->samples : std::vector<std::int16_t>{};
}

using testing::ScopedEnvironment;

TEST(DesktopApplication, HoldSpeakReleaseTypesTheDictationIntoTheFocusedField)
{
    testing::TemporaryDirectory home;
    ScopedEnvironment temporary("TMPDIR", home.path().string());
    ScopedEnvironment config("XDG_CONFIG_HOME", (home.path() / "config").string());
    const auto speech = spokenWords(home.path(), "hello from the virtual microphone");
    // More than 16000 samples, over one second at 16 kHz.
    ASSERT_GT(speech.size(), 16000u);
    // The feed is silence except for what play() injects.
    testing::PulseAudioServer microphone([](std::uint64_t) { return std::int16_t{0}; });
    auto transcriber = std::make_shared<RecordingInspector>();
    ui::DesktopApplication app(
        ui::DesktopOptions{home.path() / "support", ApplicationPaths::resourceDirectory(), transcriber, nullptr, {}});
    testing::PasteTarget target;
    ASSERT_TRUE(target.waitFor([](const std::string& line) { return line == "ready"; }));
    // The keystroke sender is chosen after start-up, so this waits until one is set.
    ASSERT_TRUE(testing::spinUntil([&] { return !app.diagnostics().inputPaths().keystrokeSender.empty(); }));
    EXPECT_EQ(app.diagnostics().inputPaths(), (InputPaths{"XInput2", "Hold Right Ctrl", "XTest"}));
    EXPECT_EQ(app.diagnostics().accessibility(), PermissionState::authorized);

    testing::testDisplay().pressPhysicalKey(kRightControl);
    ASSERT_TRUE(testing::spinUntil([&] { return app.microphoneRecorder().startedAt().has_value(); }));
    microphone.play(speech);
    ASSERT_TRUE(testing::spinUntil([&] { return microphone.playbackFinished(); }));
    testing::testDisplay().releasePhysicalKey(kRightControl);

    EXPECT_TRUE(target.waitForText("dictated by voice "));
    ASSERT_TRUE(transcriber->recording);
    const auto& recording = *transcriber->recording;
    EXPECT_TRUE(recording.isPcm16Wav());
    EXPECT_EQ(recording.sampleRate, 16000);
    EXPECT_EQ(recording.channels, 1);
    // The recording may be longer than the speech, since it also holds the silent feed before and
    // after.
    EXPECT_GE(recording.samples.size(), speech.size());
    // The speech itself was captured (the feed is silent around it), nearly all of it.
    EXPECT_GT(energy(recording.samples), 0.9 * energy(speech));

    ASSERT_TRUE(testing::spinUntil([&] { return app.coordinator().state() == DictationState::idle; }));
    EXPECT_TRUE(fs::is_empty(ApplicationPaths::recordingsDirectory())) << "the recording is deleted after use";
    ASSERT_TRUE(testing::spinUntil([&] { return !app.textInserter().restorePending(); }));
    // The clipboard had no owner before the dictation, so after the restore a TARGETS query yields
    // nothing.
    EXPECT_FALSE(testing::clipboardAs("TARGETS")) << "the empty clipboard is empty again";
}

TEST(DesktopApplication, TheFirstDictationResumesTheStreamOpenedAtStartAndBeginsAtThePress)
{
    testing::TemporaryDirectory home;
    ScopedEnvironment temporary("TMPDIR", home.path().string());
    ScopedEnvironment config("XDG_CONFIG_HOME", (home.path() / "config").string());
    testing::PulseAudioServer microphone; // a ramp: each sample tells where in the feed it is
    auto transcriber = std::make_shared<RecordingInspector>();
    ui::DesktopApplication app(
        ui::DesktopOptions{home.path() / "support", ApplicationPaths::resourceDirectory(), transcriber, nullptr, {}});
    ASSERT_TRUE(testing::spinUntil([&] { return app.microphoneRecorder().hasPausedStream(); }))
        << "the stream is opened, corked, once the microphone check passes";
    const auto recordings = ApplicationPaths::recordingsDirectory();
    EXPECT_TRUE(!fs::exists(recordings) || fs::is_empty(recordings)) << "nothing is recorded before the press";
    testing::PasteTarget target;
    ASSERT_TRUE(target.waitFor([](const std::string& line) { return line == "ready"; }))
        << "paste target said: " << ::testing::PrintToString(target.lines);
    ASSERT_TRUE(testing::spinUntil([&] { return !app.diagnostics().inputPaths().keystrokeSender.empty(); }));

    // The feed position just before the press, compared below with the recording's first sample.
    const auto pressedAt = microphone.position();
    testing::testDisplay().pressPhysicalKey(kRightControl);
    ASSERT_TRUE(testing::spinUntil([&] { return app.microphoneRecorder().startedAt().has_value(); }));
    EXPECT_FALSE(app.microphoneRecorder().hasPausedStream()) << "the dictation took it";
    const auto file = *app.microphoneRecorder().outputURL();
    // More than 44 header bytes plus 16000 data bytes, that is 8000 samples or half a second at 16
    // kHz.
    ASSERT_TRUE(testing::spinUntil([&] { return fs::file_size(file) > 44 + 32000 / 2; }));
    testing::testDisplay().releasePhysicalKey(kRightControl);

    EXPECT_TRUE(target.waitForText("dictated by voice "));
    ASSERT_TRUE(transcriber->recording);
    const auto& samples = transcriber->recording->samples;
    ASSERT_FALSE(samples.empty());
    // Computed in 16-bit wrap-around arithmetic, because the ramp wraps. For example, a press at
    // 65530 and a first sample of 4 give 10.
    const auto offset = static_cast<std::int16_t>(
        static_cast<std::uint16_t>(samples.front()) - static_cast<std::uint16_t>(pressedAt));
    // At 16 samples per millisecond, -320 allows 20 ms before the press, and the 8000 below allows
    // 500 ms after it.
    EXPECT_GE(offset, -16 * 20) << "no audio from before the press";
    // The key's way through the X server is in it too; the benchmark measures how soon.
    EXPECT_LE(offset, 16 * 500) << "the first words are kept";
    EXPECT_TRUE(testing::spinUntil([&] { return app.microphoneRecorder().hasPausedStream(); }))
        << "kept for the next one";
}

TEST(DesktopApplication, WhereNothingCanPasteAToggledDictationStaysOnTheClipboardAndTheUserIsTold)
{
    testing::TemporaryDirectory home;
    ScopedEnvironment temporary("TMPDIR", home.path().string());
    ScopedEnvironment config("XDG_CONFIG_HOME", (home.path() / "config").string());
    // A Wayland session without portals, input devices or uinput: GNOME as it comes.
    ScopedEnvironment session("XDG_SESSION_TYPE", "wayland");
    testing::FakeNotificationServer notifications;
    testing::PulseAudioServer microphone([](std::uint64_t) { return std::int16_t{0}; });
    auto transcriber = std::make_shared<RecordingInspector>();
    ui::DesktopOptions options{home.path() / "support", ApplicationPaths::resourceDirectory(), transcriber, nullptr, {}};
    // Both paths are left uncreated, so no input device and no uinput device are found.
    options.inputPaths.inputDevices = home.path() / "no-input";
    options.inputPaths.uinputDevice = home.path() / "no-uinput";
    ui::DesktopApplication app(options);
    // Waits until detection settles on the fallbacks: the toggle command as key source and
    // clipboard-only insertion.
    ASSERT_TRUE(testing::spinUntil([&] {
        const auto& paths = app.diagnostics().inputPaths();
        return paths.keySource == "toggle command" && paths.keystrokeSender == "clipboard only";
    })) << app.diagnostics().inputPaths().keySource << " / " << app.diagnostics().inputPaths().keystrokeSender;
    EXPECT_EQ(app.diagnostics().accessibility(), PermissionState::denied);

    // The desktop shortcut runs the command twice: once to start, once to stop.
    EXPECT_EQ(testing::runSpinning({HUSHNOTE_EXECUTABLE, "--toggle"}).exitCode, 0);
    ASSERT_TRUE(testing::spinUntil([&] { return app.microphoneRecorder().startedAt().has_value(); }));
    // 8000 samples of a constant 500, half a second of non-silent audio.
    microphone.play(std::vector<std::int16_t>(8000, 500));
    ASSERT_TRUE(testing::spinUntil([&] { return microphone.playbackFinished(); }));
    EXPECT_EQ(testing::runSpinning({HUSHNOTE_EXECUTABLE, "--toggle"}).exitCode, 0);

    ASSERT_TRUE(testing::spinUntil([&] {
        return app.coordinator().state() == DictationState::idle && !app.diagnostics().lastTranscript().empty();
    }));
    // The dictation is still on the clipboard, not replaced by a restore.
    EXPECT_EQ(testing::clipboardAs("UTF8_STRING"), "dictated by voice ") << "left for the user, not restored away";
    ASSERT_TRUE(testing::spinUntil([&] { return notifications.notifications().size() == 1; }));
    EXPECT_NE(notifications.notifications()[0].find("Press Ctrl+V to paste your dictation"), std::string::npos);
    EXPECT_EQ(app.diagnostics().detail(), "Press Ctrl+V to paste your dictation");

    const auto log = testing::readFile(home.path() / "support" / "logs" / "Hushnote-diagnostics.txt");
    EXPECT_EQ(log.find("Generated content pasted"), std::string::npos) << "no paste is claimed";
    EXPECT_NE(log.find("\"Generated content left on clipboard; user notified to paste\""), std::string::npos);
    EXPECT_NE(log.find("\"destination\":\"clipboard\""), std::string::npos);
    EXPECT_NE(log.find("\"source\":\"GlobalShortcuts portal\""), std::string::npos) << "the portal was tried";
    EXPECT_NE(log.find("\"sender\":\"clipboard only\""), std::string::npos);
}

// The executable itself, as a user starts it.
struct ExecutableRun {
    // `captureOutput`: standard output (and, with `mergeStderr`, standard error) is read
    // through process->readLine().
    explicit ExecutableRun(std::vector<std::string> arguments, bool withDisplay,
        std::map<std::string, std::string> extraEnvironment = {}, bool captureOutput = false, bool mergeStderr = true)
    {
        // The run shares this process's XDG_RUNTIME_DIR, and with it the recordings folder.
        leftover = ApplicationPaths::recordingsDirectory() / "0D1C2D3E-0000-4000-8000-000000000000-whisper.wav";
        // A 200-byte fake recording planted before launch; the signal test expects start-up to
        // delete it.
        testing::writeFile(leftover, std::string(200, 'x'));
        // Support, config and temporary directories all point into the fresh home, so runs never
        // touch a user's files.
        std::map<std::string, std::string> environment{{"HUSHNOTE_APP_SUPPORT_DIR", (home.path() / "support").string()},
            {"XDG_CONFIG_HOME", (home.path() / "config").string()}, {"TMPDIR", (home.path() / "tmp").string()},
            // Never a developer's own Ollama from PATH.
            {"HUSHNOTE_OLLAMA_BINARY", (home.path() / "no-ollama").string()}};
        // Extra entries override the defaults, as the asset tests do with the binary path.
        for (auto& [name, value] : extraEnvironment) {
            environment[name] = std::move(value);
        }
        std::vector<std::string> unset;
        // With a display, DISPLAY names the test server; without one, DISPLAY is removed from the
        // inherited environment.
        if (withDisplay) {
            environment["DISPLAY"] = testing::testDisplay().displayName();
        } else {
            unset.push_back("DISPLAY");
        }
        std::vector<std::string> argv{HUSHNOTE_EXECUTABLE};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        // Standard error is merged only when output is captured at all.
        process = std::make_unique<testing::TestProcess>(
            testing::TestProcess::Options{argv, environment, unset, captureOutput, captureOutput && mergeStderr});
    }

    // A missing log reads as empty, so waitForLog can poll before the application has created it.
    std::string log() const
    {
        const auto file = home.path() / "support" / "logs" / "Hushnote-diagnostics.txt";
        return fs::exists(file) ? testing::readFile(file) : "";
    }
    // The message is matched with its quotes, so a longer message that merely starts with it does
    // not count.
    bool waitForLog(const std::string& message, std::chrono::milliseconds timeout = 20s)
    {
        return testing::spinUntil([&] { return log().find("\"" + message + "\"") != std::string::npos; }, timeout);
    }

    testing::TemporaryDirectory home;
    fs::path leftover;
    std::unique_ptr<testing::TestProcess> process;
};

TEST(DesktopApplication, TheExecutableStartsOnX11AndQuitsCleanlyOnSignals)
{
    testing::PulseAudioServer microphone;
    for (const int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal);
        // A fresh run per signal, each with its own home.
        ExecutableRun run({}, true);
        ASSERT_TRUE(run.waitForLog("Dictation key monitor started")) << run.log();
        EXPECT_FALSE(fs::exists(run.leftover)) << "a crashed run's recording is deleted at start";
        EXPECT_NE(run.log().find("Application started"), std::string::npos);
        const int status = run.process->terminate(signal, 20s);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        EXPECT_NE(run.log().find("\"Application terminating\""), std::string::npos);
    }
}

TEST(DesktopApplication, HeadlessModeNeedsNoDisplayAndQuitsCleanly)
{
    ExecutableRun run({"--headless"}, false);
    ASSERT_TRUE(run.waitForLog("Application started"));
    const int status = run.process->terminate(SIGINT, 20s);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_NE(run.log().find("\"Application terminating\""), std::string::npos);

    ExecutableRun refused({}, false);
    const auto status2 = refused.process->waitForExit(20s);
    ASSERT_TRUE(status2);
    // Plain start without a display or --headless exits with status 1.
    EXPECT_EQ(WEXITSTATUS(*status2), 1) << "without a display the desktop application explains and stops";
}

TEST(DesktopApplication, ASecondStartShowsTheRunningInstanceAndEnds)
{
    testing::TemporaryDirectory home;
    ScopedEnvironment temporary("TMPDIR", home.path().string());
    ScopedEnvironment config("XDG_CONFIG_HOME", (home.path() / "config").string());
    testing::PulseAudioServer microphone;
    // This process claims the single instance first, and the app built from that claim is the
    // running one a second start reaches.
    auto claim = SingleInstance::claim();
    ASSERT_EQ(claim.outcome, SingleInstance::Outcome::first);
    ui::DesktopOptions options{home.path() / "support", ApplicationPaths::resourceDirectory(),
        std::make_shared<RecordingInspector>(), nullptr, {}, std::move(claim.instance)};
    ui::DesktopApplication app(options);
    QWidget* window = nullptr;
    // The window is found by object name among the top-level widgets.
    for (auto* widget : QApplication::topLevelWidgets()) {
        if (widget->objectName() == "DiagnosticsView") {
            window = widget;
        }
    }
    ASSERT_NE(window, nullptr);
    // A menu start or autostart and a login start, the desktop application or the headless one.
    for (const bool headless : {false, true}) {
        SCOPED_TRACE(headless);
        // Hidden before each second start, so becoming visible shows that the start reached it.
        window->hide();
        ExecutableRun second(headless ? std::vector<std::string>{"--headless"} : std::vector<std::string>{}, true);
        std::optional<int> status;
        // Polling with a zero wait inside spinUntil keeps this process's event loop turning, so
        // the running app can answer the second start.
        ASSERT_TRUE(testing::spinUntil([&] { return (status = second.process->waitForExit(0ms)).has_value(); }));
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
        EXPECT_TRUE(testing::spinUntil([&] { return window->isVisible(); })) << "the running one shows its window";
        EXPECT_EQ(second.log().find("Application started"), std::string::npos) << "the second start did nothing else";
    }
}

} // namespace
} // namespace hushnote

namespace hushnote {
namespace {

// Models as the asset server publishes them: a generated speech model whose decoder says
// " the cat", and a clean-up store that already holds the model the fake Ollama serves.
struct PublishedModels {
    // The token count given to whisperTestTokenizerJson is passed through as it stands.
    PublishedModels()
        : model(testing::ScriptedWhisperModel::englishTranscript(
            auralis::BPETokenizer::fromJson(testing::whisperTestTokenizerJson(51865))->encode(" the cat"), 1.0))
    {
        const auto whisper = ModelArchivePacker::pack(model.modelFolder(), files.path() / "whisper.zip");
        const auto store = files.path() / "store";
        // A clean-up model store holding only one manifest file, which is enough for the fake
        // server.
        testing::writeFile(store / "manifests" / "gemma4:e2b", "{}");
        const auto gemma = ModelArchivePacker::pack(store, files.path() / "gemma.zip");
        server.serve("/assets/whisper.zip", testing::readFile(files.path() / "whisper.zip"));
        server.serve("/assets/gemma.zip", testing::readFile(files.path() / "gemma.zip"));
        // The manifest lists both archives through the packer's entries, each with its kind, name,
        // revision, install folder, file name and packed result.
        const nlohmann::json manifest{{"manifestVersion", "2024.7"}, {"latest", nlohmann::json::object()},
            {"artifacts",
                {ModelArchivePacker::manifestEntry(
                     "whisper-coreml", "openai_whisper-small", "1", "whisper/openai_whisper-small", "whisper.zip", whisper),
                    ModelArchivePacker::manifestEntry("ollama-model-store", "gemma4-e2b", "1", "ollama", "gemma.zip", gemma)}}};
        // Served with a JSON content type.
        server.serve("/assets/manifest.json", manifest.dump(), 200, "application/json");
    }

    std::string manifestURL() const { return server.url("/assets/manifest.json"); }

    testing::ScriptedWhisperModel model;
    testing::TemporaryDirectory files;
    testing::AssetServer server;
};

// The error_code overload makes a missing directory give an empty list instead of throwing; only
// .wav files count.
std::vector<fs::path> recordingsIn(const fs::path& directory)
{
    std::vector<fs::path> found;
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(directory, ignored)) {
        if (entry.path().extension() == ".wav") {
            found.push_back(entry.path());
        }
    }
    return found;
}

// From a fresh support directory to pasted, cleaned text, through the installed-style
// executable with its real speech engine, managed Ollama server (the fake), microphone
// (PulseAudio), key monitor (XInput 2), clipboard and paste keystroke (XTest).
TEST(DesktopApplication, AFreshStartInstallsTheModelsAndDictatesIntoTheFocusedField)
{
    PublishedModels published;
    // A steady tone: loud enough for voice detection, whatever moment the recording starts.
    testing::PulseAudioServer microphone([](std::uint64_t n) {
        // A 330 Hz sine of amplitude 9000 at 16000 samples per second, indexed by the feed
        // position n.
        return static_cast<std::int16_t>(9000 * std::sin(2 * std::numbers::pi * 330 * static_cast<double>(n) / 16000));
    });
    // Another process owns the clipboard before the dictation, so the restore has real content to
    // bring back.
    testing::PasteTarget previousOwner({"--offer", "text/plain=copied before the dictation"});
    ASSERT_TRUE(previousOwner.waitFor([](const std::string& line) { return line == "offered"; }));

    ExecutableRun run({}, true,
        {{"HUSHNOTE_ASSET_MANIFEST_URL", published.manifestURL()},
            {"HUSHNOTE_OLLAMA_BINARY", testing::fakeOllamaExecutable().string()}});
    // Generous: CI runs this on two busy cores, also under the sanitizers.
    constexpr auto kSetUp = 180s;
    // Three start-up milestones in order: speech model installed, runtime warmed, clean-up
    // prepared.
    ASSERT_TRUE(run.waitForLog("Whisper model is ready", kSetUp)) << run.log();
    ASSERT_TRUE(run.waitForLog("Hushnote runtime is warm", kSetUp)) << run.log();
    ASSERT_TRUE(run.waitForLog("Cleanup provider prepared", kSetUp)) << run.log();
    const auto support = run.home.path() / "support";
    EXPECT_TRUE(fs::is_directory(support / "models" / "whisper" / "openai_whisper-small"));

    testing::PasteTarget target;
    ASSERT_TRUE(target.waitFor([](const std::string& line) { return line == "ready"; }));
    const auto recordings = ApplicationPaths::recordingsDirectory();
    testing::testDisplay().pressPhysicalKey(kRightControl);
    // A person holds the key for a while: a second after the recording began, and at least
    // a second of audio in it (the source may hand over what it buffered in one go).
    std::optional<std::chrono::steady_clock::time_point> recordingSeen;
    // Waits for exactly one recording and notes when it was first seen. It is true only a second
    // later and once the file passes 32044 bytes, a 44-byte header plus one second of 16-bit mono
    // at 16 kHz.
    ASSERT_TRUE(testing::spinUntil(
        [&] {
            const auto files = recordingsIn(recordings);
            if (files.size() != 1) {
                return false;
            }
            const auto now = std::chrono::steady_clock::now();
            if (!recordingSeen) {
                recordingSeen = now;
            }
            std::error_code ignored;
            return now - *recordingSeen >= 1s && fs::file_size(files.front(), ignored) > 16000 * 2 + 44;
        },
        kSetUp))
        << run.log();
    testing::testDisplay().releasePhysicalKey(kRightControl);

    // The paste target prints each received text after "text:"; the cleaned form is capitalised,
    // ends with a period and has a trailing space.
    ASSERT_TRUE(target.waitFor([](const std::string& line) { return line == "text:The cat. "; }, kSetUp))
        << run.log();
    EXPECT_TRUE(testing::spinUntil(
        [] { return testing::clipboardAs("text/plain") == std::optional<std::string>("copied before the dictation"); },
        kSetUp))
        << "the clipboard comes back";
    ASSERT_TRUE(run.waitForLog("Dictation completed", kSetUp));
    EXPECT_TRUE(recordingsIn(recordings).empty()) << "the recording is deleted";

    // Each listed stage has exactly one sample, from this one dictation.
    const auto metrics = FlowMetrics::fromJson(nlohmann::json::parse(testing::readFile(support / "metrics.json")));
    for (const auto stage : {FlowStage::audioFinalization, FlowStage::whisperTranscription, FlowStage::cleanup,
             FlowStage::insertion, FlowStage::total}) {
        SCOPED_TRACE(std::string(toString(stage)));
        const auto summary = metrics.summary(stage);
        ASSERT_TRUE(summary);
        EXPECT_EQ(summary->count, 1);
    }

    const auto log = run.log();
    std::vector<std::string> dictation;
    std::optional<std::string> dictationID;
    std::istringstream lines(log);
    // Every log line is one JSON event. The first "fn button pressed" supplies the dictation ID,
    // and from then on every event carrying that ID is collected in log order.
    for (std::string line; std::getline(lines, line);) {
        const auto event = nlohmann::json::parse(line);
        const auto& metadata = event.at("metadata");
        if (!dictationID && event.at("message") == "fn button pressed") {
            dictationID = metadata.at("dictationID");
        }
        if (dictationID && metadata.value("dictationID", "") == *dictationID) {
            dictation.push_back(event.at("message"));
        }
    }
    EXPECT_EQ(dictation,
        (std::vector<std::string>{"fn button pressed", "Recording while fn is held", "fn button released",
            "Finalizing 16 kHz mono audio", "Transcribing locally with Whisper", "VAD detector triggered",
            "VAD detector succeeded", "Speech model triggered", "Speech model succeeded", "Cleaning transcript locally",
            "Language model triggered", "Language model succeeded", "Pasting cleaned transcript",
            "Generated content pasted", "Ready", "Dictation completed"}));
    for (const char* words : {"the cat", "The cat"}) {
        EXPECT_EQ(log.find(words), std::string::npos) << "no transcript text in the log";
    }

    // The fake records each server launch and request under the installed model store.
    const testing::FakeOllamaRecords ollama(support / "models" / "ollama");
    ASSERT_EQ(ollama.launches().size(), 1u);
    const pid_t server = ollama.launches().front().at("pid");
    EXPECT_TRUE(ollama.requestsTo("/api/pull").empty()) << "the store came from the asset server";
    // Termination waits at most 2 s for the server; it is gone by then.
    ::kill(run.process->pid(), SIGTERM);
    // The managed server is checked by PID from its launch record.
    EXPECT_TRUE(testing::eventually([&] { return testing::processGone(server); }, 2s))
        << "the managed server stops within the termination's wait";
    // One signal only: a second one late in the shutdown meets the default action and ends the
    // process at once.
    const auto status = run.process->waitForExit(20s);
    ASSERT_TRUE(status.has_value()) << "the application did not end on SIGTERM";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
}

// Without a display: the same start-up, dictations toggled by the command, each one's text
// as a line on standard output and nothing else there.
TEST(HeadlessApplication, InstallsTheModelsAndWritesEachToggledDictationToStandardOutput)
{
    PublishedModels published;
    testing::PulseAudioServer microphone([](std::uint64_t n) {
        return static_cast<std::int16_t>(9000 * std::sin(2 * std::numbers::pi * 330 * static_cast<double>(n) / 16000));
    });
    // Output is captured but standard error is kept apart, so standard output holds only
    // dictations.
    ExecutableRun run({"--headless"}, false,
        {{"HUSHNOTE_ASSET_MANIFEST_URL", published.manifestURL()},
            {"HUSHNOTE_OLLAMA_BINARY", testing::fakeOllamaExecutable().string()}},
        true, false);
    constexpr auto kSetUp = 180s;
    ASSERT_TRUE(run.waitForLog("Whisper model is ready", kSetUp)) << run.log();
    ASSERT_TRUE(run.waitForLog("Hushnote runtime is warm", kSetUp)) << run.log();
    ASSERT_TRUE(run.waitForLog("Cleanup provider prepared", kSetUp)) << run.log();
    EXPECT_TRUE(fs::is_directory(run.home.path() / "support" / "models" / "whisper" / "openai_whisper-small"));

    // Runs --toggle without DISPLAY and returns its exit code, or -1 if it timed out or did not
    // exit normally.
    const auto toggle = [] {
        testing::TestProcess command(
            testing::TestProcess::Options{{HUSHNOTE_EXECUTABLE, "--toggle"}, {}, {"DISPLAY"}, false, false});
        const auto status = command.waitForExit(20s);
        return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
    };
    for (int dictation = 1; dictation <= 2; ++dictation) {
        SCOPED_TRACE(dictation);
        ASSERT_EQ(toggle(), 0);
        // The log accumulates, so the nth dictation has started when the recording message appears
        // n times.
        ASSERT_TRUE(testing::eventually(
            [&] {
                const auto log = run.log();
                std::size_t count = 0;
                for (auto at = log.find("\"Recording while fn is held\""); at != std::string::npos;
                     at = log.find("\"Recording while fn is held\"", at + 1)) {
                    ++count;
                }
                return count == static_cast<std::size_t>(dictation);
            },
            kSetUp));
        // Held as a person would: over a second of the steady tone.
        std::this_thread::sleep_for(2s);
        ASSERT_EQ(toggle(), 0);
        // Each completed dictation adds one line to standard output.
        EXPECT_EQ(run.process->readLine(kSetUp), "The cat.") << run.log();
    }
    ASSERT_TRUE(run.waitForLog("Dictation completed", kSetUp));
    EXPECT_NE(run.log().find("\"destination\":\"standardOutput\""), std::string::npos);

    const int status = run.process->terminate(SIGTERM, 20s);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // After exit, a further read yields nothing.
    EXPECT_EQ(run.process->readLine(1s), std::nullopt) << "nothing else on standard output";
    for (const char* words : {"the cat", "The cat"}) {
        EXPECT_EQ(run.log().find(words), std::string::npos) << "no transcript text in the log";
    }
}

// The set-up card's download button, as the window shows it now.
QAbstractButton* shownDownloadButton()
{
    for (auto* widget : QApplication::allWidgets()) {
        if (widget->objectName() != "DiagnosticsView") {
            continue;
        }
        for (auto* button : widget->findChildren<QAbstractButton*>("downloadSpeechModelButton")) {
            if (button->isVisibleTo(widget)) {
                return button;
            }
        }
    }
    return nullptr;
}

TEST(DesktopApplication, TheWindowsDownloadInstallsTheSpeechModelAndAQuitInTheMiddleResumesNextTime)
{
    testing::TemporaryDirectory home;
    ScopedEnvironment temporary("TMPDIR", home.path().string());
    ScopedEnvironment config("XDG_CONFIG_HOME", (home.path() / "config").string());
    // Both variables are cleared, so the app falls back to the catalogue and hub set up below.
    ScopedEnvironment manifest("HUSHNOTE_ASSET_MANIFEST_URL", std::nullopt);
    ScopedEnvironment modelPath("HUSHNOTE_MODEL_PATH", std::nullopt);
    testing::HubCatalogue catalogue;
    // Only the first transfer of model.safetensors is held open; later transfers run normally.
    catalogue.serve([](const std::string& name, testing::HubFile& file) { file.stallFirstTransfer = name == "model.safetensors"; });
    ScopedEnvironment catalogueFile("HUSHNOTE_MODEL_CATALOG", catalogue.catalogueFile().string());
    ScopedEnvironment endpoint("HUSHNOTE_HF_ENDPOINT", catalogue.hub().endpoint());
    testing::PulseAudioServer microphone;
    const auto support = home.path() / "support";
    // The partial file lives in a hidden download folder named after the model and the hub
    // revision.
    const auto part = support / "models" / "whisper"
        / (std::string(".openai_whisper-test.download-") + testing::HubCatalogue::kRevision) / "model.safetensors.part";
    // Half the weights body, the point at which the test waits for the part file to stand.
    const auto half = catalogue.bodies().at("model.safetensors").size() / 2;
    // No transcriber is given, so the app must install and load its own.
    const ui::DesktopOptions options{support, ApplicationPaths::resourceDirectory(), nullptr, nullptr, {}};
    {
        ui::DesktopApplication app(options);
        ASSERT_TRUE(testing::spinUntil([] { return shownDownloadButton() != nullptr; })) << "no model: the card offers one";
        EXPECT_EQ(app.diagnostics().speechModelOffer().preselected, "test");
        shownDownloadButton()->click();
        ASSERT_TRUE(testing::spinUntil([&] {
            std::error_code error;
            return fs::file_size(part, error) == half;
        }));
        EXPECT_TRUE(testing::spinUntil([&] {
            const auto progress = app.diagnostics().whisperSetup().progress;
            return progress && progress->bytesCompleted > 0 && progress->totalBytes == catalogue.totalBytes();
        })) << "the window shows how far the download is";
        // Quit while the hub holds the transfer open: the application ends at once.
    }
    ASSERT_TRUE(fs::exists(part)) << "what arrived stays";

    // The next start goes on with the download by itself.
    ui::DesktopApplication app(options);
    ASSERT_TRUE(testing::spinUntil([&] { return app.diagnostics().whisperSetup().status == SetupItemStatus::ready; }, 60s))
        << app.diagnostics().whisperSetup().detail;
    EXPECT_NE(app.coordinator().whisperTranscriber(), nullptr) << "dictation works without a restart";
    EXPECT_EQ(app.diagnostics().whisperModel(), "openai_whisper-test");
    // The first request carries no Range and the second resumes at the half. For a 1000-byte body
    // that is "bytes=500-".
    EXPECT_EQ(catalogue.hub().ranges("model.safetensors"), (std::vector<std::string>{"", "bytes=" + std::to_string(half) + "-"}));
    // The chosen model is stored in the settings file under the test's config home.
    EXPECT_EQ(nlohmann::json::parse(testing::readFile(home.path() / "config" / "hushnote" / "settings.json")).at("speechModel"),
        "test");
    EXPECT_EQ(shownDownloadButton(), nullptr) << "the offer goes once the model is installed";
}

TEST(DesktopApplication, AnUnwritableSupportDirectoryIsReportedAndTheAppRunsOn)
{
    testing::PulseAudioServer microphone;
    testing::TemporaryDirectory directory;
    testing::writeFile(directory.path() / "file", "not a directory");
    // The support directory lies under a regular file, so it cannot be created. Output is captured
    // with standard error merged.
    ExecutableRun run(
        {}, true, {{"HUSHNOTE_APP_SUPPORT_DIR", (directory.path() / "file" / "support").string()}}, true);
    // Its log cannot be written either: standard error and the system log carry the report.
    std::vector<std::string> lines;
    ASSERT_TRUE(testing::spinUntil([&] {
        // readLine(0ms) drains only the lines already there, so each spin never blocks.
        while (auto line = run.process->readLine(0ms)) {
            lines.push_back(*line);
            if (line->find("Application support directory failed") != std::string::npos) {
                return true;
            }
        }
        return false;
    }));
    // A zero-wait check returns no status while the process is still running.
    EXPECT_FALSE(run.process->waitForExit(0ms)) << "still running";
    const int status = run.process->terminate(SIGTERM, 20s);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

} // namespace
} // namespace hushnote
