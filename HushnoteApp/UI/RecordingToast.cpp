/*
 * Implements the dictation overlay. forState maps each DictationState to a mode, the view paints
 * that mode inside a pill and advances a phase clock while the mode is visible, and the controller
 * owns the frameless top-level panel that lets input through, which it places, masks and fades.
 * Controller::update is the main entry point: it hands the new mode to the view, drops any preview
 * outside recording, and fades the panel in or out only when its visibility changes. showPreview
 * widens the view during waveform mode, and resizeToView then re-centres and re-masks the panel to
 * the new size.
 */
#include "HushnoteApp/UI/RecordingToast.h"

#include "HushnoteApp/UI/X11Compositing.h"

#include <QFont>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QPainter>
#include <QPainterPath>
#include <QPolygon>
#include <QRegion>
#include <QPropertyAnimation>
#include <QRandomGenerator>
#include <QScreen>
#include <QTimer>

#include <algorithm>
#include <cmath>

namespace hushnote::ui {

namespace {

// bounded(count) returns a value from 0 to count - 1, so count must be positive; kSparkleLabels
// supplies 10.
int randomPick(int count)
{
    return static_cast<int>(QRandomGenerator::global()->bounded(count));
}

// The drawing is laid out with the origin at the bottom-left corner, y growing upwards;
// Qt's origin is the top-left corner.
QPointF up(double x, double y, double height)
{
    return {x, height - y};
}

} // namespace

RecordingToastMode RecordingToastMode::forState(DictationState state, const std::function<int(int)>& pick)
{
    switch (state) {
    case DictationState::recording: return waveform("Listening");
    case DictationState::finalizingAudio:
    case DictationState::transcribing: return waveform("Working");
    case DictationState::cleaning:
    case DictationState::inserting: {
        const int count = static_cast<int>(kSparkleLabels.size());
        // An injected pick replaces the random choice, and its result is clamped, so with 10
        // labels a pick that returns 12 selects index 9 and one that returns -1 selects index 0.
        const int index = pick ? pick(count) : randomPick(count);
        return sparkle(kSparkleLabels[static_cast<std::size_t>(std::clamp(index, 0, count - 1))]);
    }
    case DictationState::idle:
    case DictationState::failed: return hidden();
    }
    // Reached only for a value outside the enumerators listed above.
    return hidden();
}

RecordingToastView::RecordingToastView(QWidget* parent) : QWidget(parent)
{
    setFixedSize(kWidth, kHeight);
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFocusPolicy(Qt::NoFocus);
}

RecordingToastView::~RecordingToastView() = default;

void RecordingToastView::setMode(RecordingToastMode mode)
{
    // Hidden is applied only when it changes the mode, and it stops the clock. A visible mode
    // equal to the current one returns early with no repaint, while a change between visible modes
    // keeps the existing timer and so keeps the phase running on.
    if (mode.kind == RecordingToastMode::Kind::hidden) {
        if (mode_.kind == RecordingToastMode::Kind::hidden) {
            return;
        }
        mode_ = std::move(mode);
        stopAnimating();
        QWidget::update();
        return;
    }
    if (mode == mode_) {
        return;
    }
    mode_ = std::move(mode);
    startAnimating();
    QWidget::update();
}

void RecordingToastView::setPhase(double phase)
{
    phase_ = phase;
    QWidget::update();
}

void RecordingToastView::startAnimating()
{
    if (timer_ != nullptr) {
        return;
    }
    // Parented to this view: a tick can never outlive it.
    timer_ = new QTimer(this);
    timer_->setTimerType(Qt::PreciseTimer);
    // Integer division gives 41 ms, slightly faster than 24 ticks a second.
    timer_->setInterval(1000 / 24);
    // The phase rises by kPhaseStep on every tick and is never wrapped; only sin and cos read it.
    QObject::connect(timer_, &QTimer::timeout, this, [this] { setPhase(phase_ + kPhaseStep); });
    timer_->start();
}

void RecordingToastView::stopAnimating()
{
    if (timer_ != nullptr) {
        timer_->stop();
        delete timer_;
        timer_ = nullptr;
    }
}

QFont RecordingToastView::labelFont() const
{
    QFont font = QGuiApplication::font();
    font.setPixelSize(11);
    font.setWeight(QFont::Medium);
    return font;
}

void RecordingToastView::setPreview(const QString& settled, const QString& tentative)
{
    if (settled == previewSettled_ && tentative == previewTentative_) {
        return;
    }
    previewSettled_ = settled;
    previewTentative_ = tentative;
    // The width switches between kWidth (148) and kPreviewWidth (460); the height stays at 40.
    setFixedSize(hasPreview() ? kPreviewWidth : kWidth, kHeight);
    QWidget::update();
}

QRectF RecordingToastView::previewRect() const
{
    // Right of the bars, as the label, with the round end's margin on the right.
    return QRectF(72, 0, width() - 72 - height() / 2.0, height());
}

QString RecordingToastView::previewLine() const
{
    // The two parts are joined with a space only when both are non-empty.
    const QString full = previewSettled_.isEmpty() || previewTentative_.isEmpty()
        ? previewSettled_ + previewTentative_
        : previewSettled_ + QLatin1Char(' ') + previewTentative_;
    // Left elision keeps the newest words at the end and puts the ellipsis first.
    return QFontMetricsF(labelFont()).elidedText(full, Qt::ElideLeft, previewRect().width());
}

// Worked example: settled "hello world" (11) and tentative "again" (5) give full = 17. If the line
// is "…ld again" (9 characters), dropped = 17 - 8 = 9, settledShown = 2, and the result is 3, so
// "…ld" is drawn as settled. When nothing is elided the result is simply 11, and the joining space
// is drawn as tentative.
int RecordingToastView::previewSettledLength() const
{
    const QString line = previewLine();
    const int full = static_cast<int>(previewSettled_.size() + previewTentative_.size())
        + (previewSettled_.isEmpty() || previewTentative_.isEmpty() ? 0 : 1);
    // An elided line is the ellipsis and the full text's last characters.
    const bool elided = line.size() < full;
    const int dropped = elided ? full - static_cast<int>(line.size() - 1) : 0;
    const int settledShown = std::max(0, static_cast<int>(previewSettled_.size()) - dropped);
    return settledShown + (elided ? 1 : 0);
}

void RecordingToastView::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const double height = this->height();

    // The stroke sits inside the bounds, half a point in from each edge.
    const QRectF pill(0.5, 0.5, width() - 1.0, height - 1.0);
    painter.setPen(QPen(QColor::fromRgbF(1, 1, 1, 0.16), 1));
    painter.setBrush(QColor::fromRgbF(0, 0, 0, 0.86));
    painter.drawRoundedRect(pill, height / 2, height / 2);

    // The background is painted even when hidden, so a fade-out still shows an empty pill rather
    // than nothing.
    if (mode_.kind == RecordingToastMode::Kind::hidden) {
        return;
    }
    if (mode_.kind == RecordingToastMode::Kind::waveform) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(Qt::white);
        for (int i = 0; i < 7; ++i) {
            // Bar heights run from 4 to 16 points, each bar 0.8 rad further along the wave; the
            // bars sit at x = 20, 26, …, 56, vertically centred.
            const double barHeight = std::abs(std::sin(phase_ + 0.8 * i)) * 12 + 4;
            painter.drawRoundedRect(QRectF(20 + 6 * i, (height - barHeight) / 2, 2, barHeight), 1, 1);
        }
    } else {
        const auto sparkle = [&](double cx, double cy, double r, double alpha) {
            QPen pen(QColor::fromRgbF(1, 1, 1, alpha), 1.5);
            pen.setCapStyle(Qt::RoundCap);
            painter.setPen(pen);
            // up() flips y, so with a height of 40 a centre at (39, 20) lands at Qt y = 20, and
            // (56, 27) lands at y = 13.
            painter.drawLine(up(cx, cy + r, height), up(cx, cy - r, height));
            painter.drawLine(up(cx - r, cy, height), up(cx + r, cy, height));
        };
        // The arm lengths oscillate between 6 and 10, 2 and 4, and 1.5 and 3.5 points.
        sparkle(39, 20, 2 * std::sin(phase_) + 8, 1.0);
        sparkle(56, 27, std::cos(1.3 * phase_) + 3, 0.7);
        sparkle(57, 13, std::sin(1.5 * phase_) + 2.5, 0.7);
    }

    painter.setFont(labelFont());
    painter.setPen(Qt::white);
    // The preview replaces the label only in waveform mode; a sparkle mode always shows its label.
    if (mode_.kind == RecordingToastMode::Kind::waveform && hasPreview()) {
        const QString line = previewLine();
        const int settled = previewSettledLength();
        const QRectF box = previewRect();
        const QString settledText = line.left(settled);
        painter.drawText(box, Qt::AlignLeft | Qt::AlignVCenter, settledText);
        // The dimmer tentative text starts exactly where the settled text ends.
        const double offset = QFontMetricsF(labelFont()).horizontalAdvance(settledText);
        painter.setPen(QColor::fromRgbF(1, 1, 1, 0.6));
        painter.drawText(box.adjusted(offset, 0, 0, 0), Qt::AlignLeft | Qt::AlignVCenter, line.mid(settled));
        return;
    }
    // The label's box starts 13 points above the bottom edge.
    painter.drawText(QRectF(72, 0, width() - 72, height - 13), Qt::AlignLeft | Qt::AlignBottom,
        QString::fromStdString(mode_.label));
}

RecordingToastController::RecordingToastController(std::function<int(int)> pick)
    : pick_(std::move(pick))
    , composites_(desktopComposites)
    , panel_(std::make_unique<QWidget>(nullptr,
          Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus
              | Qt::WindowTransparentForInput))
{
    panel_->setObjectName("HushnoteRecordingToast");
    panel_->setWindowTitle("Hushnote");
    panel_->setFixedSize(RecordingToastView::kWidth, RecordingToastView::kHeight);
    panel_->setAttribute(Qt::WA_ShowWithoutActivating);
    panel_->setAttribute(Qt::WA_TranslucentBackground);
    panel_->setAttribute(Qt::WA_TransparentForMouseEvents);
    panel_->setFocusPolicy(Qt::NoFocus);
    // Owned by the panel as a Qt child, so it is destroyed with panel_.
    contentView_ = new RecordingToastView(panel_.get());
    contentView_->move(0, 0);

    // Animates the panel's windowOpacity; it is parented to the panel and is deleted with it.
    animation_ = new QPropertyAnimation(panel_.get(), "windowOpacity", panel_.get());
    animation_->setDuration(kFadeMilliseconds);
    QObject::connect(animation_, &QPropertyAnimation::finished, panel_.get(), [this] {
        // A fade-in that started meanwhile leaves the opacity above zero: stay on screen.
        if (animation_->endValue().toDouble() == 0.0 && panel_->windowOpacity() == 0.0) {
            panel_->hide();
        }
    });
}

RecordingToastController::~RecordingToastController() = default;

void RecordingToastController::update(DictationState state)
{
    auto mode = RecordingToastMode::forState(state, pick_);
    const bool hide = mode.kind == RecordingToastMode::Kind::hidden;
    contentView_->setMode(std::move(mode));
    // Leaving recording shrinks the pill back to 148 wide before any fade.
    if (state != DictationState::recording && contentView_->hasPreview()) {
        // The words were the recording's; what follows shows its own label.
        contentView_->setPreview({}, {});
        resizeToView();
    }
    if (hide) {
        if (!isVisible_) {
            return;
        }
        isVisible_ = false;
        fade(false);
        return;
    }
    if (isVisible_) {
        return;
    }
    isVisible_ = true;
    // Position and mask are recomputed on every appearance, so a change of screen or compositor
    // since the last showing is picked up.
    position();
    shape();
    // Starts fully transparent so the fade-in begins from zero.
    panel_->setWindowOpacity(0);
    panel_->show();
    panel_->raise();
    fade(true);
}

void RecordingToastController::showPreview(const std::string& settled, const std::string& tentative)
{
    if (!isVisible_ || contentView_->mode().kind != RecordingToastMode::Kind::waveform) {
        return;
    }
    const auto size = contentView_->size();
    contentView_->setPreview(QString::fromStdString(settled), QString::fromStdString(tentative));
    // The panel is resized only when the preview switches on or off, because only then does the
    // view's width change.
    if (contentView_->size() != size) {
        resizeToView();
    }
}

void RecordingToastController::resizeToView()
{
    panel_->setFixedSize(contentView_->size());
    position();
    shape();
}

void RecordingToastController::position()
{
    QScreen* screen = QGuiApplication::primaryScreen();
    // Falls back to the first screen when there is no primary screen; with no screens at all the
    // panel is left where it is.
    if (screen == nullptr && !QGuiApplication::screens().isEmpty()) {
        screen = QGuiApplication::screens().first();
    }
    if (screen == nullptr) {
        return;
    }
    const QRect available = screen->availableGeometry();
    // Example: an available area 1920 wide starting at x = 0 with a 148-wide panel gives x = 960 -
    // 74 = 886; y puts the panel's bottom 42 points above the available area's bottom edge.
    const int x = available.x() + available.width() / 2 - panel_->width() / 2;
    const int y = available.y() + available.height() - kBottomMargin - panel_->height();
    panel_->move(x, y);
}

void RecordingToastController::shape()
{
    if (composites_ && composites_()) {
        panel_->clearMask();
        return;
    }
    // The pill's outline, as the view draws its background.
    QPainterPath pill;
    const QRectF bounds(0, 0, panel_->width(), panel_->height());
    pill.addRoundedRect(bounds, bounds.height() / 2, bounds.height() / 2);
    // The mask follows the same rounded outline as the painted background.
    panel_->setMask(QRegion(pill.toFillPolygon().toPolygon()));
}

void RecordingToastController::fade(bool in)
{
    animation_->stop();
    // Starting from the current opacity lets a fade reversed halfway continue smoothly instead of
    // jumping.
    animation_->setStartValue(panel_->windowOpacity());
    animation_->setEndValue(in ? 1.0 : 0.0);
    animation_->start();
}

} // namespace hushnote::ui
