#include "HushnoteApp/UI/WindowPlacement.h"

#include <QWidget>

#include <algorithm>
#include <climits>

namespace hushnote::ui {

namespace {

// The decoration around `window`: known once the window manager has framed it.
QSize frameExtra(const QWidget& window)
{
    const QRect frame = window.frameGeometry();
    const QRect inner = window.geometry();
    return {std::max(0, frame.width() - inner.width()), std::max(0, frame.height() - inner.height())};
}

} // namespace

QPoint clampedInside(const QRect& area, const QRect& frame)
{
    // QRect::right() is one less than left + width.
    const int x = std::clamp(frame.x(), area.left(), std::max(area.left(), area.left() + area.width() - frame.width()));
    const int y = std::clamp(frame.y(), area.top(), std::max(area.top(), area.top() + area.height() - frame.height()));
    return {x, y};
}

QPoint popupPosition(const QRect& area, const QRect& icon, const QSize& size)
{
    constexpr int gap = 4;
    const QPoint centre = icon.center();
    // The tray sits on the edge of the usable area it is nearest to (often just outside it).
    const int fromTop = centre.y() - area.top();
    const int fromBottom = area.top() + area.height() - centre.y();
    const int fromLeft = centre.x() - area.left();
    const int fromRight = area.left() + area.width() - centre.x();
    const int nearest = std::min({fromTop, fromBottom, fromLeft, fromRight});
    QPoint origin;
    if (nearest == fromTop) {
        origin = {centre.x() - size.width() / 2, icon.bottom() + 1 + gap};
    } else if (nearest == fromBottom) {
        origin = {centre.x() - size.width() / 2, icon.top() - gap - size.height()};
    } else if (nearest == fromLeft) {
        origin = {icon.right() + 1 + gap, centre.y() - size.height() / 2};
    } else {
        origin = {icon.left() - gap - size.width(), centre.y() - size.height() / 2};
    }
    return clampedInside(area, QRect(origin, size));
}

QSize fitToArea(QWidget& window, const QRect& area)
{
    const QSize extra = frameExtra(window);
    window.setMaximumHeight(std::max(window.minimumHeight(), area.height() - extra.height()));
    // Not adjustSize(), which keeps a window to two thirds of the screen.
    window.resize(window.sizeHint().boundedTo(window.maximumSize()).expandedTo(window.minimumSize()));
    return window.size() + extra;
}

} // namespace hushnote::ui
