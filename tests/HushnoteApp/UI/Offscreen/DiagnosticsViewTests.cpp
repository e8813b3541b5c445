#include "HushnoteApp/UI/DiagnosticsView.h"
#include "HushnoteApp/UI/TrayIcon.h"
#include "tests/Fakes/FakePlatform.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>
#include <QTextCursor>
#include <QToolButton>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string_view>

namespace hushnote::ui {
namespace {

using testing::FakePermissions;

// What the set-up card advises for a failed model.
const QString kSpeechModelHint = "Speech model: download one with hushnote-model download (or import one with "
                                 "hushnote-model import, see the README), then reopen Hushnote.";
const QString kLanguageModelHint = "Language model: install Ollama if it is missing, then reopen Hushnote; until "
                                   "then dictations paste the raw transcript.";

// Where the renders go for review.
QString renderDirectory()
{
    const QString directory = QString(HUSHNOTE_TEST_OUTPUT_DIR) + "/DiagnosticsView";
    QDir().mkpath(directory);
    return directory;
}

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

bool shows(const QWidget& root, const QString& text)
{
    const auto texts = visibleTexts(root);
    return std::find(texts.begin(), texts.end(), text) != texts.end();
}

// The onboarding step of each visible card that carries one.
std::vector<int> shownSteps(const QWidget& root)
{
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
    for (auto* child : root.findChildren<T*>(name)) {
        if (child->isVisibleTo(&root)) {
            return child;
        }
    }
    return nullptr;
}

SetupItemState ready(const char* detail)
{
    return {SetupItemStatus::ready, detail, std::nullopt};
}

struct Counters {
    std::map<std::string, int> calls;
    DiagnosticsViewActions actions()
    {
        const auto count = [this](const char* name) { return [this, name] { ++calls[name]; }; };
        return {count("requestAccessibility"), count("requestMicrophone"), count("openDiagnosticsFolder"),
            count("contactSupport"), count("copyLastTranscript"), count("refresh"), count("toggleLaunchAtLogin"),
            count("checkForUpdates"), count("quit")};
    }
};

const SystemFacts kFacts{"1.4.0 (212)", "Debian GNU/Linux 12 (bookworm) (kernel 6.1.0-18)", 17'179'869'184};

void markReady(DiagnosticsStore& store)
{
        store.setWhisperSetup(ready("Speech model ready"));
        store.setGemmaSetup(ready("Gemma ready"));
        store.setMicrophone(PermissionState::authorized);
        store.setAccessibility(PermissionState::authorized);
}

void addLatency(DiagnosticsStore& store)
{
        FlowMetrics metrics(20);
        metrics.record(42, FlowStage::audioFinalization);
        metrics.record(612.4, FlowStage::whisperTranscription);
        metrics.record(388, FlowStage::cleanup);
        metrics.record(57, FlowStage::insertion);
        metrics.record(1121, FlowStage::total);
        store.setMetrics(metrics);
        store.setWhisperModel("openai_whisper-small (Auralis, CPU)");
        store.setCleanupProviders({CleanupRuntimeSnapshot{"managedOllama", "http://127.0.0.1:41234", "gemma4:e2b",
            "0.12.3", CleanupRuntimeSnapshot::Status::ready, std::nullopt}});
        store.setLaunchAtLogin(true);
        store.setDetail("Ready");
}

class DiagnosticsViewTest : public ::testing::Test {
protected:
    void makeReady() { markReady(store); }

    FakePermissions permissions;
    DiagnosticsStore store{permissions, kFacts};
    Counters counters;
};

// The shown card of a details section ("runtime", "latency", "diagnostics").
QWidget* section(const QWidget& root, const char* name)
{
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
    double sum = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            sum += qGray(image.pixel(x, y));
        }
    }
    return sum / (static_cast<double>(image.width()) * image.height());
}

TEST_F(DiagnosticsViewTest, EachStepRendersItsCardTextsAndIsSavedForReview)
{
    struct Case {
        const char* name;
        std::function<void(DiagnosticsStore&)> arrange;
        OnboardingStep step;
        std::vector<QString> texts;
        std::vector<QString> absent;
        bool expanded = false;
        bool dark = false;
    };
    const std::vector<Case> cases{
        {"1-models-installing",
            [](DiagnosticsStore& store) {
                store.setWhisperSetup({SetupItemStatus::settingUp, "Downloading Whisper", SetupItemProgress{120'500'000, 483'000'000}});
            },
            OnboardingStep::localModels,
            {"Hushnote", "Private, AI powered dictation. Fully local.", "Setting up local models",
                "Hushnote is preparing the speech model and language model.", "Speech model", "Language model",
                "Setting up", "Downloading Whisper", "120.5 MB of 483 MB", "Waiting", "Waiting to install Gemma",
                "Runtime, latency, and tools", "Need help?", "Force quit"},
            {kSpeechModelHint, kLanguageModelHint}},
        {"2-models-failed",
            [](DiagnosticsStore& store) {
                store.setWhisperSetup(ready("Speech model ready"));
                store.setGemmaSetup({SetupItemStatus::failed, "Gemma could not be installed", std::nullopt});
            },
            OnboardingStep::localModels,
            {"Ready", "Needs attention", kLanguageModelHint}, {kSpeechModelHint}},
        {"3-microphone",
            [](DiagnosticsStore& store) {
                store.setWhisperSetup(ready("Speech model ready"));
                store.setGemmaSetup(ready("Gemma ready"));
                store.setMicrophone(PermissionState::denied);
                store.setAccessibility(PermissionState::authorized);
            },
            OnboardingStep::microphone,
            {"Allow Microphone access", "The app only records while you hold the dictation key.",
                "Grant microphone access", "Microphone", "Accessibility", "Waiting", "Done"},
            {"Setting up local models", "Allow Accessibility next"}},
        {"4-both-denied-microphone-first",
            [](DiagnosticsStore& store) {
                store.setWhisperSetup(ready("Speech model ready"));
                store.setGemmaSetup(ready("Gemma ready"));
                store.setMicrophone(PermissionState::denied);
                store.setAccessibility(PermissionState::denied);
            },
            OnboardingStep::microphone, {"Allow Microphone access"}, {"Done", "Allow Accessibility next"}},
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
                store.setInputPaths({"GlobalShortcuts portal", "Hold Ctrl+Alt+D", "RemoteDesktop portal"});
            },
            OnboardingStep::ready, {"Hold Ctrl+Alt+D to dictate"}, {"Hold Right Ctrl to dictate", "Right Ctrl on your keyboard"}},
        {"6c-ready-toggle-command",
            [](DiagnosticsStore& store) {
                markReady(store);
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
                addLatency(store);
            },
            OnboardingStep::ready,
            {"Hide runtime and latency", "Runtime", "Speech model", "openai_whisper-small (Auralis, CPU)",
                "Language model", "Ready", "System", "Debian GNU/Linux 12 (bookworm) (kernel 6.1.0-18)", "Memory",
                "17.18 GB", "Launch at login", "Enabled", "App version", "1.4.0 (212)", "Check for updates",
                "Recent latency", "Last dictation", "1.1s", "Audio 42ms", "Speech model 612ms", "Language model 388ms",
                "Paste 57ms", "Diagnostics", "Privacy-safe local event log", "Open logs"},
            {"Runtime, latency, and tools"}, true},
        {"8-details-empty-latency-dark", [](DiagnosticsStore& store) { markReady(store); }, OnboardingStep::ready,
            {"Complete a dictation to see local timing data", "Disabled", "Ready"}, {"Last dictation"}, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DiagnosticsStore caseStore(permissions, kFacts);
        c.arrange(caseStore);
        const QPalette light = QApplication::palette();
        DiagnosticsView view(caseStore, counters.actions(), "Right Ctrl");
        view.setDetailsExpanded(c.expanded);
        view.show();
        QApplication::processEvents();
        if (c.dark) {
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
            QApplication::processEvents();
            EXPECT_LT(meanLuminance(view.grab().toImage()), 100) << "the open window follows the dark palette";
        }
        for (const auto& text : c.texts) {
            EXPECT_TRUE(shows(view, text)) << text.toStdString();
        }
        for (const auto& text : c.absent) {
            EXPECT_FALSE(shows(view, text)) << text.toStdString();
        }
        EXPECT_EQ(shownSteps(view), std::vector<int>{static_cast<int>(c.step)});
        if (std::string_view(c.name) == "7-details") {
            const QWidget* runtime = section(view, "runtime");
            ASSERT_NE(runtime, nullptr);
            EXPECT_TRUE(shows(*runtime, "Ready")) << "the language model's status, not only the footer's";
        }
        if (c.expanded) {
            EXPECT_EQ(partsFromTop(view), (std::vector<std::string>{"header", "step card", "details", "runtime", "latency",
                                              "diagnostics", "footer"}));
        }
        const QImage render = view.grab().toImage();
        EXPECT_GT(render.height(), 200);
        EXPECT_TRUE(render.save(renderDirectory() + "/" + c.name + ".png"));
        view.hide();
        QApplication::setPalette(light);
    }
}

TEST(LatencyFigures, FormattingTotalsAndSegments)
{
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
    const auto segments = latencySegments(metrics, QColor(0, 0, 255));
    ASSERT_EQ(segments.size(), 3u);
    EXPECT_EQ(segments[0].label, "Audio");
    EXPECT_EQ(segments[1].stage, FlowStage::whisperTranscription);
    EXPECT_EQ(segments[2].label, "Paste");
    EXPECT_DOUBLE_EQ(segments[1].fraction, 0.5);
    EXPECT_NEAR(segments[0].color.alphaF(), 0.85, 0.01);
    EXPECT_NEAR(segments[2].color.alphaF(), 0.45, 0.01);
    // No total sample: the sum of the stages.
    EXPECT_DOUBLE_EQ(latencyTotal(metrics, segments), 1000);
    metrics.record(1200, FlowStage::total);
    EXPECT_DOUBLE_EQ(latencyTotal(metrics, segments), 1200);

    FlowMetrics onlyLoads(20);
    onlyLoads.record(800, FlowStage::cleanupModelLoad);
    EXPECT_TRUE(latencySegments(onlyLoads, QColor(0, 0, 255)).empty());
}

TEST_F(DiagnosticsViewTest, LanguageModelStatusComesFromTheFirstProviderElseTheSetupItem)
{
    using S = CleanupRuntimeSnapshot::Status;
    const QPalette palette;
    store.setGemmaSetup({SetupItemStatus::settingUp, "Pulling", std::nullopt});
    EXPECT_EQ(languageModelStatus(store, palette).first, "Setting up");
    store.setGemmaSetup({SetupItemStatus::pending, "Waiting", std::nullopt});
    EXPECT_EQ(languageModelStatus(store, palette).first, "Waiting");
    const std::vector<std::pair<S, QString>> rows{
        {S::unavailable, "Not available"}, {S::preparing, "Setting up"}, {S::ready, "Ready"}, {S::failed, "Needs attention"}};
    for (const auto& [status, text] : rows) {
        store.setCleanupProviders({CleanupRuntimeSnapshot{"a", "", "", std::nullopt, status, std::nullopt},
            CleanupRuntimeSnapshot{"b", "", "", std::nullopt, S::ready, std::nullopt}});
        EXPECT_EQ(languageModelStatus(store, palette).first, text);
    }
}

TEST_F(DiagnosticsViewTest, EveryButtonCallsItsAction)
{
    store.setMicrophone(PermissionState::denied);
    store.setWhisperSetup(ready("Speech model ready"));
    store.setGemmaSetup(ready("Gemma ready"));
    DiagnosticsView view(store, counters.actions(), "Right Ctrl");
    view.show();
    const auto click = [&](const char* name) {
        auto* b = visibleChild<QAbstractButton>(view, name);
        ASSERT_NE(b, nullptr) << name;
        ASSERT_TRUE(b->isVisibleTo(&view)) << name;
        QTest::mouseClick(b, Qt::LeftButton);
        QApplication::processEvents();
    };
    click("grantMicrophoneButton");
    store.setMicrophone(PermissionState::authorized);
    store.setAccessibility(PermissionState::denied);
    click("grantAccessibilityButton");
    store.setAccessibility(PermissionState::authorized);

    EXPECT_FALSE(view.detailsExpanded());
    click("detailsDisclosure");
    EXPECT_TRUE(view.detailsExpanded());
    for (const char* name : {"openLogsButton", "checkForUpdatesButton", "copyLastTranscriptButton", "refreshButton",
             "needHelpButton", "forceQuitButton", "launchAtLoginToggle"}) {
        click(name);
    }
    // The switch shows the store's state until the store changes.
    EXPECT_FALSE(visibleChild<QCheckBox>(view, "launchAtLoginToggle")->isChecked());
    const std::map<std::string, int> expected{{"requestMicrophone", 1}, {"requestAccessibility", 1},
        {"openDiagnosticsFolder", 1}, {"checkForUpdates", 1}, {"copyLastTranscript", 1}, {"refresh", 1},
        {"contactSupport", 1}, {"quit", 1}, {"toggleLaunchAtLogin", 1}};
    EXPECT_EQ(counters.calls, expected);
    // Every visible push button was one of those.
    for (const auto* b : view.findChildren<QPushButton*>()) {
        if (b->isVisibleTo(&view)) {
            EXPECT_FALSE(b->objectName().isEmpty()) << b->text().toStdString();
        }
    }
    EXPECT_EQ(visibleChild<QPushButton>(view, "needHelpButton")->toolTip(),
        "Open an email to support with privacy-safe diagnostics attached");
    // A build without a support address promises no e-mail.
    view.setSupportAddressConfigured(false);
    EXPECT_EQ(visibleChild<QPushButton>(view, "needHelpButton")->toolTip(),
        "Save privacy-safe diagnostics and show them in the file manager");
    view.setSupportAddressConfigured(true);
    EXPECT_EQ(visibleChild<QPushButton>(view, "openLogsButton")->toolTip(), "Open Hushnote's plain-text diagnostic log");
    click("detailsDisclosure");
    EXPECT_FALSE(view.detailsExpanded());
    EXPECT_EQ(visibleChild<QLabel>(view, "detailsHint")->text(), "Runtime, latency, and tools");
}

TEST_F(DiagnosticsViewTest, ScratchpadReportsFocusWritesTheStoreAndScrollsToAppends)
{
    makeReady();
    DiagnosticsView view(store, counters.actions(), "Right Ctrl");
    view.show();
    QApplication::setActiveWindow(&view);
    ASSERT_TRUE(QTest::qWaitForWindowActive(&view));
    auto* pad = view.scratchpad();
    EXPECT_EQ(pad->placeholderText(), "Click here, hold Right Ctrl, and try dictating.");

    pad->setFocus();
    QApplication::processEvents();
    EXPECT_TRUE(store.dictationScratchpadFocused());
    QTest::keyClicks(pad, "typed");
    EXPECT_EQ(store.dictationScratchpad(), "typed");

    // A rebuild caused by another change keeps the field and its focus.
    store.setDetail("Transcribing");
    QApplication::processEvents();
    EXPECT_TRUE(pad->hasFocus());

    std::string longText;
    for (int i = 0; i < 40; ++i) {
        longText += "line of dictated words number " + std::to_string(i) + " ";
    }
    store.appendToScratchpad(longText);
    QApplication::processEvents();
    EXPECT_EQ(pad->toPlainText().toStdString(), "typed " + longText);
    EXPECT_EQ(pad->textCursor().position(), pad->toPlainText().size());
    EXPECT_EQ(pad->verticalScrollBar()->value(), pad->verticalScrollBar()->maximum());
    EXPECT_GT(pad->verticalScrollBar()->maximum(), 0);

    pad->clearFocus();
    QApplication::processEvents();
    EXPECT_FALSE(store.dictationScratchpadFocused());
}

TEST_F(DiagnosticsViewTest, TrayIconShowsTheSetupDotUntilSetupIsCompleteAndTheBadge)
{
    QWidget window;
    TrayIcon tray(store, window);
    const auto orangeAt = [](const QImage& image) {
        const QColor pixel = image.pixelColor(image.width() - 9, 8);
        return pixel.red() > 200 && pixel.green() > 120 && pixel.green() < 170 && pixel.blue() < 40;
    };
    EXPECT_EQ(tray.accessibleText(), "Hushnote: Setup incomplete");
    EXPECT_TRUE(orangeAt(tray.currentImage()));
    makeReady();
    EXPECT_EQ(tray.accessibleText(), "Hushnote");
    EXPECT_FALSE(orangeAt(tray.currentImage()));

    tray.setBadge("1");
    const QImage badged = tray.currentImage();
    const QColor disc = badged.pixelColor(3, badged.height() - 10);
    EXPECT_GT(disc.red(), 200);
    EXPECT_LT(disc.green(), 90);
    EXPECT_TRUE(badged.save(renderDirectory() + "/tray-badged.png"));
    tray.setBadge("");
    EXPECT_NE(tray.currentImage().pixelColor(3, badged.height() - 10), disc);
    EXPECT_TRUE(trayIconImage(false, "", Qt::black).save(renderDirectory() + "/tray-setup-incomplete.png"));
}

} // namespace
} // namespace hushnote::ui
