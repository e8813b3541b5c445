#pragma once

#include "HushnoteApp/DiagnosticsStore.h"
#include "HushnoteCore/FlowMetrics.h"

#include <QColor>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>
#include <vector>

class QPlainTextEdit;
class QScrollArea;
class QVBoxLayout;
class QLabel;
class QToolButton;

namespace hushnote::ui {

// What the window's buttons do.
struct DiagnosticsViewActions {
    std::function<void()> requestAccessibility;
    std::function<void()> requestMicrophone;
    std::function<void()> openDiagnosticsFolder;
    std::function<void()> contactSupport;
    std::function<void()> copyLastTranscript;
    std::function<void()> refresh;
    std::function<void()> toggleLaunchAtLogin;
    std::function<void()> checkForUpdates;
    std::function<void()> quit;
    // Opens the page that says how to install Ollama for the clean-up.
    std::function<void()> openCleanupHelp;
    // The set-up card's download of the named catalogued speech model (also its retry).
    std::function<void(const std::string&)> downloadSpeechModel;
    // Opens the vocabulary and history dialog.
    std::function<void()> openWordsAndHistory;
    // The live preview switch: on or off from the next dictation, remembered in the settings.
    std::function<void(bool)> setLivePreview;
};

struct LatencySegment {
    FlowStage stage;
    QString label;
    double milliseconds = 0;
    double fraction = 0;
    QColor color;
};

// One stage's figures over the stored samples.
struct LatencyFigure {
    FlowStage stage;
    QString label;
    double p50 = 0;
    double p95 = 0;
    int count = 0;
};

enum class OnboardingStep { localModels, microphone, accessibility, ready };

OnboardingStep onboardingStep(const DiagnosticsStore& store);
// Audio, speech model, language model and paste, each by its latest sample when above 0, as
// fractions of their sum, in `accent` at falling opacities; none when the sum is not above 0.
std::vector<LatencySegment> latencySegments(const FlowMetrics& metrics, const QColor& accent);
// The latest total sample, else the sum of the segments.
double latencyTotal(const FlowMetrics& metrics, const std::vector<LatencySegment>& segments);
// "1.0s" from 1000 ms up, whole milliseconds ("999ms") below.
QString formatMilliseconds(double milliseconds);
// p50 and p95 of audio, speech model, language model, paste and total, for each stage that has
// samples, in that order.
std::vector<LatencyFigure> latencyFigures(const FlowMetrics& metrics);
QString stageLabel(FlowStage stage);
// Decimal units as file managers show them: "512 bytes", "1.5 MB", "2.35 GB".
QString formatBytes(std::int64_t bytes);
// "120.5 MB of 483 MB (24%)"; without a total, the bytes alone.
QString formatProgress(const SetupItemProgress& progress);
// The costs of one offered speech model: "Download 967 MB · disk 967 MB (1.93 GB while
// installing) · memory 1.2 GB · about 1 s per 30 s of speech".
QString speechModelCosts(const SpeechModelChoice& choice);
// What speaks against the model here (disk, memory); empty when nothing does.
QString speechModelWarning(const SpeechModelChoice& choice);
// "small (multilingual, 967 MB)".
QString speechModelLabel(const SpeechModelChoice& choice);
// The language model's status text and colour: the first clean-up provider's, else the
// set-up item's.
// The cards' background in `palette`.
QColor cardBackground(const QPalette& palette);
// WCAG contrast ratio of two opaque colours, 1 to 21.
double contrastRatio(const QColor& a, const QColor& b);
// `color`, darkened on light palettes or lightened on dark ones until text in it reads at 4.5:1
// on the cards and the window.
QColor legibleOn(const QColor& color, const QPalette& palette);
// The clean-up model's set-up ended because no Ollama is installed.
bool cleanupOffForWantOfOllama(const DiagnosticsStore& store);
std::pair<QString, QColor> languageModelStatus(const DiagnosticsStore& store, const QPalette& palette);

// The tray's window: header, the onboarding or ready card, the Details disclosure with the
// runtime, latency and diagnostics cards, and the footer. It reads the status store and is
// rebuilt whenever the store publishes a change; the practice field writes its text and focus
// back. Main thread only; the store must outlive the view.
class DiagnosticsView final : public QWidget {
public:
    // `dictationKeyName` names the key the user holds ("Right Ctrl") until the store says
    // which key source this session uses.
    DiagnosticsView(DiagnosticsStore& store, DiagnosticsViewActions actions, QString dictationKeyName,
        QWidget* parent = nullptr);
    ~DiagnosticsView() override;

    bool detailsExpanded() const { return detailsExpanded_; }
    void setDetailsExpanded(bool expanded);
    // Without a support address "Need help?" saves the report and shows it, mailing nobody.
    void setSupportAddressConfigured(bool configured);

    // Rebuilds the cards from the store.
    void rebuild();

    QPlainTextEdit* scratchpad() const { return scratchpad_; }
    // Scrolls the cards when the window is capped below their height (maximumHeight); the
    // footer stays in view.
    QScrollArea* scrollArea() const { return scroll_; }

    // The cards' and the footer's height at the window's width, before any cap.
    QSize sizeHint() const override;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    QWidget* buildHeader();
    QWidget* buildOnboardingCard(OnboardingStep step);
    QWidget* buildReadyCard();
    QWidget* buildSetupRow(const QString& symbol, const QString& title, const SetupItemState& state);
    // The speech model download offer below the speech model's row, while one is offered.
    void addSpeechModelOffer(QWidget* frame);
    QWidget* buildProgressRow(const QString& symbol, const QString& title, bool done, bool current);
    QWidget* buildRuntimeCard();
    QWidget* buildLatencyCard();
    QWidget* buildDiagnosticsCard();
    QWidget* buildFooter();
    QWidget* card();
    // "Clean-up off: Ollama is not installed" with the link to the help page.
    QWidget* cleanupHelpLink(QWidget* parent);
    void syncScratchpad(bool scrollToEnd);

    DiagnosticsStore& store_;
    DiagnosticsViewActions actions_;
    QString keyName_;
    DiagnosticsStore::ObserverID observer_ = 0;
    bool detailsExpanded_ = false;
    bool supportAddressConfigured_ = true;
    int shownRevision_ = 0;
    bool rebuildQueued_ = false;
    // The model chosen in the offer; kept across rebuilds.
    std::string chosenSpeechModel_;

    QScrollArea* scroll_ = nullptr;
    QWidget* body_ = nullptr;
    QVBoxLayout* footerSlot_ = nullptr;
    QVBoxLayout* content_ = nullptr;
    QPlainTextEdit* scratchpad_ = nullptr;
};

} // namespace hushnote::ui
