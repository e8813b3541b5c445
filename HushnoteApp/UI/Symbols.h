#pragma once

#include <QColor>
#include <QPixmap>
#include <QString>

namespace hushnote::ui {

// Small monochrome pictograms for the window, drawn with QPainter so they look the same on
// every desktop and icon theme. Names follow the symbol names the window uses ("waveform",
// "mic.fill", "checkmark.circle.fill", ...); an unknown name draws a dot.
QPixmap symbolPixmap(const QString& name, const QColor& color, int size, qreal devicePixelRatio = 1.0);

} // namespace hushnote::ui
