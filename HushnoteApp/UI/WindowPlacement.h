#pragma once

#include <QPoint>
#include <QRect>
#include <QSize>

class QWidget;

namespace hushnote::ui {

// Where a popup whose frame is `size` opens beside a tray icon at `icon` (global coordinates):
// below an icon on the top edge of `area`, above one on the bottom edge, to the side of one on
// the left or right edge, and always inside `area` (its top-left corner when it is larger).
QPoint popupPosition(const QRect& area, const QRect& icon, const QSize& size);

// `frame` moved the least distance that puts it inside `area` (to its top-left when larger).
QPoint clampedInside(const QRect& area, const QRect& frame);

// Caps `window`'s height at what `area` leaves for it (its frame, where the window manager has
// drawn one, included) and resizes it to its real size; a taller content scrolls. Returns the
// size of its frame.
QSize fitToArea(QWidget& window, const QRect& area);

} // namespace hushnote::ui
