#pragma once

#include "HushnoteApp/Platform/PlatformServices.h"
#include "HushnoteCore/DictationState.h"

#include <QWidget>

#include <array>
#include <functional>
#include <memory>
#include <string>

class QPropertyAnimation;
class QTimer;

namespace hushnote::ui {

// What the overlay shows.
struct RecordingToastMode {
    enum class Kind { waveform, sparkle, hidden };

    Kind kind = Kind::hidden;
    // Empty for hidden.
    std::string label;

    bool operator==(const RecordingToastMode&) const = default;

    static RecordingToastMode waveform(std::string label) { return {Kind::waveform, std::move(label)}; }
    static RecordingToastMode sparkle(std::string label) { return {Kind::sparkle, std::move(label)}; }
    static RecordingToastMode hidden() { return {}; }

    // `pick(n)` chooses one of n sparkle labels (uniformly at random in the application).
    static RecordingToastMode forState(DictationState state, const std::function<int(int)>& pick);
};

inline constexpr std::array<const char*, 10> kSparkleLabels{"Cleaning", "Polishing", "Refining", "Shaping", "Tuning",
    "Smoothing", "Phrasing", "Trimming", "Fixing", "Finishing"};

// Draws the pill: background, then bars or sparkles and the label, animated at 24 Hz while a
// visible mode is shown. GUI thread only.
class RecordingToastView final : public QWidget {
public:
    explicit RecordingToastView(QWidget* parent = nullptr);
    ~RecordingToastView() override;

    const RecordingToastMode& mode() const { return mode_; }
    void setMode(RecordingToastMode mode);

    double phase() const { return phase_; }
    void setPhase(double phase);

    // The live preview's words, shown in place of the waveform's label on one line of a wider
    // pill: the newest words, the start elided, the tentative ones dimmer. Both empty: the
    // plain pill again. Resizes the view.
    void setPreview(const QString& settled, const QString& tentative);
    bool hasPreview() const { return !previewSettled_.isEmpty() || !previewTentative_.isEmpty(); }
    // The line as drawn ("…" first when the start did not fit), and how many of its
    // characters are drawn as settled.
    QString previewLine() const;
    int previewSettledLength() const;
    // Where the line is drawn.
    QRectF previewRect() const;
    // The animation clock, while one runs.
    const QTimer* timer() const { return timer_; }

    static constexpr int kWidth = 148;
    static constexpr int kHeight = 40;
    static constexpr double kPhaseStep = 0.28;
    // The pill's width while it shows the preview line.
    static constexpr int kPreviewWidth = 460;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void startAnimating();
    void stopAnimating();

    QFont labelFont() const;

    RecordingToastMode mode_;
    QTimer* timer_ = nullptr;
    double phase_ = 0;
    QString previewSettled_;
    QString previewTentative_;
};

// The floating pill above the bottom of the primary screen that follows the dictation. It
// never takes the focus and lets every click through, so the application being dictated
// into stays focused. GUI thread only.
class RecordingToastController final : public RecordingOverlay {
public:
    // `pick` as for RecordingToastMode::forState; random when not given.
    explicit RecordingToastController(std::function<int(int)> pick = {});
    ~RecordingToastController() override;

    void update(DictationState state) override;
    // Shown while recording; the next update() to another state takes the line away.
    void showPreview(const std::string& settled, const std::string& tentative) override;

    bool isVisible() const { return isVisible_; }
    QWidget& panel() { return *panel_; }
    // Whether the desktop blends translucent windows (desktopComposites() unless replaced):
    // asked each time the pill appears, as a compositor may start or stop meanwhile. Without
    // one the pill is cut to its shape by a mask, since its clear corners would show black.
    void setCompositingCheck(std::function<bool()> check) { composites_ = std::move(check); }
    RecordingToastView& contentView() { return *contentView_; }

    static constexpr int kBottomMargin = 42;
    static constexpr int kFadeMilliseconds = 180;

private:
    // Fits the panel to the view, centred again, with its shape.
    void resizeToView();
    void position();
    void fade(bool in);

    void shape();

    std::function<int(int)> pick_;
    std::function<bool()> composites_;
    std::unique_ptr<QWidget> panel_;
    RecordingToastView* contentView_ = nullptr;
    QPropertyAnimation* animation_ = nullptr;
    bool isVisible_ = false;
};

} // namespace hushnote::ui
