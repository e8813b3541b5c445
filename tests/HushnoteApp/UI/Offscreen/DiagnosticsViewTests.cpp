/*
 * Offscreen widget tests of DiagnosticsView, TrayIcon, popup placement and the latency and status
 * helpers they use. Each test fills a DiagnosticsStore, builds a view bound to it with Counters'
 * callbacks, shows it and processes events. It then finds widgets by object name and visibility
 * and checks their texts, geometry and rendered pixels. A store change rebuilds the view and
 * leaves the old widgets hidden until they are deleted, so every lookup filters on isVisibleTo.
 * Renders are saved under HUSHNOTE_TEST_OUTPUT_DIR for review.
 */
#include "HushnoteApp/UI/DiagnosticsView.h"
#include "HushnoteApp/UI/TrayIcon.h"
#include "HushnoteApp/UI/WindowPlacement.h"
#include "tests/Fakes/FakePlatform.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QTextCursor>
#include <QToolButton>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string_view>
#include <tuple>

namespace hushnote::ui {
namespace {

using testing::FakePermissions;

// What the set-up card advises for a failed model.
const QString kSpeechModelHint = "Speech model: download one with hushnote-model download (or import one with "
                                 "hushnote-model import, see the README), then reopen Hushnote.";
// The generic language-model advice. The cases below show it only for a failure other than
// kCleanupOffNoOllama, which gets its own help link instead.
const QString kLanguageModelHint = "Language model: install Ollama if it is missing, then reopen Hushnote; until "
                                   "then dictations paste the raw transcript.";

// Where the renders go for review.
QString renderDirectory()
{
    // Renders at another scale go beside, not over, the plain ones.
    const QString scale = qEnvironmentVariable("QT_SCALE_FACTOR");
    // With QT_SCALE_FACTOR=2 the renders go to ".../DiagnosticsView-scale2". mkpath creates
    // missing parents and succeeds when the directory already exists.
    const QString directory
        = QString(HUSHNOTE_TEST_OUTPUT_DIR) + "/DiagnosticsView" + (scale.isEmpty() ? QString() : "-scale" + scale);
    QDir().mkpath(directory);
    return directory;
}

// Collects label texts first, then button texts. Only non-empty texts visible relative to `root`
// count, and rich text is kept as written, link markup included.
std::vector<QString> visibleTexts(const QWidget& root)
{
    std::vector<QString> texts;
    for (const auto* l : root.findChildren<QLabel*>()) {
        if (l->isVisibleTo(&root) && !l->text().isEmpty()) {
            texts.push_back(l->text());
        }
    }
    for (const auto* b : root.findChildren<QAbstractButton*>()) {
        if (b->isVisibleTo(&root) && !b->text().isEmpty()) {
            texts.push_back(b->text());
        }
    }
    return texts;
}

// An exact match against one whole text; a substring does not count.
bool shows(const QWidget& root, const QString& text)
{
    const auto texts = visibleTexts(root);
    return std::find(texts.begin(), texts.end(), text) != texts.end();
}

// The onboarding step of each visible card that carries one.
std::vector<int> shownSteps(const QWidget& root)
{
    // Any widget carrying a "step" property counts. The tests expect exactly one visible step card
    // at a time.
    std::vector<int> steps;
    for (const auto* w : root.findChildren<QWidget*>()) {
        if (w->isVisibleTo(&root) && w->property("step").isValid()) {
            steps.push_back(w->property("step").toInt());
        }
    }
    return steps;
}

// The shown widget of that name: a rebuild leaves the old ones hidden until they are deleted.
template <typename T>
T* visibleChild(const QWidget& root, const char* name)
{
    // Returns the first visible match in findChildren order. nullptr means none is shown, which
    // tests use to check that a control is gone.
    for (auto* child : root.findChildren<T*>(name)) {
        if (child->isVisibleTo(&root)) {
            return child;
        }
    }
    return nullptr;
}

// A ready setup item with the given detail and no progress.
SetupItemState ready(const char* detail)
{
    return {SetupItemStatus::ready, detail, std::nullopt};
}

// Counts each action by name. A name missing from `calls` was never called, so whole maps can be
// compared.
struct Counters {
    std::map<std::string, int> calls;
    DiagnosticsViewActions actions()
    {
        // The outer lambda makes one counting callback per name. The names are string literals, so
        // the captured pointers stay valid.
        const auto count = [this](const char* name) { return [this, name] { ++calls[name]; }; };
        DiagnosticsViewActions actions{count("requestAccessibility"), count("requestMicrophone"),
            count("openDiagnosticsFolder"), count("contactSupport"), count("copyLastTranscript"), count("refresh"),
            count("toggleLaunchAtLogin"), count("checkForUpdates"), count("quit"), count("openCleanupHelp")};
        // This action is assigned after construction rather than placed among the positional
        // arguments.
        actions.openWordsAndHistory = count("openWordsAndHistory");
        return actions;
    }
};

// 17,179,869,184 bytes of memory is shown as "17.18 GB" in the details, in decimal gigabytes with
// two decimals.
const SystemFacts kFacts{"1.4.0 (212)", "Debian GNU/Linux 12 (bookworm) (kernel 6.1.0-18)", 17'179'869'184};

// All four setup items are satisfied, which puts the view on the ready step.
void markReady(DiagnosticsStore& store)
{
        store.setWhisperSetup(ready("Speech model ready"));
        store.setGemmaSetup(ready("Gemma ready"));
        store.setMicrophone(PermissionState::authorized);
        store.setAccessibility(PermissionState::authorized);
}

// One sample per stage. The 1121 ms total shows as "1.1s" and 612.4 ms as "612ms". The function
// also fills the runtime card: speech model name, one ready provider and launch at login enabled.
void addLatency(DiagnosticsStore& store)
{
        FlowMetrics metrics(20);
        metrics.record(42, FlowStage::audioFinalization);
        metrics.record(612.4, FlowStage::whisperTranscription);
        metrics.record(388, FlowStage::cleanup);
        metrics.record(57, FlowStage::insertion);
        metrics.record(1121, FlowStage::total);
        store.setMetrics(metrics);
        store.setWhisperModel("Whisper small");
        store.setCleanupProviders({CleanupRuntimeSnapshot{"managedOllama", "http://127.0.0.1:41234", "gemma4:e2b",
            "0.12.3", CleanupRuntimeSnapshot::Status::ready, std::nullopt}});
        store.setLaunchAtLogin(true);
        store.setDetail("Ready");
}

class DiagnosticsViewTest : public ::testing::Test {
protected:
    void makeReady() { markReady(store); }

    FakePermissions permissions;
    // `store` is built from `permissions`, so `permissions` must stay declared before it.
    DiagnosticsStore store{permissions, kFacts};
    Counters counters;
};

// The shown card of a details section ("runtime", "latency", "diagnostics").
QWidget* section(const QWidget& root, const char* name)
{
    // Returns the first visible widget whose "section" property equals `name`, or nullptr.
    for (auto* child : root.findChildren<QWidget*>()) {
        if (child->isVisibleTo(&root) && child->property("section").toString() == name) {
            return child;
        }
    }
    return nullptr;
}

// The window's parts from top to bottom, by where they are drawn.
std::vector<std::string> partsFromTop(QWidget& root)
{
    // Collects each part's top edge mapped into `root`, then sorts by it. A missing part is
    // skipped, which makes the expected list fail to match.
    std::vector<std::pair<int, std::string>> parts;
    const auto add = [&](QWidget* widget, const std::string& name) {
        if (widget != nullptr) {
            parts.emplace_back(widget->mapTo(&root, QPoint(0, 0)).y(), name);
        }
    };
    add(visibleChild<QWidget>(root, "logo"), "header");
    for (auto* child : root.findChildren<QWidget*>()) {
        if (child->isVisibleTo(&root) && child->property("step").isValid()) {
            add(child, "step card");
        }
    }
    add(visibleChild<QWidget>(root, "detailsDisclosure"), "details");
    for (const char* name : {"runtime", "latency", "diagnostics"}) {
        add(section(root, name), name);
    }
    add(visibleChild<QWidget>(root, "statusDetail"), "footer");
    std::sort(parts.begin(), parts.end());
    std::vector<std::string> names;
    for (const auto& part : parts) {
        names.push_back(part.second);
    }
    return names;
}

// Mean luminance (0 to 255) of a render.
double meanLuminance(const QImage& image)
{
    // Averages qGray over every pixel, so an all-white render gives 255 and an all-black one 0.
    double sum = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            sum += qGray(image.pixel(x, y));
        }
    }
    return sum / (static_cast<double>(image.width()) * image.height());
}

// For each onboarding state, checks the texts that must and must not show, the single step card,
// the scratchpad's presence, and for expanded views the vertical order of the parts. It then saves
// a render.
TEST_F(DiagnosticsViewTest, EachStepRendersItsCardTextsAndIsSavedForReview)
{
    struct Case {
        const char* name;
        std::function<void(DiagnosticsStore&)> arrange;
        OnboardingStep step;
        std::vector<QString> texts;
        std::vector<QString> absent;
        // `expanded` opens the details sections, and `dark` also switches the palette while the
        // window is open.
        bool expanded = false;
        bool dark = false;
    };
    const std::vector<Case> cases{
        {"1-models-installing",
            [](DiagnosticsStore& store) {
                // 120,500,000 of 483,000,000 bytes shows as "120.5 MB of 483 MB (24%)". A whole
                // number drops its decimal, and 24.9% shows as 24%, so the percent is cut, not
                // rounded.
                store.setWhisperSetup({SetupItemStatus::settingUp, "Downloading Whisper", SetupItemProgress{120'500'000, 483'000'000}});
            },
            OnboardingStep::localModels,
            {"Hushnote", "Private, AI powered dictation. Fully local.", "Setting up local models",
                "Hushnote is preparing the speech model and language model.", "Speech model", "Language model",
                "Setting up", "Downloading Whisper", "120.5 MB of 483 MB (24%)", "Waiting", "Waiting to install Gemma",
                "Runtime, latency, and tools", "Need help?", "Force quit"},
            {kSpeechModelHint, kLanguageModelHint}},
        {"2-models-failed",
            [](DiagnosticsStore& store) {
                // Both models failed. The speech hint shows, but the language failure is the
                // missing runtime, so its help link appears instead of the generic hint.
                store.setWhisperSetup({SetupItemStatus::failed, "Whisper model is missing", std::nullopt});
                store.setGemmaSetup({SetupItemStatus::failed, kCleanupOffNoOllama, std::nullopt});
            },
            OnboardingStep::localModels,
            {"Needs attention", "Whisper model is missing", "Clean-up off: Ollama is not installed",
                "<a href=\"help\">How to install Ollama</a>",
                kSpeechModelHint},
            {kLanguageModelHint, "Rebuild the app with bundled model assets, then reopen it."}},
        {"2c-language-model-failed-while-speech-installs",
            [](DiagnosticsStore& store) {
                store.setWhisperSetup({SetupItemStatus::settingUp, "Downloading Whisper", std::nullopt});
                // A language-model failure of another kind shows the generic hint, even while the
                // speech model is still installing.
                store.setGemmaSetup({SetupItemStatus::failed, "Gemma could not be installed", std::nullopt});
            },
            OnboardingStep::localModels, {"Needs attention", kLanguageModelHint},
            {kSpeechModelHint, "Clean-up off: Ollama is not installed"}},
        {"2b-no-ollama",
            [](DiagnosticsStore& store) {
                // The ready step still shows with clean-up off. Its text promises the raw
                // transcript rather than polished text.
                markReady(store);
                store.setGemmaSetup({SetupItemStatus::failed, kCleanupOffNoOllama, std::nullopt});
                store.setDetail(kCleanupOffNoOllama);
            },
            OnboardingStep::ready,
            {"Hold Right Ctrl to dictate", "Speak naturally, release, and Hushnote pastes what you said.",
                "Clean-up off: Ollama is not installed", "<a href=\"help\">How to install Ollama</a>",
                "Off: Ollama is not installed"},
            {"Setting up local models", "Needs attention", kSpeechModelHint, kLanguageModelHint,
                "Speak naturally, release, and Hushnote pastes polished text."},
            true},
        {"3-microphone",
            [](DiagnosticsStore& store) {
                store.setWhisperSetup(ready("Speech model ready"));
                store.setGemmaSetup(ready("Gemma ready"));
                // A denied microphone gives the microphone step, and the authorized accessibility
                // item shows "Done".
                store.setMicrophone(PermissionState::denied);
                store.setAccessibility(PermissionState::authorized);
            },
            OnboardingStep::microphone,
            {"Allow Microphone access", "The app only records while you hold Right Ctrl.",
                "Grant microphone access", "Microphone", "Accessibility", "Waiting", "Done"},
            {"Setting up local models", "Allow Accessibility next"}},
        {"4-both-denied-microphone-first",
            [](DiagnosticsStore& store) {
                store.setWhisperSetup(ready("Speech model ready"));
                store.setGemmaSetup(ready("Gemma ready"));
                store.setMicrophone(PermissionState::denied);
                // With both denied, the microphone comes first and nothing reads "Done".
                store.setAccessibility(PermissionState::denied);
            },
            OnboardingStep::microphone, {"Allow Microphone access"}, {"Done", "Allow Accessibility next"}},
        {"4b-microphone-toggle-command",
            [](DiagnosticsStore& store) {
                store.setWhisperSetup(ready("Speech model ready"));
                store.setGemmaSetup(ready("Gemma ready"));
                store.setMicrophone(PermissionState::denied);
                // A toggle command replaces the hold-to-record wording with start-and-stop
                // wording.
                store.setInputPaths({"toggle command", "Run \"hushnote --toggle\" from a desktop shortcut", "XTest"});
            },
            OnboardingStep::microphone, {"The app only records between the start and the stop of a dictation."},
            {"The app only records while you hold Right Ctrl."}},
        {"4c-microphone-portal-shortcut",
            [](DiagnosticsStore& store) {
                store.setWhisperSetup(ready("Speech model ready"));
                store.setGemmaSetup(ready("Gemma ready"));
                store.setMicrophone(PermissionState::denied);
                // The held key comes from the input path's description, "Hold Super+D", not from
                // the "Right Ctrl" passed to the view.
                store.setInputPaths({"GlobalShortcuts portal", "Hold Super+D", "RemoteDesktop portal"});
            },
            OnboardingStep::microphone, {"The app only records while you hold Super+D."},
            {"The app only records while you hold Right Ctrl."}},
        {"5-accessibility",
            [](DiagnosticsStore& store) {
                store.setWhisperSetup(ready("Speech model ready"));
                store.setGemmaSetup(ready("Gemma ready"));
                store.setMicrophone(PermissionState::authorized);
                store.setAccessibility(PermissionState::denied);
            },
            OnboardingStep::accessibility,
            {"Allow Accessibility next", "This lets Hushnote paste cleaned text into the app you are using.",
                "Grant accessibility access", "Done", "Waiting"},
            {"Grant microphone access"}},
        {"6-ready", [](DiagnosticsStore& store) { markReady(store); }, OnboardingStep::ready,
            {"Hold Right Ctrl to dictate", "Speak naturally, release, and Hushnote pastes polished text.",
                "Right Ctrl on your keyboard"},
            {"Runtime", "Recent latency"}},
        {"6b-ready-desktop-shortcut",
            [](DiagnosticsStore& store) {
                markReady(store);
                // The ready card's title follows the portal shortcut too, as "Hold Ctrl+Alt+D to
                // dictate".
                store.setInputPaths({"GlobalShortcuts portal", "Hold Ctrl+Alt+D", "RemoteDesktop portal"});
            },
            OnboardingStep::ready, {"Hold Ctrl+Alt+D to dictate"}, {"Hold Right Ctrl to dictate", "Right Ctrl on your keyboard"}},
        {"6c-ready-toggle-command",
            [](DiagnosticsStore& store) {
                markReady(store);
                // A toggle command turns the ready title into start-and-stop wording and shows the
                // path's description as written.
                store.setInputPaths({"toggle command",
                    "Run \"hushnote --toggle\" from a desktop shortcut to start and stop dictation", "clipboard only"});
            },
            OnboardingStep::ready,
            {"Press your dictation shortcut to start and stop",
                "Run \"hushnote --toggle\" from a desktop shortcut to start and stop dictation"},
            {"Hold Right Ctrl to dictate", "Right Ctrl on your keyboard"}},
        {"7-details",
            [](DiagnosticsStore& store) {
                markReady(store);
                // Details open with latency data. The collapsed hint "Runtime, latency, and tools"
                // gives way to "Hide runtime and latency".
                addLatency(store);
            },
            OnboardingStep::ready,
            {"Hide runtime and latency", "Runtime", "Speech model", "Whisper small",
                "Language model", "Ready", "System", "Debian GNU/Linux 12 (bookworm) (kernel 6.1.0-18)", "Memory",
                "17.18 GB", "Launch at login", "Enabled", "App version", "1.4.0 (212)", "Check for updates",
                "Recent latency", "Last dictation", "1.1s", "Audio 42ms", "Speech model 612ms", "Language model 388ms",
                "Paste 57ms", "Last 1 dictation", "Stage", "p50", "p95", "Diagnostics", "Privacy-safe local event log",
                "Open logs"},
            {"Runtime, latency, and tools"}, true},
        {"8-details-empty-latency-dark", [](DiagnosticsStore& store) { markReady(store); }, OnboardingStep::ready,
            {"Complete a dictation to see local timing data", "Disabled", "Ready"}, {"Last dictation"}, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh store so no state carries over; `counters` is shared across cases
        // and is not checked here.
        DiagnosticsStore caseStore(permissions, kFacts);
        c.arrange(caseStore);
        // Kept so the dark case's palette is undone at the end of each case.
        const QPalette light = QApplication::palette();
        DiagnosticsView view(caseStore, counters.actions(), "Right Ctrl");
        view.setDetailsExpanded(c.expanded);
        view.show();
        QApplication::processEvents();
        if (c.dark) {
            // The render must be mostly light (mean above 128) before the switch, so the later
            // drop below 100 shows the switch took effect.
            EXPECT_GT(meanLuminance(view.grab().toImage()), 128) << "light before the switch";
            QPalette dark;
            dark.setColor(QPalette::Window, QColor(0x2b, 0x2b, 0x2e));
            dark.setColor(QPalette::WindowText, QColor(0xee, 0xee, 0xee));
            dark.setColor(QPalette::Base, QColor(0x1e, 0x1e, 0x20));
            dark.setColor(QPalette::Text, QColor(0xee, 0xee, 0xee));
            dark.setColor(QPalette::Button, QColor(0x3a, 0x3a, 0x3e));
            dark.setColor(QPalette::ButtonText, QColor(0xee, 0xee, 0xee));
            dark.setColor(QPalette::Highlight, QColor(0x3d, 0x8b, 0xff));
            dark.setColor(QPalette::HighlightedText, Qt::white);
            dark.setColor(QPalette::Mid, QColor(0x55, 0x55, 0x5a));
            dark.setColor(QPalette::PlaceholderText, QColor(0x99, 0x99, 0x9e));
            // As a desktop theme switch does, while the window is open.
            QApplication::setPalette(dark);
            // Processing events delivers the palette change to the already open window.
            QApplication::processEvents();
            EXPECT_LT(meanLuminance(view.grab().toImage()), 100) << "the open window follows the dark palette";
        }
        for (const auto& text : c.texts) {
            EXPECT_TRUE(shows(view, text)) << text.toStdString();
        }
        for (const auto& text : c.absent) {
            EXPECT_FALSE(shows(view, text)) << text.toStdString();
        }
        // Exactly one step card is visible, and it is the expected one.
        EXPECT_EQ(shownSteps(view), std::vector<int>{static_cast<int>(c.step)});
        // Only this case checks that the runtime section itself reports the language model's
        // "Ready".
        if (std::string_view(c.name) == "7-details") {
            const QWidget* runtime = section(view, "runtime");
            ASSERT_NE(runtime, nullptr);
            EXPECT_TRUE(shows(*runtime, "Ready")) << "the language model's status, not only the footer's";
        }
        // The practice field is there whenever the ready card is.
        EXPECT_EQ(view.scratchpad()->isVisibleTo(&view), c.step == OnboardingStep::ready);
        // Expanded views must stack the parts in this order by their drawn top edges.
        if (c.expanded) {
            EXPECT_EQ(partsFromTop(view), (std::vector<std::string>{"header", "step card", "details", "runtime", "latency",
                                              "diagnostics", "footer"}));
        }
        const QImage render = view.grab().toImage();
        // A height above 200 px rules out an empty or collapsed render before it is saved.
        EXPECT_GT(render.height(), 200);
        EXPECT_TRUE(render.save(renderDirectory() + "/" + c.name + ".png"));
        view.hide();
        // Restores the light palette for the next case.
        QApplication::setPalette(light);
    }
}

TEST(LatencyFigures, FormattingTotalsAndSegments)
{
    // The unit is chosen on the unrounded value: 999.6 stays in milliseconds as "1000ms", while
    // 1000 becomes "1.0s". Seconds carry one decimal, as 1549 gives "1.5s" and 12,345 gives
    // "12.3s".
    const std::vector<std::pair<double, QString>> formats{
        {999.6, "1000ms"}, {1000, "1.0s"}, {0.4, "0ms"}, {1549, "1.5s"}, {12'345, "12.3s"}, {57, "57ms"}};
    for (const auto& [ms, text] : formats) {
        EXPECT_EQ(formatMilliseconds(ms), text) << ms;
    }

    FlowMetrics metrics(20);
    metrics.record(100, FlowStage::audioFinalization);
    metrics.record(500, FlowStage::whisperTranscription);
    metrics.record(0, FlowStage::cleanup);
    metrics.record(400, FlowStage::insertion);
    metrics.record(9'000, FlowStage::whisperModelLoad);
    // The 0 ms clean-up stage is left out, and the model-load stage is not a segment, so three
    // remain: Audio, speech model and Paste.
    const auto segments = latencySegments(metrics, QColor(0, 0, 255));
    ASSERT_EQ(segments.size(), 3u);
    EXPECT_EQ(segments[0].label, "Audio");
    EXPECT_EQ(segments[1].stage, FlowStage::whisperTranscription);
    EXPECT_EQ(segments[2].label, "Paste");
    // 500 of the 100 + 500 + 400 = 1000 ms sum is a fraction of 0.5.
    EXPECT_DOUBLE_EQ(segments[1].fraction, 0.5);
    // Opacity falls along the bar, from about 0.85 for the first segment to 0.45 for the last.
    EXPECT_NEAR(segments[0].color.alphaF(), 0.85, 0.01);
    EXPECT_NEAR(segments[2].color.alphaF(), 0.45, 0.01);
    // No total sample: the sum of the stages.
    EXPECT_DOUBLE_EQ(latencyTotal(metrics, segments), 1000);
    // Once a total sample exists, it replaces the stage sum: 1200 rather than 1000.
    metrics.record(1200, FlowStage::total);
    EXPECT_DOUBLE_EQ(latencyTotal(metrics, segments), 1200);

    FlowMetrics onlyLoads(20);
    onlyLoads.record(800, FlowStage::cleanupModelLoad);
    // Model loads alone make no segments.
    EXPECT_TRUE(latencySegments(onlyLoads, QColor(0, 0, 255)).empty());
}

TEST_F(DiagnosticsViewTest, LanguageModelStatusComesFromTheFirstProviderElseTheSetupItem)
{
    using S = CleanupRuntimeSnapshot::Status;
    const QPalette palette;
    // With no clean-up providers, the status comes from the setup item: settingUp reads "Setting
    // up" and pending reads "Waiting".
    store.setGemmaSetup({SetupItemStatus::settingUp, "Pulling", std::nullopt});
    EXPECT_EQ(languageModelStatus(store, palette).first, "Setting up");
    store.setGemmaSetup({SetupItemStatus::pending, "Waiting", std::nullopt});
    EXPECT_EQ(languageModelStatus(store, palette).first, "Waiting");
    const std::vector<std::pair<S, QString>> rows{
        {S::unavailable, "Not available"}, {S::preparing, "Setting up"}, {S::ready, "Ready"}, {S::failed, "Needs attention"}};
    for (const auto& [status, text] : rows) {
        // Only the first provider decides the status. The ready second provider "b" never changes
        // the text.
        store.setCleanupProviders({CleanupRuntimeSnapshot{"a", "", "", std::nullopt, status, std::nullopt},
            CleanupRuntimeSnapshot{"b", "", "", std::nullopt, S::ready, std::nullopt}});
        EXPECT_EQ(languageModelStatus(store, palette).first, text);
    }
}

TEST_F(DiagnosticsViewTest, EveryButtonCallsItsAction)
{
    // A denied microphone shows the grant button for the microphone first.
    store.setMicrophone(PermissionState::denied);
    store.setWhisperSetup(ready("Speech model ready"));
    store.setGemmaSetup(ready("Gemma ready"));
    DiagnosticsView view(store, counters.actions(), "Right Ctrl");
    view.show();
    // Looks the button up again on each click, since a store change rebuilds the widgets.
    const auto click = [&](const char* name) {
        auto* b = visibleChild<QAbstractButton>(view, name);
        ASSERT_NE(b, nullptr) << name;
        ASSERT_TRUE(b->isVisibleTo(&view)) << name;
        QTest::mouseClick(b, Qt::LeftButton);
        QApplication::processEvents();
    };
    click("grantMicrophoneButton");
    // Authorizing the microphone and denying accessibility moves the view to the accessibility
    // card and its grant button.
    store.setMicrophone(PermissionState::authorized);
    store.setAccessibility(PermissionState::denied);
    click("grantAccessibilityButton");
    store.setAccessibility(PermissionState::authorized);

    // Details start collapsed, and the disclosure toggles them.
    EXPECT_FALSE(view.detailsExpanded());
    click("detailsDisclosure");
    EXPECT_TRUE(view.detailsExpanded());
    // Each of these is clicked once; the expected map below counts one call for each, and no call
    // to openCleanupHelp.
    for (const char* name : {"openLogsButton", "checkForUpdatesButton", "copyLastTranscriptButton", "refreshButton",
             "needHelpButton", "forceQuitButton", "launchAtLoginToggle", "wordsAndHistoryButton"}) {
        click(name);
    }
    // The switch shows the store's state until the store changes.
    EXPECT_FALSE(visibleChild<QCheckBox>(view, "launchAtLoginToggle")->isChecked());
    // This map matches `calls` only when every action fired exactly once; any extra or missing
    // call fails it.
    const std::map<std::string, int> expected{{"requestMicrophone", 1}, {"requestAccessibility", 1},
        {"openDiagnosticsFolder", 1}, {"checkForUpdates", 1}, {"copyLastTranscript", 1}, {"refresh", 1},
        {"contactSupport", 1}, {"quit", 1}, {"toggleLaunchAtLogin", 1}, {"openWordsAndHistory", 1}};
    EXPECT_EQ(counters.calls, expected);
    // Every visible push button was one of those.
    for (const auto* b : view.findChildren<QPushButton*>()) {
        // Every visible push button must carry an object name, which is how the clicks above reach
        // them.
        if (b->isVisibleTo(&view)) {
            EXPECT_FALSE(b->objectName().isEmpty()) << b->text().toStdString();
        }
    }
    EXPECT_EQ(visibleChild<QPushButton>(view, "needHelpButton")->toolTip(),
        "Open an email to support with privacy-safe diagnostics attached");
    // A build without a support address promises no e-mail.
    view.setSupportAddressConfigured(false);
    // Without a configured support address, the help tooltip promises saved diagnostics instead of
    // an e-mail.
    EXPECT_EQ(visibleChild<QPushButton>(view, "needHelpButton")->toolTip(),
        "Save privacy-safe diagnostics and show them in the file manager");
    view.setSupportAddressConfigured(true);
    EXPECT_EQ(visibleChild<QPushButton>(view, "openLogsButton")->toolTip(), "Open Hushnote's plain-text diagnostic log");
    // Collapsing the details brings back the collapsed hint text.
    click("detailsDisclosure");
    EXPECT_FALSE(view.detailsExpanded());
    EXPECT_EQ(visibleChild<QLabel>(view, "detailsHint")->text(), "Runtime, latency, and tools");
}

TEST_F(DiagnosticsViewTest, TheLivePreviewSwitchAsksForTheOtherStateAndShowsTheStores)
{
    makeReady();
    std::vector<bool> asked;
    auto actions = counters.actions();
    // The switch never writes the store itself. It asks for the opposite of the store's state
    // through this action.
    actions.setLivePreview = [&](bool enabled) { asked.push_back(enabled); };
    DiagnosticsView view(store, actions, "Right Ctrl");
    view.show();
    view.setDetailsExpanded(true);
    const auto toggle = [&] { return visibleChild<QCheckBox>(view, "livePreviewToggle"); };
    ASSERT_NE(toggle(), nullptr);
    // The switch starts unchecked while the store's live preview is off.
    EXPECT_FALSE(toggle()->isChecked());
    QTest::mouseClick(toggle(), Qt::LeftButton);
    QApplication::processEvents();
    EXPECT_EQ(asked, std::vector<bool>{true});
    // The switch shows the store's state until the store changes.
    EXPECT_FALSE(toggle()->isChecked());
    // The switch follows the store once the store changes.
    store.setLivePreview(true);
    EXPECT_TRUE(toggle()->isChecked());
    QTest::mouseClick(toggle(), Qt::LeftButton);
    QApplication::processEvents();
    // With the store on, the next click asks for false.
    EXPECT_EQ(asked, (std::vector<bool>{true, false}));
}

TEST_F(DiagnosticsViewTest, ScratchpadReportsFocusWritesTheStoreAndScrollsToAppends)
{
    makeReady();
    DiagnosticsView view(store, counters.actions(), "Right Ctrl");
    view.show();
    // The window must be active for setFocus to give the scratchpad real focus.
    QApplication::setActiveWindow(&view);
    ASSERT_TRUE(QTest::qWaitForWindowActive(&view));
    auto* pad = view.scratchpad();
    EXPECT_EQ(pad->placeholderText(), "Click here, hold Right Ctrl, and try dictating.");

    pad->setFocus();
    QApplication::processEvents();
    EXPECT_TRUE(store.dictationScratchpadFocused());
    QTest::keyClicks(pad, "typed");
    // Typed text is written to the store as it changes.
    EXPECT_EQ(store.dictationScratchpad(), "typed");

    // A rebuild caused by another change keeps the field and its focus.
    store.setDetail("Transcribing");
    QApplication::processEvents();
    // The same pad survives the rebuild with its focus; `pad` would point at a hidden widget
    // otherwise.
    EXPECT_TRUE(pad->hasFocus());

    std::string longText;
    for (int i = 0; i < 40; ++i) {
        longText += "line of dictated words number " + std::to_string(i) + " ";
    }
    store.appendToScratchpad(longText);
    QApplication::processEvents();
    // Appending adds a space after the typed text before the new words.
    EXPECT_EQ(pad->toPlainText().toStdString(), "typed " + longText);
    // The cursor moves to the end of the text, and the scrollbar to its maximum.
    EXPECT_EQ(pad->textCursor().position(), pad->toPlainText().size());
    EXPECT_EQ(pad->verticalScrollBar()->value(), pad->verticalScrollBar()->maximum());
    // 40 long sentences overflow the field, so the maximum is above 0 and the scroll check means
    // something.
    EXPECT_GT(pad->verticalScrollBar()->maximum(), 0);

    pad->clearFocus();
    QApplication::processEvents();
    // Losing focus is reported to the store as well.
    EXPECT_FALSE(store.dictationScratchpadFocused());
}

TEST_F(DiagnosticsViewTest, TrayIconShowsTheSetupDotUntilSetupIsCompleteAndTheBadge)
{
    QWidget window;
    TrayIcon tray(store, window);
    // Samples the pixel 9 from the right and 8 from the top, where the setup dot sits, and accepts
    // a strong orange there.
    const auto orangeAt = [](const QImage& image) {
        const QColor pixel = image.pixelColor(image.width() - 9, 8);
        return pixel.red() > 200 && pixel.green() > 120 && pixel.green() < 170 && pixel.blue() < 40;
    };
    EXPECT_EQ(tray.accessibleText(), "Hushnote: Setup incomplete");
    EXPECT_TRUE(orangeAt(tray.currentImage()));
    // With setup complete, the dot and the "Setup incomplete" wording both go.
    makeReady();
    EXPECT_EQ(tray.accessibleText(), "Hushnote");
    EXPECT_FALSE(orangeAt(tray.currentImage()));

    tray.setBadge("1");
    const QImage badged = tray.currentImage();
    // The badge draws a red disc near the bottom-left corner; its red channel is above 200 and
    // green below 90.
    const QColor disc = badged.pixelColor(3, badged.height() - 10);
    EXPECT_GT(disc.red(), 200);
    EXPECT_LT(disc.green(), 90);
    EXPECT_TRUE(badged.save(renderDirectory() + "/tray-badged.png"));
    // An empty badge removes the disc, so the same pixel changes colour.
    tray.setBadge("");
    EXPECT_NE(tray.currentImage().pixelColor(3, badged.height() - 10), disc);
    // trayIconImage draws an icon without the tray; this one, with setup incomplete and no badge,
    // is saved for review.
    EXPECT_TRUE(trayIconImage(false, "", Qt::black).save(renderDirectory() + "/tray-setup-incomplete.png"));
}

// The window's rectangle in the coordinates of `root`.
QRect rectIn(const QWidget& root, const QWidget& widget)
{
    // Maps the widget's top-left into `root` and keeps its size.
    return QRect(widget.mapTo(&root, QPoint(0, 0)), widget.size());
}

// Long enough to wrap to at least three lines in the footer, as the test below requires.
const QString kThreeLineStatus
    = "Paste keystrokes need the XTest extension of the X server, the RemoteDesktop portal of the desktop or "
      "write access to /dev/uinput; none of them is available, so Hushnote copies the text and you paste it.";

// Worked case: area (0,24) 1280×776, icon (1150,0) 24×24 and window 380×500 give (900,28). The
// right edge lands on the area's right edge (900 + 380 = 1280), and the top sits 4 px below y =
// 24, where both the area begins and the icon ends. The loops then check that placement stays
// inside the area, off the icon, and whole at every panel edge.
TEST_F(DiagnosticsViewTest, PopupOpensBesideTheTrayInsideTheScreenAtEveryEdge)
{
    // The case that was seen: 380 px wide, icon near the right end of a 1280 px top panel.
    EXPECT_EQ(popupPosition(QRect(0, 24, 1280, 776), QRect(1150, 0, 24, 24), QSize(380, 500)), QPoint(900, 28));

    makeReady();
    addLatency(store);
    store.setDetail(kThreeLineStatus.toStdString());
    struct Panel {
        const char* edge;
        QRect area;
        QRect icon;
    };
    // Each size alone, and as the second screen right of a 1920 px one.
    for (const QRect screen : {QRect(0, 0, 1280, 800), QRect(0, 0, 1920, 1080), QRect(1920, 0, 1280, 800)}) {
        // Panels are laid out relative to the screen, then moved by its top-left `o`, so the
        // second-screen case begins at x 1920.
        const int w = screen.width();
        const int h = screen.height();
        const QPoint o = screen.topLeft();
        const std::vector<Panel> panels{
            {"top, right end", QRect(0, 28, w, h - 28).translated(o), QRect(w - 30, 2, 24, 24).translated(o)},
            {"top, left end", QRect(0, 28, w, h - 28).translated(o), QRect(4, 2, 24, 24).translated(o)},
            {"bottom, right end", QRect(0, 0, w, h - 32).translated(o), QRect(w - 28, h - 28, 24, 24).translated(o)},
            {"bottom, middle", QRect(0, 0, w, h - 32).translated(o), QRect(w / 2, h - 28, 24, 24).translated(o)},
            {"left, bottom end", QRect(40, 0, w - 40, h).translated(o), QRect(8, h - 30, 24, 24).translated(o)},
            {"right, top end", QRect(0, 0, w - 40, h).translated(o), QRect(w - 32, 6, 24, 24).translated(o)},
        };
        for (const bool expanded : {false, true}) {
            for (const auto& panel : panels) {
                SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h) + "+" + std::to_string(o.x()) + " " + panel.edge
                    + (expanded ? " details" : ""));
                DiagnosticsView view(store, counters.actions(), "Right Ctrl");
                view.setDetailsExpanded(expanded);
                // fitToArea sets the window size limited to the area, and the position is computed
                // from that same size.
                const QSize size = fitToArea(view, panel.area);
                const QRect placed(popupPosition(panel.area, panel.icon, size), size);
                view.move(placed.topLeft());
                view.show();
                QApplication::processEvents();
                // The shown window keeps the size that was used to place it.
                EXPECT_EQ(view.size(), size) << "placed from its real size";
                EXPECT_TRUE(panel.area.contains(placed))
                    << placed.x() << "," << placed.y() << " " << placed.width() << "x" << placed.height();
                // The window sits beside the icon and never covers it.
                EXPECT_FALSE(placed.intersects(panel.icon)) << "beside the icon, not over it";
                // Every footer button is within the window, whole.
                for (const char* name : {"needHelpButton", "forceQuitButton"}) {
                    // Both footer buttons must lie wholly inside the window.
                    const auto* b = visibleChild<QPushButton>(view, name);
                    ASSERT_NE(b, nullptr) << name;
                    EXPECT_TRUE(view.rect().contains(rectIn(view, *b))) << name;
                }
                // Content taller than the screen scrolls instead of growing the window.
                const bool taller = view.sizeHint().height() > panel.area.height();
                // The scroll area scrolls exactly when the content's preferred height exceeds the
                // area.
                EXPECT_EQ(view.scrollArea()->verticalScrollBar()->maximum() > 0, taller);
                view.hide();
            }
        }
    }
}

TEST_F(DiagnosticsViewTest, AThreeLineStatusLeavesEveryLabelItsHeight)
{
    for (const bool expanded : {false, true}) {
        SCOPED_TRACE(expanded ? "details" : "collapsed");
        DiagnosticsStore caseStore(permissions, kFacts);
        markReady(caseStore);
        addLatency(caseStore);
        // A denied accessibility keeps a step card shown next to the long status.
        caseStore.setAccessibility(PermissionState::denied);
        caseStore.setDetail(kThreeLineStatus.toStdString());
        DiagnosticsView view(caseStore, counters.actions(), "Right Ctrl");
        view.setDetailsExpanded(expanded);
        view.show();
        QApplication::processEvents();
        const auto* status = visibleChild<QLabel>(view, "statusDetail");
        ASSERT_NE(status, nullptr);
        // The status must be at least three line spacings tall to hold its wrapped lines.
        EXPECT_GE(status->height(), 3 * status->fontMetrics().lineSpacing()) << "the status wraps to its lines";
        std::vector<std::pair<QRect, QString>> placed;
        for (const auto* l : view.findChildren<QLabel*>()) {
            if (!l->isVisibleTo(&view) || l->text().isEmpty()) {
                continue;
            }
            // A wrapping label needs its height for its current width; any other label needs its
            // size hint's height and at least its minimum width.
            const int needed = l->wordWrap() ? l->heightForWidth(l->width()) : l->sizeHint().height();
            EXPECT_GE(l->height(), needed) << l->text().toStdString();
            EXPECT_GE(l->width(), l->wordWrap() ? 0 : l->minimumSizeHint().width()) << l->text().toStdString();
            placed.emplace_back(rectIn(view, *l), l->text());
        }
        // No two texts are drawn over each other.
        for (std::size_t i = 0; i < placed.size(); ++i) {
            // Checks each pair of visible label rectangles once for overlap.
            for (std::size_t j = i + 1; j < placed.size(); ++j) {
                EXPECT_FALSE(placed[i].first.intersects(placed[j].first))
                    << placed[i].second.toStdString() << " / " << placed[j].second.toStdString();
            }
        }
        // The scratchpad belongs to the ready card, so it is hidden while the accessibility card
        // shows.
        EXPECT_EQ(view.scratchpad()->isVisibleTo(&view), false) << "the accessibility card is shown";
        EXPECT_TRUE(view.grab().save(renderDirectory() + (expanded ? "/long-status-details.png" : "/long-status.png")));
    }
}

TEST_F(DiagnosticsViewTest, LatencyShowsP50AndP95OverTheStoredSamplesAndFollowsEachDictation)
{
    makeReady();
    FlowMetrics metrics(20);
    // Four speech samples of 100 to 400 ms, with totals three times each: 300 to 1200 ms.
    for (const double ms : {100.0, 200.0, 300.0, 400.0}) {
        metrics.record(ms, FlowStage::whisperTranscription);
        metrics.record(ms * 3, FlowStage::total);
    }
    store.setMetrics(metrics);
    const auto figures = latencyFigures(metrics);
    // Only stages with samples get a figure, so two rows: speech model and total.
    ASSERT_EQ(figures.size(), 2u);
    EXPECT_EQ(figures[0].label, "Speech model");
    EXPECT_EQ(figures[1].label, "Total");
    // Each figure matches the metrics' own summary, and p95 exceeds p50 over the four samples.
    EXPECT_EQ(figures[0].count, 4);
    EXPECT_DOUBLE_EQ(figures[0].p50, metrics.summary(FlowStage::whisperTranscription)->p50Milliseconds);
    EXPECT_DOUBLE_EQ(figures[1].p95, metrics.summary(FlowStage::total)->p95Milliseconds);
    EXPECT_GT(figures[0].p95, figures[0].p50);

    DiagnosticsView view(store, counters.actions(), "Right Ctrl");
    view.setDetailsExpanded(true);
    view.show();
    QApplication::processEvents();
    const auto figureTexts = [&] {
        std::vector<QString> texts;
        for (const auto* l : view.findChildren<QLabel*>("latencyFigure")) {
            if (l->isVisibleTo(&view)) {
                texts.push_back(l->text());
            }
        }
        return texts;
    };
    // Labels appear row by row: name, p50, p95.
    EXPECT_EQ(figureTexts(), (std::vector<QString>{"Speech model", formatMilliseconds(figures[0].p50),
                                 formatMilliseconds(figures[0].p95), "Total", formatMilliseconds(figures[1].p50),
                                 formatMilliseconds(figures[1].p95)}));
    EXPECT_TRUE(shows(view, "Last 4 dictations"));
    // The bars show the most recent dictation, whose speech sample was 400 ms.
    EXPECT_TRUE(shows(view, "Speech model 400ms")) << "the last dictation's bars stay";

    // One more, slow dictation: the figures and the count follow.
    metrics.record(5000, FlowStage::whisperTranscription);
    // Setting the metrics again rebuilds the latency section. Index 2 is the speech model's p95,
    // which now includes the 5000 ms sample.
    store.setMetrics(metrics);
    QApplication::processEvents();
    EXPECT_TRUE(shows(view, "Last 5 dictations"));
    EXPECT_EQ(figureTexts().at(2), formatMilliseconds(metrics.summary(FlowStage::whisperTranscription)->p95Milliseconds));
    // The 5000 ms sample shows as "5.0s" in the last dictation's bar.
    EXPECT_TRUE(shows(view, "Speech model 5.0s"));
}

TEST_F(DiagnosticsViewTest, TheOllamaHelpLinkOpensTheHelpPage)
{
    markReady(store);
    store.setGemmaSetup({SetupItemStatus::failed, kCleanupOffNoOllama, std::nullopt});
    DiagnosticsView view(store, counters.actions(), "Right Ctrl");
    view.show();
    QApplication::processEvents();
    auto* link = visibleChild<QLabel>(view, "cleanupHelpLink");
    ASSERT_NE(link, nullptr);
    // As a click on the link does.
    Q_EMIT link->linkActivated("help");
    // Activating the link with "help" calls openCleanupHelp exactly once.
    EXPECT_EQ(counters.calls["openCleanupHelp"], 1);
}

TEST_F(DiagnosticsViewTest, EachStateOpensOnTheScreenBesideATopRightTrayAndIsSavedForReview)
{
    QScreen* screen = QGuiApplication::primaryScreen();
    ASSERT_NE(screen, nullptr);
    const QRect area = screen->availableGeometry();
    // The icon sits 26 px above the available area's top, near its right end, where a top panel
    // would hold it.
    const QRect icon(area.right() - 40, area.top() - 26, 24, 24);
    struct State {
        const char* name;
        std::function<void(DiagnosticsStore&)> arrange;
        bool expanded;
    };
    const std::vector<State> states{
        {"ready", [](DiagnosticsStore& s) { markReady(s); s.setDetail("Ready"); }, false},
        {"details-open",
            [](DiagnosticsStore& s) {
                markReady(s);
                FlowMetrics metrics(20);
                // Five dictations, each split 6, 55, 33 and 6 percent across the stages of its
                // total.
                for (const double ms : {380.0, 420.0, 510.0, 640.0, 1480.0}) {
                    metrics.record(ms * 0.06, FlowStage::audioFinalization);
                    metrics.record(ms * 0.55, FlowStage::whisperTranscription);
                    metrics.record(ms * 0.33, FlowStage::cleanup);
                    metrics.record(ms * 0.06, FlowStage::insertion);
                    metrics.record(ms, FlowStage::total);
                }
                // addLatency runs first for its runtime details; the later setMetrics replaces its
                // single samples with these five.
                addLatency(s);
                s.setMetrics(metrics);
            },
            true},
        {"no-ollama",
            [](DiagnosticsStore& s) {
                markReady(s);
                s.setGemmaSetup({SetupItemStatus::failed, kCleanupOffNoOllama, std::nullopt});
                s.setDetail(kCleanupOffNoOllama);
            },
            false},
        {"permissions",
            [](DiagnosticsStore& s) {
                markReady(s);
                s.setAccessibility(PermissionState::denied);
                s.setDetail(kThreeLineStatus.toStdString());
            },
            false},
    };
    const QString directory = renderDirectory() + "/screens";
    QDir().mkpath(directory);
    for (const auto& state : states) {
        SCOPED_TRACE(state.name);
        DiagnosticsStore caseStore(permissions, kFacts);
        state.arrange(caseStore);
        DiagnosticsView view(caseStore, counters.actions(), "Right Ctrl");
        // Qt::Tool gives the window the tool-window treatment a tray popup gets from the window
        // manager.
        view.setWindowFlag(Qt::Tool);
        view.setDetailsExpanded(state.expanded);
        view.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
        // Placed again once the window manager's frame is known, as each later opening is.
        for (int pass = 0; pass < 2; ++pass) {
            // The move is made twice, with a wait after each, because frameGeometry is known only
            // after the first showing; the check below uses the frame.
            view.move(popupPosition(area, icon, fitToArea(view, area)));
            QTest::qWait(300);
        }
        // The whole frame, decorations included, must lie in the available area.
        EXPECT_TRUE(area.contains(view.frameGeometry()))
            << view.frameGeometry().x() << "," << view.frameGeometry().y() << " " << view.frameGeometry().width()
            << "x" << view.frameGeometry().height();
        for (const char* name : {"needHelpButton", "forceQuitButton"}) {
            const auto* b = visibleChild<QPushButton>(view, name);
            ASSERT_NE(b, nullptr);
            EXPECT_TRUE(view.rect().contains(rectIn(view, *b))) << name;
        }
        // The whole screen where the platform can show it (X11); the window alone offscreen.
        QPixmap shot = screen->grabWindow(0);
        // grabWindow(0) yields nothing on the offscreen platform, so the view alone is saved then.
        if (shot.isNull()) {
            shot = view.grab();
        }
        // The file name carries the screen's size, so renders from different screens do not
        // overwrite each other.
        EXPECT_TRUE(shot.save(QString("%1/%2-%3x%4.png")
                                  .arg(directory, state.name)
                                  .arg(screen->geometry().width())
                                  .arg(screen->geometry().height())));
        view.hide();
    }
}

// Sets only the window, window-text, base and text roles; the other roles keep their defaults.
QPalette darkPalette()
{
    QPalette dark;
    dark.setColor(QPalette::Window, QColor(0x2b, 0x2b, 0x2e));
    dark.setColor(QPalette::WindowText, QColor(0xee, 0xee, 0xee));
    dark.setColor(QPalette::Base, QColor(0x1e, 0x1e, 0x20));
    dark.setColor(QPalette::Text, QColor(0xee, 0xee, 0xee));
    return dark;
}

TEST_F(DiagnosticsViewTest, StatusColoursReadOnLightAndDarkPalettes)
{
    using S = CleanupRuntimeSnapshot::Status;
    for (const auto& [name, palette] : std::vector<std::pair<const char*, QPalette>>{
             {"light", QApplication::palette()}, {"dark", darkPalette()}}) {
        SCOPED_TRACE(name);
        // Status colours are judged against the card background drawn by each palette.
        const QColor card = cardBackground(palette);
        const auto check = [&](QColor colour, const QString& what) {
            // Translucent text is seen blended with the card.
            const double a = colour.alphaF();
            // Blends each channel as a × colour + (1 − a) × card. For example, alpha 0.5 over a
            // white card lightens the colour halfway to white.
            const QColor seen = QColor::fromRgbF(a * colour.redF() + (1 - a) * card.redF(),
                a * colour.greenF() + (1 - a) * card.greenF(), a * colour.blueF() + (1 - a) * card.blueF());
            // Every status must keep a contrast ratio of at least 4.5 against the card.
            EXPECT_GE(contrastRatio(seen, card), 4.5) << what.toStdString();
        };
        for (const auto status : {S::unavailable, S::preparing, S::ready, S::failed}) {
            store.setCleanupProviders({CleanupRuntimeSnapshot{"a", "", "", std::nullopt, status, std::nullopt}});
            const auto [text, colour] = languageModelStatus(store, palette);
            check(colour, text);
        }
        // The named hues stay themselves: orange stays orange, green green.
        const QColor orange = legibleOn(QColor(0xFF, 0x95, 0x00), palette);
        // legibleOn may change lightness, but the hue must stay within 3 degrees of the input.
        EXPECT_NEAR(orange.hsvHue(), QColor(0xFF, 0x95, 0x00).hsvHue(), 3);
    }
    // The ratio runs from 1 for identical colours to 21 for black on white.
    EXPECT_NEAR(contrastRatio(Qt::black, Qt::white), 21.0, 0.01);
    EXPECT_NEAR(contrastRatio(Qt::white, Qt::white), 1.0, 0.01);
}

// The catalogue's small, base and tiny models as start-up offers them on a 2-core machine.
SpeechModelOffer offerOfThreeModels()
{
    // Small is the default; each model has one required file of the given size.
    SpeechModelCatalog catalog;
    catalog.defaultModel = "small";
    for (const auto& [name, parameters, bytes] : std::vector<std::tuple<std::string, std::int64_t, std::int64_t>>{
             {"small", 244'000'000, 966'995'080}, {"base", 74'000'000, 290'403'936}, {"tiny", 39'000'000, 151'061'672}}) {
        SpeechModelEntry entry;
        entry.name = name;
        entry.parameters = parameters;
        entry.files = {{"model.safetensors", bytes, std::nullopt, std::nullopt, true}};
        catalog.models.push_back(entry);
    }
    // The last profile figure is 1,000,000,000, read below as 1 GB of free disk.
    return offerFor(catalog, MachineProfile{2, true, 8ull << 30, 1'000'000'000});
}

TEST_F(DiagnosticsViewTest, WithoutASpeechModelTheCardOffersTheDownloadShowsItsProgressAndItsError)
{
    std::vector<std::string> downloads;
    auto actions = counters.actions();
    // Records which model each download click asks for.
    actions.downloadSpeechModel = [&](const std::string& name) { downloads.push_back(name); };
    store.setWhisperSetup({SetupItemStatus::failed, "Whisper model is missing", std::nullopt});
    auto offer = offerOfThreeModels();
    store.setSpeechModelOffer(offer);
    DiagnosticsView view(store, actions, "Right Ctrl");
    view.show();
    QWidget trayWindow;
    // The tray shares the store, so its tooltip follows the same setup progress as the card.
    TrayIcon tray(store, trayWindow);
    QApplication::processEvents();
    const auto click = [&](const char* name) {
        auto* b = visibleChild<QAbstractButton>(view, name);
        ASSERT_NE(b, nullptr) << name;
        QTest::mouseClick(b, Qt::LeftButton);
        QApplication::processEvents();
    };
    // Returns the costs text of the named choice in the offer, or an empty string when the offer
    // has no such choice.
    const auto costsOf = [&](const std::string& name) {
        for (const auto& choice : offer.choices) {
            if (choice.name == name) {
                return speechModelCosts(choice);
            }
        }
        return QString();
    };

    // Offered: every model with its download size, small preselected with its costs here.
    auto* models = visibleChild<QComboBox>(view, "speechModelChoice");
    ASSERT_NE(models, nullptr);
    // The list runs smallest first (tiny, base, small), whatever the catalogue's order.
    ASSERT_EQ(models->count(), 3);
    // 151,061,672 bytes shows as "151.1 MB", and 966,995,080 rounds to "967 MB" with no decimal.
    EXPECT_EQ(models->itemText(0), "tiny (multilingual, 151.1 MB)");
    EXPECT_EQ(models->currentText(), "small (multilingual, 967 MB)");
    // Each item's tooltip holds that model's costs.
    EXPECT_EQ(models->itemData(1, Qt::ToolTipRole).toString(), costsOf("base"));
    // The 1.93 GB needed while installing is twice the 967 MB download, so 1 GB free is too
    // little.
    EXPECT_EQ(costsOf("small"),
        "Download 967 MB \u00b7 disk 967 MB (1.93 GB while installing) \u00b7 memory about 1.2 GB \u00b7 about 0.9 s per "
        "30 s of speech");
    EXPECT_TRUE(shows(view, costsOf("small")));
    // The warning appears because the preselected small model does not fit.
    EXPECT_TRUE(shows(view, "Installing it needs more disk space than is free.")) << "1 GB free, 1.93 GB needed";
    EXPECT_TRUE(shows(view, QString::fromStdString(offer.estimateBasis)));
    EXPECT_TRUE(shows(view, "Download speech model"));
    // The offer itself says what to do, so no separate setup hint is shown.
    EXPECT_EQ(visibleChild<QLabel>(view, "setupHint"), nullptr) << "the offer says what to do";
    EXPECT_TRUE(view.grab().toImage().save(renderDirectory() + "/speech-model-offer.png"));
    // The first click downloads the preselected small model.
    click("downloadSpeechModelButton");
    // Index 1 is base. Its 290.4 MB doubled is about 0.58 GB, which fits in 1 GB, so the warning
    // goes.
    models->setCurrentIndex(1);
    EXPECT_TRUE(shows(view, costsOf("base")));
    EXPECT_FALSE(shows(view, "Installing it needs more disk space than is free.")) << "base fits";
    click("downloadSpeechModelButton");
    // Each click passes the choice current at that moment.
    EXPECT_EQ(downloads, (std::vector<std::string>{"small", "base"}));

    // Downloading: bytes and percent in the card and the tray's tooltip, nothing to click.
    offer.phase = SpeechModelOffer::Phase::downloading;
    offer.model = "base";
    store.setSpeechModelOffer(offer);
    // 145,201,968 of 290,403,936 bytes is exactly half, shown as 50%.
    store.restartWhisperSetup({SetupItemStatus::settingUp, "Downloading the base speech model",
        SetupItemProgress{145'201'968, 290'403'936}});
    QApplication::processEvents();
    EXPECT_TRUE(shows(view, "Downloading the base speech model"));
    EXPECT_TRUE(shows(view, "145.2 MB of 290.4 MB (50%)"));
    // While downloading, neither the button nor the model list is shown.
    EXPECT_EQ(visibleChild<QAbstractButton>(view, "downloadSpeechModelButton"), nullptr);
    EXPECT_EQ(visibleChild<QComboBox>(view, "speechModelChoice"), nullptr);
    // The tray tooltip adds a second line with the setup detail and its progress.
    EXPECT_EQ(tray.toolTip(), "Hushnote: Setup incomplete\nDownloading the base speech model: 145.2 MB of 290.4 MB (50%)");
    EXPECT_TRUE(view.grab().toImage().save(renderDirectory() + "/speech-model-downloading.png"));

    // Failed: the downloader's text, and a retry of the model that failed.
    const std::string error = "Speech model download failed: Cannot reach https://huggingface.co/openai/whisper-base/"
                              "resolve/e37978b90ca9030d5170a5c07aadb050351a65bb/config.json";
    // In the failed phase, the card shows the downloader's text as it came.
    offer.phase = SpeechModelOffer::Phase::failed;
    offer.error = error;
    store.setSpeechModelOffer(offer);
    store.setWhisperSetup({SetupItemStatus::failed, "Speech model download failed", std::nullopt});
    QApplication::processEvents();
    auto* shown = visibleChild<QLabel>(view, "speechModelDownloadError");
    ASSERT_NE(shown, nullptr);
    EXPECT_EQ(shown->text().toStdString(), error);
    const QColor shownColor = shown->palette().color(QPalette::WindowText);
    // The error is drawn in red: red above 150 and more than twice the green.
    EXPECT_TRUE(shownColor.red() > 150 && shownColor.red() > 2 * shownColor.green()) << "red";
    // The list preselects the model that failed, base, for the retry.
    EXPECT_EQ(visibleChild<QComboBox>(view, "speechModelChoice")->currentText(), "base (multilingual, 290.4 MB)");
    EXPECT_TRUE(shows(view, "Retry download"));
    // With no progress to report, the tooltip goes back to one line.
    EXPECT_EQ(tray.toolTip(), "Hushnote: Setup incomplete");
    EXPECT_TRUE(view.grab().toImage().save(renderDirectory() + "/speech-model-failed.png"));
    // Retry downloads the same model again.
    click("downloadSpeechModelButton");
    EXPECT_EQ(downloads.back(), "base");

    // A pull of the clean-up model shows its progress the same way.
    store.setGemmaSetup({SetupItemStatus::settingUp, "Pulling gemma4:e2b", SetupItemProgress{1'000'000'000, 4'000'000'000}});
    QApplication::processEvents();
    // The language-model pull shows its progress in the same form: 1 GB of 4 GB is 25%.
    EXPECT_TRUE(shows(view, "1 GB of 4 GB (25%)"));
    EXPECT_EQ(tray.toolTip(), "Hushnote: Setup incomplete\nPulling gemma4:e2b: 1 GB of 4 GB (25%)");

    // Installed: the offer goes.
    store.setSpeechModelOffer({});
    // An empty offer with a ready speech model removes the offer card.
    store.setWhisperSetup(ready("Whisper is ready"));
    QApplication::processEvents();
    // visibleChild returns nullptr once no offer widget is shown.
    EXPECT_EQ(visibleChild<QWidget>(view, "speechModelOffer"), nullptr);
}

} // namespace
} // namespace hushnote::ui
