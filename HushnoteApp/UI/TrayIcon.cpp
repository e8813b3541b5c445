/*
 * Builds the tray icon's picture and tooltip from the store's state and the badge, and places the
 * window near the icon. TrayIcon subscribes to the store when constructed and redraws both on each
 * store change and each setBadge. It unsubscribes in its destructor. Activating the icon toggles
 * the window. Without a tray, the window is shown at once at the top centre of the primary screen,
 * without taking focus.
 */
#include "HushnoteApp/UI/TrayIcon.h"

#include "HushnoteApp/UI/DiagnosticsView.h"
#include "HushnoteApp/UI/Symbols.h"
#include "HushnoteApp/UI/WindowPlacement.h"

#include <QApplication>
#include <QCursor>
#include <QGuiApplication>
#include <QPainter>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QWidget>

namespace hushnote::ui {

// Works on a 22-unit grid. At the default size of 44 a unit is 2: the waveform is 32 px at (4, 6).
// The orange dot has a diameter of 14 at x=44−14−1=29, y=1. The badge disc is 20 px at the bottom
// left (y=24), with a 15 px bold label.
QImage trayIconImage(bool setupComplete, const QString& badge, const QColor& foreground, int size)
{
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    // The waveform fills most of the icon; the dot sits at its top right, 4/22 of the edge
    // right of and above the centre of that corner, as a 7/22-edge disc.
    const qreal unit = size / 22.0;
    // Uses ratio 1 and an edge truncated to int, so the waveform's pixels map one to one onto the
    // image.
    p.drawPixmap(QPointF(unit * 2, unit * 3), symbolPixmap("waveform", foreground, static_cast<int>(unit * 16)));
    if (!setupComplete) {
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(0xFF, 0x95, 0x00));
        p.drawEllipse(QRectF(size - unit * 7 - unit * 0.5, unit * 0.5, unit * 7, unit * 7));
    }
    if (!badge.isEmpty()) {
        const QRectF disc(0, size - unit * 10, unit * 10, unit * 10);
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(0xE5, 0x39, 0x35));
        p.drawEllipse(disc);
        QFont font = p.font();
        font.setBold(true);
        font.setPixelSize(static_cast<int>(unit * 7.5));
        p.setFont(font);
        p.setPen(Qt::white);
        p.drawText(disc, Qt::AlignCenter, badge);
    }
    return image;
}

QString trayToolTip(const DiagnosticsStore& store, const QString& badge)
{
    // Opens with the same first line that accessibleText returns.
    QString text = store.setupComplete() ? QString("Hushnote") : QString("Hushnote: Setup incomplete");
    if (!badge.isEmpty()) {
        text += " (update available)";
    }
    // Downloads run for minutes with the window closed: the icon tells how far they are.
    for (const auto* item : {&store.whisperSetup(), &store.gemmaSetup()}) {
        // Adds a line only for an item that is setting up and has a progress value. The whisper
        // item comes before the gemma item.
        if (item->status == SetupItemStatus::settingUp && item->progress) {
            text += "\n" + QString::fromStdString(item->detail) + ": " + formatProgress(*item->progress);
        }
    }
    return text;
}

TrayIcon::TrayIcon(DiagnosticsStore& store, QWidget& window) : store_(store), window_(window)
{
    // As a tool window it gets no taskbar entry.
    window_.setWindowFlag(Qt::Tool);
    if (QSystemTrayIcon::isSystemTrayAvailable()) {
        icon_ = std::make_unique<QSystemTrayIcon>();
        // Trigger, DoubleClick and Context all toggle the window. No menu is attached here, so a
        // right-click opens the window too.
        QObject::connect(icon_.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
            if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick
                || reason == QSystemTrayIcon::Context) {
                toggleWindow();
            }
        });
    }
    // The observer ID is kept for removal in the destructor. The update() that follows paints the
    // initial state before the icon is shown.
    observer_ = store_.addObserver([this](DiagnosticsStore::Property) { update(); });
    update();
    if (icon_) {
        icon_->show();
    } else {
        // Shown for the user to find, without taking the keyboard from the focused application.
        window_.setAttribute(Qt::WA_ShowWithoutActivating);
        if (auto* screen = QGuiApplication::primaryScreen()) {
            const QRect area = screen->availableGeometry();
            const QSize size = fitToArea(window_, area);
            // Centres the window horizontally at the top of the usable area, with the size from
            // fitToArea, clamped inside that area. With no primary screen, the window is shown
            // unmoved.
            window_.move(clampedInside(area, QRect(area.topLeft() + QPoint((area.width() - size.width()) / 2, 0), size)));
        }
        window_.show();
        // Cleared after the first show, so later showWindow calls activate the window normally.
        window_.setAttribute(Qt::WA_ShowWithoutActivating, false);
    }
}

TrayIcon::~TrayIcon()
{
    store_.removeObserver(observer_);
}

void TrayIcon::setBadge(const QString& badge)
{
    badge_ = badge;
    update();
}

QString TrayIcon::accessibleText() const
{
    return store_.setupComplete() ? QString("Hushnote") : QString("Hushnote: Setup incomplete");
}

QImage TrayIcon::currentImage() const
{
    const QColor foreground = QApplication::palette().color(QPalette::WindowText);
    return trayIconImage(store_.setupComplete(), badge_, foreground);
}

void TrayIcon::update()
{
    // Without a tray there is nothing to paint, though setBadge still stores the badge.
    if (!icon_) {
        return;
    }
    icon_->setIcon(QIcon(QPixmap::fromImage(currentImage())));
    icon_->setToolTip(toolTip());
}

void TrayIcon::toggleWindow()
{
    if (window_.isVisible()) {
        window_.hide();
        return;
    }
    showWindow();
}

void TrayIcon::showWindow()
{
    if (window_.isVisible()) {
        window_.raise();
        window_.activateWindow();
        return;
    }
    // Beside the icon, else at the pointer; placed from the window's real size, inside the
    // usable area of the screen it opens on.
    QRect icon(QCursor::pos(), QSize(1, 1));
    // An empty icon geometry keeps a 1×1 rectangle at the pointer as the anchor.
    if (icon_ && !icon_->geometry().isEmpty()) {
        icon = icon_->geometry();
    }
    // Uses the screen under the anchor's centre, else the primary screen. With neither, the window
    // is shown without being moved.
    QScreen* screen = QGuiApplication::screenAt(icon.center());
    if (screen == nullptr) {
        screen = QGuiApplication::primaryScreen();
    }
    if (screen != nullptr) {
        const QRect area = screen->availableGeometry();
        window_.move(popupPosition(area, icon, fitToArea(window_, area)));
    }
    window_.show();
    window_.raise();
    window_.activateWindow();
}

} // namespace hushnote::ui
