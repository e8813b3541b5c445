/*
 * Builds and refreshes the Hushnote status window: a scrolling column of cards above a fixed
 * footer. The cards are a header, an onboarding or ready card, and, while details are expanded,
 * runtime, latency and diagnostics cards. rebuild() recreates every card from the DiagnosticsStore
 * on construction, on each store change except the scratchpad ones, on palette changes, and when
 * the support or details flag changes. The scratchpad is the one widget that lives across
 * rebuilds: it is moved into the ready card and taken back before the old cards are deleted, and
 * its text, focus and scroll position are mirrored with the store. User actions go out through the
 * DiagnosticsViewActions callbacks, and free helpers format byte counts, latencies and progress
 * and adjust colours toward 4.5:1 contrast.
 */
#include "HushnoteApp/UI/DiagnosticsView.h"

#include "HushnoteApp/UI/Symbols.h"
#include "HushnoteApp/UI/WindowPlacement.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QEvent>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTextCursor>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <cmath>

namespace hushnote::ui {

namespace {

// Base hues for status text. They are only used through orange(), green() and red(), which first
// pass them through legibleOn for the current palette.
const QColor kOrange(0xFF, 0x95, 0x00);
const QColor kGreen(0x28, 0xA7, 0x45);
const QColor kRed(0xE5, 0x39, 0x35);

// Shown in red under the speech model row when its setup failed and no download offer is on
// screen.
const QString kSpeechModelHint = "Speech model: download one with hushnote-model download (or import one with "
                                 "hushnote-model import, see the README), then reopen Hushnote.";
// Shown in red when the language model setup failed for any reason other than Ollama being absent.
const QString kLanguageModelHint = "Language model: install Ollama if it is missing, then reopen Hushnote; until "
                                   "then dictations paste the raw transcript.";

// A palette counts as dark when its window colour's HSL lightness is below the midpoint. For
// example, lightness 40 of 255 is dark and 240 is light.
bool isDark(const QPalette& palette)
{
    return palette.color(QPalette::Window).lightness() < 128;
}

} // namespace

// In dark mode a card is the window colour made brighter by lighter(135), so it stands out from
// the window. In light mode it takes the palette's Base colour.
QColor cardBackground(const QPalette& palette)
{
    return isDark(palette) ? palette.color(QPalette::Window).lighter(135) : palette.color(QPalette::Base);
}

double contrastRatio(const QColor& a, const QColor& b)
{
    const auto luminance = [](const QColor& c) {
        const auto channel = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
        return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
    };
    const double la = luminance(a);
    const double lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// A colour that already passes is returned unchanged. Otherwise it is stepped up to 40 times with
// lighter(106) on dark palettes or darker(106) on light ones, stopping at the first step that
// passes against both backgrounds. If no step passes, the colour after the last step is returned,
// so callers always get a colour but not always a passing one.
QColor legibleOn(const QColor& color, const QPalette& palette)
{
    // Text must read at 4.5:1 on the cards and on the window around them; the hue is kept.
    const QColor backgrounds[] = {cardBackground(palette), palette.color(QPalette::Window)};
    const bool dark = isDark(palette);
    QColor adjusted = color;
    for (int step = 0; step < 40; ++step) {
        bool readable = true;
        for (const auto& background : backgrounds) {
            readable = readable && contrastRatio(adjusted, background) >= 4.5;
        }
        if (readable) {
            break;
        }
        adjusted = dark ? adjusted.lighter(106) : adjusted.darker(106);
    }
    return adjusted;
}

namespace {

// Status colours are worked out from the palette on every call, so after a theme change the next
// rebuild yields new values.
QColor orange(const QPalette& palette)
{
    return legibleOn(kOrange, palette);
}

QColor green(const QPalette& palette)
{
    return legibleOn(kGreen, palette);
}

QColor red(const QPalette& palette)
{
    return legibleOn(kRed, palette);
}

// Secondary text is the window text colour at 60% opacity, so it follows light and dark themes
// without a colour of its own.
QColor secondaryColor(const QPalette& palette)
{
    QColor color = palette.color(QPalette::WindowText);
    color.setAlphaF(0.6);
    return color;
}

// Builds a style-sheet colour with alpha as a 0–1 fraction, for example rgba(0,0,0,0.08). card()
// uses it for the border because QColor::name() alone would drop the alpha.
QString rgba(const QColor& color)
{
    return QString("rgba(%1,%2,%3,%4)").arg(color.red()).arg(color.green()).arg(color.blue()).arg(color.alphaF());
}

// Every text label wraps by default. pointDelta shifts the inherited font size but never below 6
// points: a 9 pt base with -4 gives 6 pt, and 0 leaves the size as it is.
QLabel* label(const QString& text, QWidget* parent, int pointDelta = 0, bool bold = false)
{
    auto* l = new QLabel(text, parent);
    l->setWordWrap(true);
    QFont font = l->font();
    if (pointDelta != 0) {
        font.setPointSizeF(std::max(6.0, font.pointSizeF() + pointDelta));
    }
    font.setBold(bold);
    l->setFont(font);
    return l;
}

// Dimmed label whose colour is taken from the parent's palette, so parent must not be null. It
// defaults to one point smaller than body text.
QLabel* secondaryLabel(const QString& text, QWidget* parent, int pointDelta = -1)
{
    auto* l = label(text, parent, pointDelta);
    QPalette palette = l->palette();
    palette.setColor(QPalette::WindowText, secondaryColor(parent->palette()));
    l->setPalette(palette);
    return l;
}

// Icon-only label sized to the square symbol. The pixmap is rendered at the parent's device pixel
// ratio so it stays sharp on scaled screens, and the symbol name also serves as the accessible
// name. parent must not be null.
QLabel* symbolLabel(const QString& symbol, const QColor& color, int size, QWidget* parent)
{
    auto* l = new QLabel(parent);
    l->setPixmap(symbolPixmap(symbol, color, size, parent->devicePixelRatioF()));
    l->setFixedSize(size, size);
    l->setAccessibleName(symbol);
    return l;
}

// The object name lets the button be found by name. The action is copied into the click handler,
// and an empty std::function leaves a button that does nothing instead of throwing
// bad_function_call. The button itself is the connection's context, so the handler ends when the
// button is deleted.
QPushButton* button(const QString& text, const std::function<void()>& action, const char* name, QWidget* parent)
{
    auto* b = new QPushButton(text, parent);
    b->setObjectName(name);
    b->setCursor(Qt::PointingHandCursor);
    QObject::connect(b, &QPushButton::clicked, b, [action] {
        if (action) {
            action();
        }
    });
    return b;
}

// Symbol name and status word for one setup state. Both point to string literals, so the pointers
// stay valid after setupLook returns.
struct SetupStatusLook {
    const char* symbol;
    const char* label;
};

// The switch covers the four SetupItemStatus values. The trailing return handles any value outside
// them as pending.
SetupStatusLook setupLook(SetupItemStatus status)
{
    switch (status) {
    case SetupItemStatus::pending: return {"circle", "Waiting"};
    case SetupItemStatus::settingUp: return {"hourglass", "Setting up"};
    case SetupItemStatus::ready: return {"checkmark.circle.fill", "Ready"};
    case SetupItemStatus::failed: return {"exclamationmark.triangle.fill", "Needs attention"};
    }
    return {"circle", "Waiting"};
}

// Colour that goes with setupLook: pending is dimmed, setting up orange, ready green and failed
// red, each made legible on the given palette.
QColor setupColor(SetupItemStatus status, const QPalette& palette)
{
    switch (status) {
    case SetupItemStatus::pending: return secondaryColor(palette);
    case SetupItemStatus::settingUp: return orange(palette);
    case SetupItemStatus::ready: return green(palette);
    case SetupItemStatus::failed: return red(palette);
    }
    return secondaryColor(palette);
}

// The stacked latency bar: one rounded segment per stage, as wide as its share.
class LatencyBar final : public QWidget {
public:
    // Takes the segments by value and moves them in. The object name lets the bar be found among
    // the card's children.
    LatencyBar(std::vector<LatencySegment> segments, QWidget* parent) : QWidget(parent), segments_(std::move(segments))
    {
        setFixedHeight(10);
        setObjectName("latencyBar");
    }

protected:
    // Segments are laid out left to right with 2 px gaps, and the gaps are subtracted first so the
    // fractions share only the rest of the width. Example: width 352 with four segments leaves 352
    // - 6 = 346 px, so a 0.5 share is 173 px wide. Each segment is at least 2 px so a very short
    // stage stays visible.
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        const qreal gap = 2;
        const qreal available = width() - gap * std::max<qreal>(0, segments_.size() - 1);
        qreal x = 0;
        for (const auto& segment : segments_) {
            const qreal w = std::max<qreal>(2, available * segment.fraction);
            p.setBrush(segment.color);
            p.drawRoundedRect(QRectF(x, 0, w, height()), 3, 3);
            x += w + gap;
        }
    }

private:
    std::vector<LatencySegment> segments_;
};

// The bottom row of a generic PC keyboard with the dictation key lit; a single key cap for
// keys that are not on that row.
class KeyboardHint final : public QWidget {
public:
    // Keeps the key name as given. The fixed 34 px height and 200 px minimum width leave room for
    // the seven-key row.
    KeyboardHint(QString keyName, QWidget* parent) : QWidget(parent), keyName_(std::move(keyName))
    {
        setFixedHeight(34);
        setMinimumWidth(200);
    }

protected:
    // Matches the lower-cased key name against the bottom row. Names starting with "left" light
    // only left keys, names starting with "right" only right keys, and unprefixed names such as
    // "ctrl" light both Ctrl keys. Alt, Alt Gr, Space and Menu need exact names. Example: "right
    // ctrl" lights only the right Ctrl, while "right super" lights nothing and falls back to a
    // single cap.
    void paintEvent(QPaintEvent*) override
    {
        struct Key {
            QString label;
            qreal width;
            bool lit;
        };
        const QString name = keyName_.toLower();
        const bool left = name.startsWith("left");
        // True when the name contains base and its side prefix matches leftSide, or when it has
        // neither a left nor a right prefix.
        const auto is = [&](const char* base, bool leftSide) {
            return name.contains(base) && (left == leftSide || (!name.startsWith("left") && !name.startsWith("right")));
        };
        std::vector<Key> keys{{"Ctrl", 1.3, is("ctrl", true)}, {"Super", 1.1, is("meta", true) || is("super", true)},
            {"Alt", 1.1, name == "left alt" || name == "alt"}, {"", 4.6, name == "space"},
            {"Alt Gr", 1.1, name == "right alt" || name == "alt gr"}, {"Menu", 1.1, name == "menu"},
            {"Ctrl", 1.3, is("ctrl", false) && !left}};
        bool anyLit = false;
        for (const auto& key : keys) {
            anyLit = anyLit || key.lit;
        }
        // With no key lit, the row is replaced by one 2-unit cap labelled with the name as given,
        // not lower-cased.
        if (!anyLit) {
            keys = {{keyName_, 2.0, true}};
        }
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        qreal units = 0;
        for (const auto& key : keys) {
            units += key.width;
        }
        const qreal gap = 4;
        // In the full row the units share the width left after 4 px gaps. The seven keys total
        // 11.6 units, so a 352 px widget gives (352 - 24) / 11.6 ≈ 28.3 px per unit. The fallback
        // cap uses a fixed 40 px unit, so it is 80 px wide.
        const qreal unit = anyLit ? (width() - gap * (keys.size() - 1)) / units : 40;
        qreal x = 0;
        const QColor keyColor = palette().color(QPalette::Button);
        const QColor accent = palette().color(QPalette::Highlight);
        QFont font = p.font();
        // Key labels use a font two points smaller than the widget's, never below 6 pt.
        font.setPointSizeF(std::max(6.0, font.pointSizeF() - 2));
        p.setFont(font);
        for (const auto& key : keys) {
            const QRectF rect(x, 1, key.width * unit, height() - 2);
            // Lit keys are outlined and filled with the highlight colour and labelled in
            // highlighted text. The others use the button colour with a Mid outline.
            p.setPen(QPen(key.lit ? accent : palette().color(QPalette::Mid), 1));
            p.setBrush(key.lit ? accent : keyColor);
            p.drawRoundedRect(rect, 5, 5);
            p.setPen(key.lit ? palette().color(QPalette::HighlightedText) : palette().color(QPalette::ButtonText));
            p.drawText(rect, Qt::AlignCenter, key.label);
            x += rect.width() + gap;
        }
    }

private:
    QString keyName_;
};

} // namespace

// Returns the first unmet requirement in a fixed order: local models, then microphone, then
// accessibility, and ready only when all three hold. The order decides the card: with models ready
// and both permissions missing, the microphone card is shown.
OnboardingStep onboardingStep(const DiagnosticsStore& store)
{
    if (!store.localModelsReady()) {
        return OnboardingStep::localModels;
    }
    if (store.microphone() != PermissionState::authorized) {
        return OnboardingStep::microphone;
    }
    if (store.accessibility() != PermissionState::authorized) {
        return OnboardingStep::accessibility;
    }
    return OnboardingStep::ready;
}

// Names used for the latency legend and the p50/p95 table. The final return covers values outside
// the enumeration.
QString stageLabel(FlowStage stage)
{
    switch (stage) {
    case FlowStage::audioFinalization: return "Audio";
    case FlowStage::whisperModelLoad: return "Speech model load";
    case FlowStage::whisperTranscription: return "Speech model";
    case FlowStage::cleanupModelLoad: return "Language model load";
    case FlowStage::cleanup: return "Language model";
    case FlowStage::insertion: return "Paste";
    case FlowStage::total: return "Total";
    }
    return "Total";
}

// Stacks the latest run of four stages: audio, speech model, language model and paste. Model-load
// stages are left out, as is any stage with no summary or a latest value of zero or less.
// Opacities follow position among the kept segments, not the stage, so the first one kept is
// always 0.85. Example: audio 100 ms, speech 600 ms, language 300 ms and no paste give fractions
// 0.1, 0.6 and 0.3 with opacities 0.85, 0.65 and 0.45.
std::vector<LatencySegment> latencySegments(const FlowMetrics& metrics, const QColor& accent)
{
    const FlowStage stages[] = {
        FlowStage::audioFinalization, FlowStage::whisperTranscription, FlowStage::cleanup, FlowStage::insertion};
    const double opacities[] = {0.85, 0.65, 0.45, 0.28};
    std::vector<LatencySegment> segments;
    double sum = 0;
    for (const auto stage : stages) {
        const auto summary = metrics.summary(stage);
        if (summary && summary->latestMilliseconds > 0) {
            segments.push_back({stage, stageLabel(stage), summary->latestMilliseconds, 0, {}});
            sum += summary->latestMilliseconds;
        }
    }
    // With nothing measured the list is empty, and the latency card shows its placeholder instead.
    // The negated test also treats a NaN sum as empty.
    if (!(sum > 0)) {
        return {};
    }
    for (std::size_t i = 0; i < segments.size(); ++i) {
        segments[i].fraction = segments[i].milliseconds / sum;
        segments[i].color = accent;
        segments[i].color.setAlphaF(opacities[i]);
    }
    return segments;
}

// Uses the stored summary for the total stage when there is one. Otherwise it sums the shown
// segments, so 100 + 600 + 300 gives 1000 ms.
double latencyTotal(const FlowMetrics& metrics, const std::vector<LatencySegment>& segments)
{
    if (const auto total = metrics.summary(FlowStage::total)) {
        return total->latestMilliseconds;
    }
    double sum = 0;
    for (const auto& segment : segments) {
        sum += segment.milliseconds;
    }
    return sum;
}

// From one second up the value is shown in seconds to a tenth, below that in whole milliseconds:
// 1234 gives "1.2s" and 850 gives "850ms".
QString formatMilliseconds(double milliseconds)
{
    if (milliseconds >= 1000) {
        return QString::asprintf("%.1fs", milliseconds / 1000);
    }
    return QString::asprintf("%.0fms", milliseconds);
}

// Collects p50/p95 rows for the four flow stages plus the total, in that order, keeping only
// stages with at least one sample. As in the bar, model-load stages are left out.
std::vector<LatencyFigure> latencyFigures(const FlowMetrics& metrics)
{
    std::vector<LatencyFigure> figures;
    for (const auto stage : {FlowStage::audioFinalization, FlowStage::whisperTranscription, FlowStage::cleanup,
             FlowStage::insertion, FlowStage::total}) {
        if (const auto summary = metrics.summary(stage); summary && summary->count > 0) {
            figures.push_back({stage, stageLabel(stage), summary->p50Milliseconds, summary->p95Milliseconds, summary->count});
        }
    }
    return figures;
}

// Uses decimal units (steps of 1000, not 1024), and below 1000 shows the exact count. The loop
// divides until the value is under 1000 or the unit reaches terabytes, so 5e15 bytes prints as
// "5000 TB".
QString formatBytes(std::int64_t bytes)
{
    if (bytes < 1000) {
        return QString("%1 bytes").arg(bytes);
    }
    const char* units[] = {"KB", "MB", "GB", "TB"};
    double value = static_cast<double>(bytes);
    int unit = -1;
    while (value >= 1000 && unit < 3) {
        value /= 1000;
        ++unit;
    }
    // Kilobytes whole, megabytes to a tenth, larger units to a hundredth, trailing zeros dropped.
    QString number = QString::number(value, 'f', unit == 0 ? 0 : (unit == 1 ? 1 : 2));
    // Worked values: 1,500 is 1.5, rounded to "2 KB"; 1,234,567 gives "1.2 MB"; 2,500,000,000
    // gives "2.50", trimmed to "2.5 GB"; 1,000,000 gives "1.0", trimmed to "1 MB". Trimming runs
    // only when there is a decimal point, so "100 KB" keeps its zeros.
    if (number.contains('.')) {
        while (number.endsWith('0')) {
            number.chop(1);
        }
        if (number.endsWith('.')) {
            number.chop(1);
        }
    }
    return number + " " + units[unit];
}

// True only when the language model setup failed with exactly the kCleanupOffNoOllama detail; any
// other failure detail counts as a real fault. The cards use it to show the install link instead
// of a red hint and to reword the paste description.
bool cleanupOffForWantOfOllama(const DiagnosticsStore& store)
{
    return store.gemmaSetup().status == SetupItemStatus::failed && store.gemmaSetup().detail == kCleanupOffNoOllama;
}

// Without a known total, only the bytes received are shown. Otherwise the share is clamped to 0–1
// and truncated, and 100% appears only once every byte has arrived. Example: 499,500,000 of
// 500,000,000 bytes is 99.9%, shown as "499.5 MB of 500 MB (99%)".
QString formatProgress(const SetupItemProgress& progress)
{
    if (progress.totalBytes <= 0) {
        return formatBytes(progress.bytesCompleted);
    }
    const double fraction = std::clamp(static_cast<double>(progress.bytesCompleted) / progress.totalBytes, 0.0, 1.0);
    // Whole percent, never 100 before the last byte.
    const int percent = progress.bytesCompleted >= progress.totalBytes ? 100 : std::min(99, static_cast<int>(fraction * 100));
    return formatBytes(progress.bytesCompleted) + " of " + formatBytes(progress.totalBytes) + QString(" (%1%)").arg(percent);
}

// Under ten seconds the time keeps one decimal with a floor of 0.1, so 0.02 shows as 0.1 and 3
// shows as 3.0. From ten up it is rounded to a whole number, so 12.6 shows as 13. The four sizes
// go through formatBytes.
QString speechModelCosts(const SpeechModelChoice& choice)
{
    const double seconds = choice.secondsPerDictation;
    const QString time = seconds < 10 ? QString::number(std::max(seconds, 0.1), 'f', 1) : QString::number(std::lround(seconds));
    return QString("Download %1 \u00b7 disk %2 (%3 while installing) \u00b7 memory about %4 \u00b7 about %5 s per 30 s "
                   "of speech")
        .arg(formatBytes(choice.downloadBytes), formatBytes(choice.diskBytes), formatBytes(choice.peakDiskBytes),
            formatBytes(choice.memoryBytes), time);
}

// Joins whichever of the two warnings apply with a space. An empty result is what hides the
// warning label in the offer.
QString speechModelWarning(const SpeechModelChoice& choice)
{
    QStringList warnings;
    if (choice.exceedsFreeDisk) {
        warnings << "Installing it needs more disk space than is free.";
    }
    if (choice.exceedsHalfMemory) {
        warnings << "It takes more than half of this computer's memory.";
    }
    return warnings.join(' ');
}

// Combo box entry: the model name, whether it is multilingual, and its download size. The full
// costs go into the entry's tooltip.
QString speechModelLabel(const SpeechModelChoice& choice)
{
    return QString::fromStdString(choice.name) + " (" + (choice.multilingual ? "multilingual" : "English only") + ", "
        + formatBytes(choice.downloadBytes) + ")";
}

// When there is any cleanup provider, the first one's runtime status decides the result; each of
// the four statuses returns, and only a value outside them falls through. Without a provider, the
// Ollama-off case is shown in neutral grey. Any other case reuses the setup row's word and colour
// for the language model setup.
std::pair<QString, QColor> languageModelStatus(const DiagnosticsStore& store, const QPalette& palette)
{
    if (!store.cleanupProviders().empty()) {
        using Status = CleanupRuntimeSnapshot::Status;
        switch (store.cleanupProviders().front().status) {
        case Status::unavailable: return {"Not available", secondaryColor(palette)};
        case Status::preparing: return {"Setting up", orange(palette)};
        case Status::ready: return {"Ready", green(palette)};
        case Status::failed: return {"Needs attention", red(palette)};
        }
    }
    // Off for want of Ollama is a choice the user can leave as it is, not a fault.
    if (cleanupOffForWantOfOllama(store)) {
        return {"Off: Ollama is not installed", secondaryColor(palette)};
    }
    return {setupLook(store.gemmaSetup().status).label, setupColor(store.gemmaSetup().status, palette)};
}

// Sets up a scroll area holding the card column, with a stretch below the cards, and a footer slot
// outside the scroll area; rebuild() fills both. store_ is a reference, so the store must outlive
// the view.
DiagnosticsView::DiagnosticsView(
    DiagnosticsStore& store, DiagnosticsViewActions actions, QString dictationKeyName, QWidget* parent)
    : QWidget(parent)
    , store_(store)
    , actions_(std::move(actions))
    , keyName_(std::move(dictationKeyName))
{
    setObjectName("DiagnosticsView");
    setWindowTitle("Hushnote");
    // The fixed width is what lets the offer and runtime rows compute their wrapped text heights
    // in advance.
    setFixedWidth(380);
    // The cards scroll when the screen is shorter than they are; the footer always shows.
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    scroll_ = new QScrollArea(this);
    scroll_->setObjectName("cardsScrollArea");
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setWidgetResizable(true);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // body_ starts without a parent; setWidget hands it to the scroll area, which then owns it.
    body_ = new QWidget;
    body_->setObjectName("cards");
    auto* bodyLayout = new QVBoxLayout(body_);
    bodyLayout->setContentsMargins(14, 14, 14, 4);
    bodyLayout->setSpacing(10);
    // content_ takes the cards on each rebuild, and the stretch after it keeps them at the top
    // when the window is taller than they are.
    content_ = new QVBoxLayout;
    content_->setSpacing(10);
    bodyLayout->addLayout(content_);
    bodyLayout->addStretch(1);
    scroll_->setWidget(body_);
    outer->addWidget(scroll_, 1);
    footerSlot_ = new QVBoxLayout;
    footerSlot_->setContentsMargins(14, 6, 14, 12);
    outer->addLayout(footerSlot_);

    // Created once and reused. rebuild moves it into the ready card and back out again, so its
    // text and cursor survive. It starts hidden because only the ready card shows it, and the
    // event filter reports its focus changes to the store.
    scratchpad_ = new QPlainTextEdit(this);
    scratchpad_->setObjectName("scratchpad");
    scratchpad_->setPlaceholderText("Click here, hold " + keyName_ + ", and try dictating.");
    scratchpad_->setFixedHeight(72);
    scratchpad_->installEventFilter(this);
    scratchpad_->hide();
    // Each edit is written to the store. syncScratchpad blocks this signal while it writes the
    // store's text back, so the change does not echo round.
    connect(scratchpad_, &QPlainTextEdit::textChanged, this, [this] {
        store_.setDictationScratchpad(scratchpad_->toPlainText().toStdString());
    });

    // The revision is read before the observer is added, so the first sync scrolls to the end only
    // if text was appended after this point.
    shownRevision_ = store_.dictationScratchpadAppendRevision();
    // Scratchpad changes only resync the text box, so typing or a focus change never tears down
    // the cards; only a new append revision forces a scroll. Every other property triggers a full
    // rebuild.
    observer_ = store_.addObserver([this](DiagnosticsStore::Property property) {
        using P = DiagnosticsStore::Property;
        if (property == P::dictationScratchpad || property == P::dictationScratchpadFocused
            || property == P::dictationScratchpadAppendRevision) {
            syncScratchpad(property == P::dictationScratchpadAppendRevision);
            return;
        }
        rebuild();
    });
    rebuild();
}

// Unregisters from the store so it does not call into a destroyed view.
DiagnosticsView::~DiagnosticsView()
{
    store_.removeObserver(observer_);
}

// Only the footer's help tooltip reads this flag, but a change still rebuilds the whole view.
// Setting the same value again does nothing.
void DiagnosticsView::setSupportAddressConfigured(bool configured)
{
    if (supportAddressConfigured_ != configured) {
        supportAddressConfigured_ = configured;
        rebuild();
    }
}

// Called by the Details disclosure button. The runtime, latency and diagnostics cards exist only
// while this is true.
void DiagnosticsView::setDetailsExpanded(bool expanded)
{
    if (detailsExpanded_ != expanded) {
        detailsExpanded_ = expanded;
        rebuild();
    }
}

// Passes the scratchpad's focus changes to the store, then hands every event on to the base class,
// so the filter never consumes an event.
bool DiagnosticsView::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == scratchpad_) {
        if (event->type() == QEvent::FocusIn) {
            store_.setDictationScratchpadFocused(true);
        } else if (event->type() == QEvent::FocusOut) {
            store_.setDictationScratchpadFocused(false);
        }
    }
    return QWidget::eventFilter(watched, event);
}

// Colours are written into labels, style sheets and pixmaps when the cards are built, so a palette
// change needs a full rebuild to repaint them.
void DiagnosticsView::changeEvent(QEvent* event)
{
    // The desktop switched between light and dark.
    if (event->type() == QEvent::PaletteChange) {
        rebuild();
    }
    QWidget::changeEvent(event);
}

// Writes the store's text into the box only when it differs, which leaves the cursor and selection
// where the user put them. Signals are blocked during the write so textChanged does not send the
// text back to the store. It scrolls to the end when the caller asks or when the append revision
// has moved since the last sync.
void DiagnosticsView::syncScratchpad(bool scrollToEnd)
{
    const auto text = QString::fromStdString(store_.dictationScratchpad());
    if (scratchpad_->toPlainText() != text) {
        const QSignalBlocker blocker(scratchpad_);
        scratchpad_->setPlainText(text);
    }
    if (scrollToEnd || store_.dictationScratchpadAppendRevision() != shownRevision_) {
        shownRevision_ = store_.dictationScratchpadAppendRevision();
        scratchpad_->moveCursor(QTextCursor::End);
        scratchpad_->ensureCursorVisible();
        // The text is laid out lazily: scroll again once the loop has laid it out.
        QTimer::singleShot(0, scratchpad_, [pad = scratchpad_] {
            // The timer's context is the scratchpad, so the callback is dropped if the scratchpad
            // is deleted before the event loop runs it.
            pad->moveCursor(QTextCursor::End);
            pad->verticalScrollBar()->setValue(pad->verticalScrollBar()->maximum());
        });
    }
}

void DiagnosticsView::rebuild()
{
    // Focus has to be read first, because hiding and reparenting the scratchpad takes it away.
    const bool hadFocus = scratchpad_->hasFocus();
    // The scratchpad may still belong to the old ready card; moving it to the view first keeps it
    // from being deleted with that card.
    scratchpad_->setParent(this);
    scratchpad_->hide();
    // Old widgets are hidden at once but deleted later. Nothing half-removed gets painted, and a
    // widget whose own signal started this rebuild, such as the disclosure button, is not
    // destroyed while that signal is still running.
    for (auto* layout : {content_, footerSlot_}) {
        while (auto* item = layout->takeAt(0)) {
            if (auto* widget = item->widget()) {
                widget->hide();
                widget->deleteLater();
            }
            delete item;
        }
    }

    content_->addWidget(buildHeader());
    const auto step = onboardingStep(store_);
    // The ready card is the only one that takes the scratchpad back; on any other step it stays
    // hidden.
    content_->addWidget(step == OnboardingStep::ready ? buildReadyCard() : buildOnboardingCard(step));

    auto* disclosureRow = new QWidget(this);
    auto* disclosureLayout = new QHBoxLayout(disclosureRow);
    disclosureLayout->setContentsMargins(0, 0, 0, 0);
    auto* disclosure = new QToolButton(disclosureRow);
    disclosure->setObjectName("detailsDisclosure");
    disclosure->setAutoRaise(true);
    disclosure->setCursor(Qt::PointingHandCursor);
    // The arrow points down while expanded and right while collapsed, and the hint beside it
    // changes to match.
    disclosure->setArrowType(detailsExpanded_ ? Qt::DownArrow : Qt::RightArrow);
    disclosure->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    disclosure->setText("Details");
    QFont disclosureFont = disclosure->font();
    disclosureFont.setBold(true);
    disclosure->setFont(disclosureFont);
    connect(disclosure, &QToolButton::clicked, this, [this] { setDetailsExpanded(!detailsExpanded_); });
    disclosureLayout->addWidget(disclosure);
    auto* hint = secondaryLabel(detailsExpanded_ ? "Hide runtime and latency" : "Runtime, latency, and tools", disclosureRow);
    hint->setObjectName("detailsHint");
    disclosureLayout->addWidget(hint, 1);
    content_->addWidget(disclosureRow);
    if (detailsExpanded_) {
        content_->addWidget(buildRuntimeCard());
        content_->addWidget(buildLatencyCard());
        content_->addWidget(buildDiagnosticsCard());
    }
    footerSlot_->addWidget(buildFooter());
    // Children added to a shown window would otherwise appear only a loop turn later.
    for (auto* layout : {content_, footerSlot_}) {
        for (int i = 0; i < layout->count(); ++i) {
            // Both slots hold only widgets, so widget() is not null for these items.
            layout->itemAt(i)->widget()->show();
        }
    }
    // The new ready card holds the box again. syncScratchpad pulls in any text that changed and
    // scrolls if the append revision moved.
    syncScratchpad(false);
    // Focus is restored only if the scratchpad had it and is shown again, which happens only when
    // the step is still ready.
    if (hadFocus && scratchpad_->isVisibleTo(this)) {
        scratchpad_->setFocus();
    }
    // The real size, within the cap the placement set; a window that grew stays on its screen.
    // (Not adjustSize(): it would keep a window to two thirds of the screen.)
    updateGeometry();
    resize(sizeHint().boundedTo(maximumSize()));
    // Only a shown top-level window is moved; clampedInside keeps the grown frame within the
    // screen's available area.
    if (isWindow() && isVisible() && screen() != nullptr) {
        move(clampedInside(screen()->availableGeometry(), frameGeometry()));
    }
}

// Reports the full height of all cards plus the footer at the fixed width, rather than the scroll
// area's own hint, so rebuild can grow the window to show every card up to its maximum size.
// Layouts with height-for-width, such as wrapping labels, are measured at that width. The width is
// minimumWidth, which setFixedWidth made 380, with 380 as a fallback.
QSize DiagnosticsView::sizeHint() const
{
    const int w = minimumWidth() > 0 ? minimumWidth() : 380;
    const auto heightAt = [w](const QLayout* layout) {
        return layout->hasHeightForWidth() ? layout->totalHeightForWidth(w) : layout->totalSizeHint().height();
    };
    const int footer = footerSlot_->hasHeightForWidth() ? footerSlot_->heightForWidth(w) : footerSlot_->sizeHint().height();
    return {w, heightAt(body_->layout()) + footer};
}

// A grey note with a link below it. The link's href is never read, so activating it by mouse or
// keyboard always calls openCleanupHelp, and does nothing when that action is unset.
QWidget* DiagnosticsView::cleanupHelpLink(QWidget* parent)
{
    auto* row = new QWidget(parent);
    row->setObjectName("cleanupOff");
    auto* layout = new QVBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(2);
    layout->addWidget(secondaryLabel(kCleanupOffNoOllama, row));
    auto* link = label("<a href=\"help\">How to install Ollama</a>", row, -1);
    link->setObjectName("cleanupHelpLink");
    link->setTextFormat(Qt::RichText);
    link->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
    link->setToolTip("Dictation works without it and pastes the transcript as heard");
    connect(link, &QLabel::linkActivated, this, [this] {
        if (actions_.openCleanupHelp) {
            actions_.openCleanupHelp();
        }
    });
    layout->addWidget(link);
    return row;
}

// Each card is a QFrame styled through its object name, so the background, border and 10 px
// corners apply to the frame alone and not to the labels inside. The border is the text colour at
// 8% opacity, which shows in both themes. Callers cast layout() back to the QVBoxLayout created
// here.
QWidget* DiagnosticsView::card()
{
    auto* frame = new QFrame(this);
    frame->setObjectName("card");
    const QPalette& pal = palette();
    const QColor background = cardBackground(pal);
    QColor border = pal.color(QPalette::WindowText);
    border.setAlphaF(0.08);
    frame->setStyleSheet(QString("QFrame#card { background: %1; border: 1px solid %2; border-radius: 10px; }")
                             .arg(background.name(), rgba(border)));
    auto* layout = new QVBoxLayout(frame);
    layout->setContentsMargins(12, 12, 12, 12);
    layout->setSpacing(8);
    return frame;
}

// The logo is painted into a 36 px pixmap at the device pixel ratio: a rounded accent square with
// a 20 px symbol drawn at (8, 8), which centres it because (36 - 20) / 2 = 8.
QWidget* DiagnosticsView::buildHeader()
{
    auto* header = new QWidget(this);
    auto* row = new QHBoxLayout(header);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(10);
    auto* logo = new QLabel(header);
    logo->setObjectName("logo");
    const QColor accent = palette().color(QPalette::Highlight);
    QPixmap badge(QSize(36, 36) * devicePixelRatioF());
    badge.setDevicePixelRatio(devicePixelRatioF());
    badge.fill(Qt::transparent);
    {
        // The painter lives in its own block so painting is finished before the pixmap is given to
        // the label.
        QPainter p(&badge);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(accent);
        p.drawRoundedRect(QRectF(0, 0, 36, 36), 9, 9);
        p.drawPixmap(QPointF(8, 8), symbolPixmap("waveform", palette().color(QPalette::HighlightedText), 20, devicePixelRatioF()));
    }
    logo->setPixmap(badge);
    logo->setFixedSize(36, 36);
    row->addWidget(logo, 0, Qt::AlignTop);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(0);
    texts->addWidget(label("Hushnote", header, 3, true));
    texts->addWidget(secondaryLabel("Private, AI powered dictation. Fully local.", header));
    row->addLayout(texts, 1);
    return header;
}

// One setup row: symbol, bold title and a coloured status, then the detail line, and, while
// progress is known, a bar with a byte count. The status word does not wrap, so it stays on the
// title line.
QWidget* DiagnosticsView::buildSetupRow(const QString& symbol, const QString& title, const SetupItemState& state)
{
    auto* rowWidget = new QWidget(this);
    rowWidget->setObjectName("setupRow");
    auto* column = new QVBoxLayout(rowWidget);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(3);
    auto* row = new QHBoxLayout;
    row->setSpacing(8);
    row->addWidget(symbolLabel(symbol, palette().color(QPalette::WindowText), 16, rowWidget));
    row->addWidget(label(title, rowWidget, 0, true), 1);
    const auto look = setupLook(state.status);
    const auto color = setupColor(state.status, palette());
    row->addWidget(symbolLabel(look.symbol, color, 14, rowWidget));
    auto* status = label(look.label, rowWidget, -1);
    status->setWordWrap(false);
    QPalette statusPalette = status->palette();
    statusPalette.setColor(QPalette::WindowText, color);
    status->setPalette(statusPalette);
    row->addWidget(status);
    column->addLayout(row);
    column->addWidget(secondaryLabel(QString::fromStdString(state.detail), rowWidget));
    if (state.progress) {
        auto* bar = new QProgressBar(rowWidget);
        bar->setTextVisible(false);
        bar->setFixedHeight(6);
        // The bar counts in thousandths, so large byte counts still fit an int: 250 MB of 1 GB
        // sets 250. An unknown total leaves the bar empty.
        bar->setRange(0, 1000);
        const auto total = state.progress->totalBytes;
        bar->setValue(total > 0 ? static_cast<int>(1000.0 * static_cast<double>(state.progress->bytesCompleted) / total) : 0);
        column->addWidget(bar);
        auto* text = secondaryLabel(formatProgress(*state.progress), rowWidget);
        text->setObjectName("setupProgress");
        column->addWidget(text);
    }
    return rowWidget;
}

// Adds the speech model chooser under the speech model row. While downloading it shows only a
// note. Otherwise it shows an optional red error, the combo box with its costs and warnings, the
// estimate basis, and a download or retry button.
void DiagnosticsView::addSpeechModelOffer(QWidget* frame)
{
    auto* layout = static_cast<QVBoxLayout*>(frame->layout());
    const auto& offer = store_.speechModelOffer();
    using Phase = SpeechModelOffer::Phase;
    auto* box = new QWidget(frame);
    box->setObjectName("speechModelOffer");
    auto* column = new QVBoxLayout(box);
    constexpr int kIndent = 24;
    column->setContentsMargins(kIndent, 0, 0, 0);
    column->setSpacing(4);
    // The window's width is fixed, so the text column's is known: reserve the lines a text
    // wraps to (the box layout would squeeze it into fewer).
    const int textWidth = width() - 28 - 24 - kIndent;
    // The width subtracts the body's two 14 px margins, the card's two 12 px margins and this
    // box's indent: 380 - 28 - 24 - 24 = 304 px. add() pins each label to the height it wraps to
    // at that width.
    const auto add = [&](QLabel* text) {
        text->setMinimumHeight(std::max(0, text->heightForWidth(textWidth)));
        column->addWidget(text);
        return text;
    };
    if (offer.phase == Phase::downloading) {
        add(secondaryLabel("Quitting keeps what has arrived; the download continues at the next start.", box));
        layout->addWidget(box);
        return;
    }
    if (offer.phase == Phase::failed && !offer.error.empty()) {
        auto* error = label(QString::fromStdString(offer.error), box, -1);
        error->setObjectName("speechModelDownloadError");
        error->setTextInteractionFlags(Qt::TextSelectableByMouse);
        QPalette errorPalette = error->palette();
        errorPalette.setColor(QPalette::WindowText, red(palette()));
        error->setPalette(errorPalette);
        add(error);
    }
    add(label("Download a speech model. It runs on this computer only.", box, -1));
    // Choice order: the model picked in this view, then the offer's model, then its preselected
    // one, then the first choice. An empty name never matches, and with no choices at all only the
    // intro text is shown.
    const auto chosen = [&]() -> const SpeechModelChoice* {
        const std::string* const names[] = {&chosenSpeechModel_, &offer.model, &offer.preselected};
        for (const std::string* name : names) {
            for (const auto& choice : offer.choices) {
                if (!name->empty() && choice.name == *name) {
                    return &choice;
                }
            }
        }
        return offer.choices.empty() ? nullptr : &offer.choices.front();
    }();
    if (chosen == nullptr) {
        layout->addWidget(box);
        return;
    }
    // Remembered in the view so the pick survives the rebuilds that store changes cause.
    chosenSpeechModel_ = chosen->name;
    auto* models = new QComboBox(box);
    models->setObjectName("speechModelChoice");
    for (const auto& choice : offer.choices) {
        models->addItem(speechModelLabel(choice), QString::fromStdString(choice.name));
        models->setItemData(models->count() - 1, speechModelCosts(choice), Qt::ToolTipRole);
        // Compares addresses: chosen points into offer.choices, the same vector being iterated
        // here.
        if (&choice == chosen) {
            models->setCurrentIndex(models->count() - 1);
        }
    }
    column->addWidget(models);
    auto* costs = secondaryLabel(speechModelCosts(*chosen), box);
    costs->setObjectName("speechModelCosts");
    add(costs);
    auto* warning = label(speechModelWarning(*chosen), box, -1);
    warning->setObjectName("speechModelWarning");
    QPalette warningPalette = warning->palette();
    warningPalette.setColor(QPalette::WindowText, orange(palette()));
    warning->setPalette(warningPalette);
    add(warning);
    // Hidden when empty so no blank line is reserved for it.
    warning->setVisible(!warning->text().isEmpty());
    // The costs follow the selection without a rebuild (which would close the open list).
    connect(models, &QComboBox::currentIndexChanged, costs, [this, models, costs, warning, textWidth](int index) {
        // Looks the name up in the store's current choices, not the ones this box was built from.
        // The costs label is the connection's context, so the handler goes away with it.
        const auto name = models->itemData(index).toString().toStdString();
        for (const auto& choice : store_.speechModelOffer().choices) {
            if (choice.name == name) {
                chosenSpeechModel_ = name;
                costs->setText(speechModelCosts(choice));
                warning->setText(speechModelWarning(choice));
                warning->setMinimumHeight(std::max(0, warning->heightForWidth(textWidth)));
                warning->setVisible(!warning->text().isEmpty());
            }
        }
    });
    auto* basis = secondaryLabel(QString::fromStdString(offer.estimateBasis), box, -2);
    basis->setObjectName("speechModelEstimateBasis");
    add(basis);
    // The action is copied into the handler, and chosenSpeechModel_ is read only at click time, so
    // the download uses whatever the combo box shows then.
    const auto download = actions_.downloadSpeechModel;
    auto* start = button(offer.phase == Phase::failed ? "Retry download" : "Download speech model",
        [this, download] {
            if (download) {
                download(chosenSpeechModel_);
            }
        },
        "downloadSpeechModelButton", box);
    column->addWidget(start, 0, Qt::AlignLeft);
    layout->addWidget(box);
}

// One permission row. Done rows are green; the current row is tinted with the accent at 14%
// opacity and its title is bold; the others are dimmed. A row that is both done and current is
// green on the tint.
QWidget* DiagnosticsView::buildProgressRow(const QString& symbol, const QString& title, bool done, bool current)
{
    auto* rowWidget = new QWidget(this);
    auto* row = new QHBoxLayout(rowWidget);
    row->setContentsMargins(8, 5, 8, 5);
    const QColor accent = palette().color(QPalette::Highlight);
    if (current) {
        QColor highlight = accent;
        highlight.setAlphaF(0.14);
        rowWidget->setObjectName("currentStep");
        // Without this attribute a plain QWidget does not paint its style-sheet background.
        rowWidget->setAttribute(Qt::WA_StyledBackground);
        rowWidget->setStyleSheet(QString("QWidget#currentStep { background: %1; border-radius: 6px; }").arg(rgba(highlight)));
    }
    const QColor color = done ? green(palette()) : (current ? accent : secondaryColor(palette()));
    row->addWidget(symbolLabel(symbol, color, 16, rowWidget));
    row->addWidget(label(title, rowWidget, 0, current), 1);
    auto* state = label(done ? "Done" : "Waiting", rowWidget, -1);
    state->setWordWrap(false);
    QPalette statePalette = state->palette();
    statePalette.setColor(QPalette::WindowText, color);
    state->setPalette(statePalette);
    row->addWidget(state);
    return rowWidget;
}

// Card for any step other than ready. The local models step lists both setup rows, the offer, the
// Ollama link and the red hints. The two permission steps show one grant button and a two-row
// progress list.
QWidget* DiagnosticsView::buildOnboardingCard(OnboardingStep step)
{
    auto* frame = card();
    frame->setObjectName("card");
    // The step is kept as a property so the card can be told apart by step.
    frame->setProperty("step", static_cast<int>(step));
    auto* layout = static_cast<QVBoxLayout*>(frame->layout());
    const auto heading = [&](const QString& symbol, const QString& title, const QString& text) {
        auto* row = new QHBoxLayout;
        row->setSpacing(10);
        row->addWidget(symbolLabel(symbol, palette().color(QPalette::Highlight), 24, frame), 0, Qt::AlignTop);
        auto* texts = new QVBoxLayout;
        texts->setSpacing(2);
        texts->addWidget(label(title, frame, 1, true));
        texts->addWidget(secondaryLabel(text, frame));
        row->addLayout(texts, 1);
        layout->addLayout(row);
    };
    if (step == OnboardingStep::localModels) {
        heading("shippingbox.fill", "Setting up local models", "Hushnote is preparing the speech model and language model.");
        layout->addWidget(buildSetupRow("waveform", "Speech model", store_.whisperSetup()));
        const bool offered = store_.speechModelOffer().phase != SpeechModelOffer::Phase::hidden;
        if (offered) {
            addSpeechModelOffer(frame);
        }
        layout->addWidget(buildSetupRow("sparkles", "Language model", store_.gemmaSetup()));
        if (cleanupOffForWantOfOllama(store_)) {
            layout->addWidget(cleanupHelpLink(frame));
        }
        // What the user can do about each failed model; a rebuild would bring neither.
        const auto addHint = [&](const QString& text) {
            auto* hint = label(text, frame, -1);
            hint->setObjectName("setupHint");
            hint->setTextInteractionFlags(Qt::TextSelectableByMouse);
            QPalette hintPalette = hint->palette();
            hintPalette.setColor(QPalette::WindowText, red(palette()));
            hint->setPalette(hintPalette);
            layout->addWidget(hint);
        };
        // The offer above says what to do about a missing speech model.
        if (store_.whisperSetup().status == SetupItemStatus::failed && !offered) {
            addHint(kSpeechModelHint);
        }
        // Without Ollama the link above says what to do, and dictation works meanwhile.
        if (store_.gemmaSetup().status == SetupItemStatus::failed && !cleanupOffForWantOfOllama(store_)) {
            addHint(kLanguageModelHint);
        }
        return frame;
    }
    // rebuild calls this only for steps other than ready, so past localModels the step is either
    // microphone or accessibility.
    const bool microphoneStep = step == OnboardingStep::microphone;
    if (microphoneStep) {
        // An empty held key falls back to wording about the start and stop of a dictation.
        const auto held = QString::fromStdString(store_.inputPaths().heldKey(keyName_.toStdString()));
        heading("mic.badge.plus", "Allow Microphone access",
            held.isEmpty() ? "The app only records between the start and the stop of a dictation."
                           : "The app only records while you hold " + held + ".");
        layout->addWidget(button("Grant microphone access", actions_.requestMicrophone, "grantMicrophoneButton", frame),
            0, Qt::AlignLeft);
    } else {
        heading("cursorarrow.click.badge.clock", "Allow Accessibility next",
            "This lets Hushnote paste cleaned text into the app you are using.");
        layout->addWidget(
            button("Grant accessibility access", actions_.requestAccessibility, "grantAccessibilityButton", frame), 0,
            Qt::AlignLeft);
    }
    // The current marker goes to exactly one row: the microphone row on its own step, the
    // accessibility row otherwise.
    layout->addWidget(buildProgressRow(
        "mic.fill", "Microphone", store_.microphone() == PermissionState::authorized, microphoneStep));
    layout->addWidget(buildProgressRow("cursorarrow.click", "Accessibility",
        store_.accessibility() == PermissionState::authorized, !microphoneStep));
    return frame;
}

// Ready card: a heading and detail for dictating, a keyboard picture when a key is held, the
// Ollama link when clean-up is off, and the scratchpad, which is moved into this card.
QWidget* DiagnosticsView::buildReadyCard()
{
    auto* frame = card();
    frame->setProperty("step", static_cast<int>(OnboardingStep::ready));
    auto* layout = static_cast<QVBoxLayout*>(frame->layout());
    auto* row = new QHBoxLayout;
    row->setSpacing(10);
    row->addWidget(symbolLabel("keyboard", palette().color(QPalette::Highlight), 28, frame), 0, Qt::AlignTop);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    // Where the desktop gives Hushnote no key to hold (a portal shortcut, the toggle command),
    // the card says what the user does instead of naming a key that does nothing.
    const auto& paths = store_.inputPaths();
    const bool toggle = paths.keySource == InputPaths::kToggleCommand;
    // A key is held unless the source is the toggle command, or the shortcuts portal with a
    // non-empty description. The portal with an empty description still counts as a held key.
    const bool holdsKey
        = !toggle && !(paths.keySource == InputPaths::kGlobalShortcutsPortal && !paths.keySourceDetail.empty());
    QString heading = "Hold " + keyName_ + " to dictate";
    // Without clean-up the paste is the transcript as heard, not polished text.
    QString detail = cleanupOffForWantOfOllama(store_) ? "Speak naturally, release, and Hushnote pastes what you said."
                                                       : "Speak naturally, release, and Hushnote pastes polished text.";
    if (!holdsKey) {
        const auto usage = QString::fromStdString(paths.keySourceDetail);
        // A description starting with "Hold " names what to hold and becomes the heading. Any
        // other description replaces the detail line under a generic heading.
        if (usage.startsWith("Hold ")) {
            heading = usage + " to dictate";
        } else {
            heading = toggle ? "Press your dictation shortcut to start and stop" : "Assign a dictation shortcut";
            detail = usage;
        }
    }
    texts->addWidget(label(heading, frame, 1, true));
    texts->addWidget(secondaryLabel(detail, frame));
    row->addLayout(texts, 1);
    layout->addLayout(row);
    if (holdsKey) {
        layout->addWidget(secondaryLabel(keyName_ + " on your keyboard", frame));
        layout->addWidget(new KeyboardHint(keyName_, frame));
        // The placeholder is set on every rebuild so it names the held key when there is one and
        // leaves it out otherwise.
        scratchpad_->setPlaceholderText("Click here, hold " + keyName_ + ", and try dictating.");
    } else {
        scratchpad_->setPlaceholderText("Click here, then dictate to try it.");
    }
    if (cleanupOffForWantOfOllama(store_)) {
        layout->addWidget(cleanupHelpLink(frame));
    }
    // The card becomes the scratchpad's parent; rebuild takes it back before this card is deleted.
    scratchpad_->setParent(frame);
    layout->addWidget(scratchpad_);
    scratchpad_->show();
    return frame;
}

// Runtime facts as name and value rows, some with a control at the right, followed by two rows of
// tool buttons.
QWidget* DiagnosticsView::buildRuntimeCard()
{
    auto* frame = card();
    frame->setObjectName("card");
    frame->setProperty("section", "runtime");
    auto* layout = static_cast<QVBoxLayout*>(frame->layout());
    layout->addWidget(label("Runtime", frame, 0, true));
    // Each row has a fixed 104 px name column and a selectable, right-aligned value. color, when
    // given, tints the value, and trailing adds a control after it; the reserved value width is
    // 110 px with a control and 210 px without.
    const auto addRow = [&](const QString& name, const QString& value, QWidget* trailing, const QColor* color) {
        auto* row = new QHBoxLayout;
        auto* nameLabel = secondaryLabel(name, frame, 0);
        nameLabel->setWordWrap(false);
        // A fixed name column lets long values wrap at a known width.
        nameLabel->setFixedWidth(104);
        row->addWidget(nameLabel, 0, Qt::AlignTop);
        auto* valueLabel = label(value, frame);
        // Top-aligned like the name: the value's box is as tall as its wrapped lines may be.
        valueLabel->setAlignment(Qt::AlignRight | Qt::AlignTop);
        valueLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
        if (color) {
            QPalette valuePalette = valueLabel->palette();
            valuePalette.setColor(QPalette::WindowText, *color);
            valueLabel->setPalette(valuePalette);
        }
        row->addWidget(valueLabel, 1);
        // The window has a fixed width, so the value column's width is known: reserve the
        // lines a long value wraps to (the box layout would keep it to one line).
        valueLabel->setMinimumHeight(valueLabel->heightForWidth(trailing ? 110 : 210));
        if (trailing) {
            row->addWidget(trailing);
        }
        layout->addLayout(row);
    };
    addRow("Speech model", QString::fromStdString(store_.whisperModel()), nullptr, nullptr);
    // Text and colour come from languageModelStatus, so this row follows the same order of checks
    // as the other language model messages.
    const auto [statusText, statusColor] = languageModelStatus(store_, palette());
    addRow("Language model", statusText, nullptr, &statusColor);
    // The window's "macOS" row names the Linux distribution and kernel.
    addRow("System", QString::fromStdString(store_.macOSVersion()), nullptr, nullptr);
    addRow("Memory", formatBytes(static_cast<std::int64_t>(store_.memory())), nullptr, nullptr);
    // On a click the checkbox is put back to the store's value. The visible state changes only
    // after the action updates the store and the rebuild that follows.
    auto* toggle = new QCheckBox(frame);
    toggle->setObjectName("launchAtLoginToggle");
    toggle->setChecked(store_.launchAtLogin());
    connect(toggle, &QCheckBox::clicked, this, [this, toggle] {
        // The store holds the truth; the action changes it and the store redraws the switch.
        const QSignalBlocker blocker(toggle);
        toggle->setChecked(store_.launchAtLogin());
        if (actions_.toggleLaunchAtLogin) {
            actions_.toggleLaunchAtLogin();
        }
    });
    addRow("Launch at login", store_.launchAtLogin() ? "Enabled" : "Disabled", toggle, nullptr);
    auto* preview = new QCheckBox(frame);
    preview->setObjectName("livePreviewToggle");
    preview->setChecked(store_.livePreview());
    // Unlike launch at login, the clicked state is passed to the action as the requested value,
    // while the box shows the store's value until the store changes.
    connect(preview, &QCheckBox::clicked, this, [this, preview](bool checked) {
        const QSignalBlocker blocker(preview);
        preview->setChecked(store_.livePreview());
        if (actions_.setLivePreview) {
            actions_.setLivePreview(checked);
        }
    });
    addRow("Live preview", store_.livePreview() ? "Words shown while recording" : "Off", preview, nullptr);
    addRow("App version", QString::fromStdString(store_.appVersion()),
        button("Check for updates", actions_.checkForUpdates, "checkForUpdatesButton", frame), nullptr);
    auto* tools = new QHBoxLayout;
    tools->addWidget(button("Copy last transcript", actions_.copyLastTranscript, "copyLastTranscriptButton", frame));
    tools->addWidget(button("Refresh", actions_.refresh, "refreshButton", frame));
    tools->addStretch(1);
    layout->addLayout(tools);
    auto* personal = new QHBoxLayout;
    personal->addWidget(button("Your words and history", actions_.openWordsAndHistory, "wordsAndHistoryButton", frame));
    personal->addStretch(1);
    layout->addLayout(personal);
    return frame;
}

// Shows the last dictation's total, a stacked bar and a legend, then the p50/p95 figures. With no
// measured stage, only a placeholder row is shown.
QWidget* DiagnosticsView::buildLatencyCard()
{
    auto* frame = card();
    frame->setProperty("section", "latency");
    auto* layout = static_cast<QVBoxLayout*>(frame->layout());
    layout->addWidget(label("Recent latency", frame, 0, true));
    const auto segments = latencySegments(store_.metrics(), palette().color(QPalette::Highlight));
    if (segments.empty()) {
        auto* row = new QHBoxLayout;
        row->addWidget(symbolLabel("chart.bar", secondaryColor(palette()), 16, frame));
        row->addWidget(secondaryLabel("Complete a dictation to see local timing data", frame), 1);
        layout->addLayout(row);
        return frame;
    }
    auto* totals = new QHBoxLayout;
    totals->addWidget(secondaryLabel("Last dictation", frame, 0));
    auto* total = label(formatMilliseconds(latencyTotal(store_.metrics(), segments)), frame, 0, true);
    total->setObjectName("latencyTotal");
    total->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    totals->addWidget(total, 1);
    layout->addLayout(totals);
    // The bar gets its own copy of the segments.
    layout->addWidget(new LatencyBar(segments, frame));
    auto* legend = new QGridLayout;
    legend->setHorizontalSpacing(12);
    legend->setVerticalSpacing(2);
    // Legend entries fill two columns row by row: entry i goes to row i / 2, column i % 2, so
    // three segments take (0,0), (0,1) and (1,0).
    for (std::size_t i = 0; i < segments.size(); ++i) {
        auto* entry = new QHBoxLayout;
        entry->setSpacing(5);
        auto* dot = new QLabel(frame);
        // Each dot is drawn at the device pixel ratio in its segment's translucent colour, so it
        // matches the bar.
        QPixmap pixmap(QSize(8, 8) * devicePixelRatioF());
        pixmap.setDevicePixelRatio(devicePixelRatioF());
        pixmap.fill(Qt::transparent);
        {
            QPainter p(&pixmap);
            p.setRenderHint(QPainter::Antialiasing);
            p.setPen(Qt::NoPen);
            p.setBrush(segments[i].color);
            p.drawEllipse(QRectF(0, 0, 8, 8));
        }
        dot->setPixmap(pixmap);
        dot->setFixedSize(8, 8);
        entry->addWidget(dot);
        auto* text = secondaryLabel(segments[i].label + " " + formatMilliseconds(segments[i].milliseconds), frame);
        text->setObjectName("latencyLegend");
        text->setWordWrap(false);
        entry->addWidget(text, 1);
        legend->addLayout(entry, static_cast<int>(i / 2), static_cast<int>(i % 2));
    }
    layout->addLayout(legend);

    // What users judge speed by: the typical and the slow dictation over the stored samples.
    const auto figures = latencyFigures(store_.metrics());
    if (!figures.empty()) {
        // The caption uses the largest sample count among the stages: counts 12, 12 and 9 give
        // "Last 12 dictations".
        int samples = 0;
        for (const auto& figure : figures) {
            samples = std::max(samples, figure.count);
        }
        auto* caption = secondaryLabel(QString("Last %1 %2").arg(samples).arg(samples == 1 ? "dictation" : "dictations"), frame);
        caption->setObjectName("latencySampleCount");
        layout->addWidget(caption);
        auto* table = new QGridLayout;
        table->setHorizontalSpacing(12);
        table->setVerticalSpacing(1);
        // Headings are dimmed and figures one point smaller. The stage column is left-aligned and
        // takes the spare width; the numbers are right-aligned.
        const auto cell = [&](const QString& text, int r, int c, bool heading) {
            auto* l = heading ? secondaryLabel(text, frame) : label(text, frame, -1);
            l->setWordWrap(false);
            l->setObjectName(heading ? "latencyFigureHeading" : "latencyFigure");
            l->setAlignment((c == 0 ? Qt::AlignLeft : Qt::AlignRight) | Qt::AlignVCenter);
            table->addWidget(l, r, c);
        };
        cell("Stage", 0, 0, true);
        cell("p50", 0, 1, true);
        cell("p95", 0, 2, true);
        for (std::size_t i = 0; i < figures.size(); ++i) {
            const int r = static_cast<int>(i) + 1;
            cell(figures[i].label, r, 0, false);
            cell(formatMilliseconds(figures[i].p50), r, 1, false);
            cell(formatMilliseconds(figures[i].p95), r, 2, false);
        }
        table->setColumnStretch(0, 1);
        layout->addLayout(table);
    }
    return frame;
}

// One row with a note and a button that opens the diagnostics folder through the action. The
// button's icon uses the button text colour.
QWidget* DiagnosticsView::buildDiagnosticsCard()
{
    auto* frame = card();
    frame->setProperty("section", "diagnostics");
    auto* layout = static_cast<QVBoxLayout*>(frame->layout());
    layout->addWidget(label("Diagnostics", frame, 0, true));
    auto* row = new QHBoxLayout;
    row->addWidget(secondaryLabel("Privacy-safe local event log", frame, 0), 1);
    auto* open = button("Open logs", actions_.openDiagnosticsFolder, "openLogsButton", frame);
    open->setIcon(QIcon(symbolPixmap("doc.text", palette().color(QPalette::ButtonText), 14, devicePixelRatioF())));
    open->setToolTip("Open Hushnote's plain-text diagnostic log");
    row->addWidget(open);
    layout->addLayout(row);
    return frame;
}

// Footer outside the scroll area: the status detail on its own line above a row with the help
// button on the left and force quit on the right. The status turns red when the store reports an
// error.
QWidget* DiagnosticsView::buildFooter()
{
    auto* footer = new QWidget(this);
    footer->setObjectName("footer");
    auto* column = new QVBoxLayout(footer);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(4);
    auto* row = new QHBoxLayout;
    row->setContentsMargins(0, 0, 0, 0);
    auto* help = button("Need help?", actions_.contactSupport, "needHelpButton", footer);
    help->setFlat(true);
    // The tooltip follows setSupportAddressConfigured, while the click goes to contactSupport
    // either way.
    help->setToolTip(supportAddressConfigured_
            ? "Open an email to support with privacy-safe diagnostics attached"
            : "Save privacy-safe diagnostics and show them in the file manager");
    row->addWidget(help);
    auto* status = secondaryLabel(QString::fromStdString(store_.detail()), footer);
    status->setObjectName("statusDetail");
    status->setAlignment(Qt::AlignCenter);
    if (store_.hasError()) {
        QPalette statusPalette = status->palette();
        statusPalette.setColor(QPalette::WindowText, red(palette()));
        status->setPalette(statusPalette);
    }
    // Its own full-width row: a long status wraps there instead of squeezing the buttons or
    // the cards.
    column->addWidget(status);
    row->addStretch(1);
    auto* quit = button("Force quit", actions_.quit, "forceQuitButton", footer);
    quit->setFlat(true);
    row->addWidget(quit);
    column->addLayout(row);
    return footer;
}

} // namespace hushnote::ui
