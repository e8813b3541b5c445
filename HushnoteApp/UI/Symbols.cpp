/*
 * Draws each named pictogram into a transparent square pixmap. Every coordinate is a fraction of
 * the logical edge s, so the shapes scale with the requested size. The pixmap has
 * size×devicePixelRatio physical pixels and records that ratio, so painting in logical units fills
 * it sharply. The default state fills shapes in the colour with no pen. Outline symbols switch to
 * the shared outline pen and clear the brush, and each branch sets whatever else it needs.
 */
#include "HushnoteApp/UI/Symbols.h"

#include <QPainter>
#include <QPainterPath>

#include <cmath>

namespace hushnote::ui {

namespace {

// Draws seven bars, one per slot of width s/7. Each bar is 0.6 of a slot wide with 0.2 left on
// either side, and is centred vertically. For example, at s=16 a slot is about 2.29: the third bar
// is 15.2 tall and starts at y=0.4.
void drawWaveform(QPainter& p, qreal s)
{
    const qreal heights[] = {0.30, 0.62, 0.95, 0.55, 0.80, 0.40, 0.22};
    const qreal step = s / 7.0;
    for (int i = 0; i < 7; ++i) {
        const qreal h = heights[i] * s;
        p.drawRoundedRect(QRectF(i * step + step * 0.2, (s - h) / 2, step * 0.6, h), step * 0.3, step * 0.3);
    }
}

// Draws a four-pointed star. Each quadratic curve runs from one tip to the next with the centre as
// its control point, which pulls the edges in toward c. The tips sit r away from c.
void drawSparkle(QPainter& p, QPointF c, qreal r)
{
    QPainterPath path;
    path.moveTo(c.x(), c.y() - r);
    path.quadTo(c, QPointF(c.x() + r, c.y()));
    path.quadTo(c, QPointF(c.x(), c.y() + r));
    path.quadTo(c, QPointF(c.x() - r, c.y()));
    path.quadTo(c, QPointF(c.x(), c.y() - r));
    p.drawPath(path);
}

// The capsule is filled with the current brush. The pen then becomes a round-capped stroke and the
// brush is cleared. The arc is the cradle's lower half: Qt angles are in sixteenths of a degree,
// starting at 9 o'clock and sweeping 180°. The stem and base follow. The pen stays set after
// return, so callers that need another pen set it themselves.
void drawMicrophone(QPainter& p, qreal s, const QColor& color)
{
    p.drawRoundedRect(QRectF(s * 0.35, s * 0.08, s * 0.30, s * 0.52), s * 0.15, s * 0.15);
    QPen pen(color, s * 0.08, Qt::SolidLine, Qt::RoundCap);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    p.drawArc(QRectF(s * 0.22, s * 0.22, s * 0.56, s * 0.52), 180 * 16, 180 * 16);
    p.drawLine(QPointF(s * 0.5, s * 0.74), QPointF(s * 0.5, s * 0.9));
    p.drawLine(QPointF(s * 0.34, s * 0.9), QPointF(s * 0.66, s * 0.9));
}

// Draws a closed seven-point pointer outline, tip at top left. It is filled with the brush, since
// the pen is empty here.
void drawArrow(QPainter& p, qreal s)
{
    QPainterPath arrow;
    arrow.moveTo(s * 0.22, s * 0.12);
    arrow.lineTo(s * 0.22, s * 0.80);
    arrow.lineTo(s * 0.40, s * 0.64);
    arrow.lineTo(s * 0.54, s * 0.92);
    arrow.lineTo(s * 0.66, s * 0.86);
    arrow.lineTo(s * 0.52, s * 0.58);
    arrow.lineTo(s * 0.76, s * 0.58);
    arrow.closeSubpath();
    p.drawPath(arrow);
}

} // namespace

QPixmap symbolPixmap(const QString& name, const QColor& color, int size, qreal devicePixelRatio)
{
    // Multiplying by the ratio rounds the physical size: 16 at ratio 2 gives 32×32.
    QPixmap pixmap(QSize(size, size) * devicePixelRatio);
    pixmap.setDevicePixelRatio(devicePixelRatio);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(color);
    const qreal s = size;
    // The stroke width is 9% of the edge but never under 1.2. At s=16 it is 1.44; at s=12 it would
    // be 1.08, so 1.2 is used.
    const QPen outline(color, std::max<qreal>(1.2, s * 0.09), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);

    if (name == "waveform") {
        drawWaveform(p, s);
    } else if (name == "sparkles") {
        drawSparkle(p, QPointF(s * 0.42, s * 0.56), s * 0.36);
        drawSparkle(p, QPointF(s * 0.80, s * 0.20), s * 0.17);
        drawSparkle(p, QPointF(s * 0.82, s * 0.84), s * 0.12);
    } else if (name == "shippingbox.fill") {
        QPainterPath box;
        box.addRoundedRect(QRectF(s * 0.1, s * 0.28, s * 0.8, s * 0.62), s * 0.08, s * 0.08);
        p.drawPath(box);
        p.drawRoundedRect(QRectF(s * 0.04, s * 0.12, s * 0.92, s * 0.2), s * 0.06, s * 0.06);
        // A translucent white label on the box body, drawn over the filled shape.
        p.setBrush(QColor(255, 255, 255, 150));
        p.drawRoundedRect(QRectF(s * 0.38, s * 0.42, s * 0.24, s * 0.08), s * 0.03, s * 0.03);
    } else if (name == "mic.fill" || name == "mic.badge.plus") {
        drawMicrophone(p, s, color);
        if (name == "mic.badge.plus") {
            // Replaces the pen that drawMicrophone left, for the plus badge at the top right.
            p.setPen(QPen(color, s * 0.09, Qt::SolidLine, Qt::RoundCap));
            p.drawLine(QPointF(s * 0.84, s * 0.04), QPointF(s * 0.84, s * 0.32));
            p.drawLine(QPointF(s * 0.70, s * 0.18), QPointF(s * 0.98, s * 0.18));
        }
    } else if (name == "cursorarrow.click" || name == "cursorarrow.click.badge.clock") {
        drawArrow(p, s);
        // Two short round-capped strokes near the arrow's tip.
        p.setPen(QPen(color, s * 0.07, Qt::SolidLine, Qt::RoundCap));
        p.drawLine(QPointF(s * 0.08, s * 0.30), QPointF(s * 0.02, s * 0.26));
        p.drawLine(QPointF(s * 0.30, s * 0.04), QPointF(s * 0.34, s * 0.0));
        if (name == "cursorarrow.click.badge.clock") {
            // The clock badge reuses the 0.07 pen for its ring. Both hands start at the ring's
            // centre (0.79, 0.21), one pointing up and one pointing right.
            p.setBrush(Qt::NoBrush);
            p.drawEllipse(QRectF(s * 0.62, s * 0.04, s * 0.34, s * 0.34));
            p.drawLine(QPointF(s * 0.79, s * 0.21), QPointF(s * 0.79, s * 0.11));
            p.drawLine(QPointF(s * 0.79, s * 0.21), QPointF(s * 0.87, s * 0.21));
        }
    } else if (name == "checkmark.circle.fill") {
        p.drawEllipse(QRectF(s * 0.06, s * 0.06, s * 0.88, s * 0.88));
        // The white stroke draws the check over the filled disc.
        p.setPen(QPen(Qt::white, s * 0.11, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.drawPolyline(QPolygonF({QPointF(s * 0.30, s * 0.52), QPointF(s * 0.45, s * 0.66), QPointF(s * 0.72, s * 0.36)}));
    } else if (name == "circle") {
        p.setPen(outline);
        p.setBrush(Qt::NoBrush);
        p.drawEllipse(QRectF(s * 0.12, s * 0.12, s * 0.76, s * 0.76));
    } else if (name == "hourglass") {
        p.setPen(outline);
        p.setBrush(Qt::NoBrush);
        p.drawLine(QPointF(s * 0.22, s * 0.1), QPointF(s * 0.78, s * 0.1));
        p.drawLine(QPointF(s * 0.22, s * 0.9), QPointF(s * 0.78, s * 0.9));
        // Each side runs from a corner to the centre (0.5, 0.5), so the two sides meet in the
        // waist.
        p.drawPolyline(QPolygonF({QPointF(s * 0.28, s * 0.1), QPointF(s * 0.5, s * 0.5), QPointF(s * 0.28, s * 0.9)}));
        p.drawPolyline(QPolygonF({QPointF(s * 0.72, s * 0.1), QPointF(s * 0.5, s * 0.5), QPointF(s * 0.72, s * 0.9)}));
    } else if (name == "exclamationmark.triangle.fill") {
        QPainterPath triangle;
        triangle.moveTo(s * 0.5, s * 0.06);
        triangle.lineTo(s * 0.96, s * 0.9);
        triangle.lineTo(s * 0.04, s * 0.9);
        triangle.closeSubpath();
        p.drawPath(triangle);
        p.setBrush(Qt::white);
        p.drawRoundedRect(QRectF(s * 0.45, s * 0.32, s * 0.1, s * 0.32), s * 0.05, s * 0.05);
        p.drawEllipse(QRectF(s * 0.45, s * 0.7, s * 0.1, s * 0.1));
    } else if (name == "chart.bar") {
        p.setPen(outline);
        p.setBrush(Qt::NoBrush);
        p.drawRect(QRectF(s * 0.12, s * 0.5, s * 0.18, s * 0.4));
        p.drawRect(QRectF(s * 0.41, s * 0.28, s * 0.18, s * 0.62));
        p.drawRect(QRectF(s * 0.70, s * 0.1, s * 0.18, s * 0.8));
    } else if (name == "doc.text") {
        p.setPen(outline);
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(QRectF(s * 0.18, s * 0.06, s * 0.64, s * 0.88), s * 0.08, s * 0.08);
        for (int i = 0; i < 3; ++i) {
            p.drawLine(QPointF(s * 0.32, s * (0.32 + 0.18 * i)), QPointF(s * 0.68, s * (0.32 + 0.18 * i)));
        }
    } else if (name == "keyboard") {
        p.setPen(outline);
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(QRectF(s * 0.04, s * 0.22, s * 0.92, s * 0.56), s * 0.1, s * 0.1);
        p.drawLine(QPointF(s * 0.3, s * 0.6), QPointF(s * 0.7, s * 0.6));
        for (int i = 0; i < 4; ++i) {
            // With the round-capped outline pen, each point draws as a round dot the width of the
            // pen.
            p.drawPoint(QPointF(s * (0.22 + 0.19 * i), s * 0.4));
        }
    } else {
        // Fallback for unknown names: a filled dot in the middle.
        p.drawEllipse(QRectF(s * 0.3, s * 0.3, s * 0.4, s * 0.4));
    }
    return pixmap;
}

} // namespace hushnote::ui
