/*
 * Draws round status icons and the window's icon with QPainter at run time. A role picks both the
 * fill colour and the glyph, and the row and band icons share one glyph routine, so a role has the
 * same shape in both. That routine replaces the painter's pen and brush, so the disc or ring has
 * to be drawn before it is called.
 */
#include "viewer/icons.hpp"

#include <QPainter>
#include <QPainterPath>
#include <QPen>
#include <QPolygonF>

namespace viewer {

namespace {

// The glyph of a role, drawn in `pen` inside `box`.
void draw_glyph(QPainter& painter, role_t role, const QRectF& box, const QColor& pen_colour)
{
    // Glyph points are fractions of the box's width on both axes, so the box must be square. For a
    // 16-pixel row icon the box is 15 wide from 0.5: at(0.5, 0.5) is (8, 8) and the pen is 2.1
    // wide.
    const qreal s = box.width();
    QPen pen(pen_colour, s * 0.14, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    const auto at = [&](qreal x, qreal y) { return QPointF(box.left() + x * s, box.top() + y * s); };
    switch (role) {
    case role_t::pass: painter.drawPolyline(QPolygonF({at(0.28, 0.52), at(0.44, 0.68), at(0.73, 0.36)})); break;
    case role_t::fail:
        painter.drawLine(at(0.33, 0.33), at(0.67, 0.67));
        painter.drawLine(at(0.67, 0.33), at(0.33, 0.67));
        break;
    case role_t::warn:
        painter.drawLine(at(0.5, 0.27), at(0.5, 0.56));
        // The round cap turns a single point into a dot as wide as the pen.
        painter.drawPoint(at(0.5, 0.73));
        break;
    case role_t::busy:
        for (qreal x : {0.3, 0.5, 0.7})
            painter.drawPoint(at(x, 0.5));
        break;
    case role_t::none: painter.drawLine(at(0.3, 0.5), at(0.7, 0.5)); break;
    }
}

}  // namespace

const char* role_name(role_t role)
{
    switch (role) {
    case role_t::pass: return "pass";
    case role_t::fail: return "fail";
    case role_t::warn: return "warn";
    case role_t::busy: return "busy";
    case role_t::none: break;
    }
    return "none";
}

QColor role_colour(role_t role)
{
    // The colour constants carry no alpha byte; QColor built from a QRgb ignores alpha and is
    // opaque.
    switch (role) {
    case role_t::pass: return QColor(pass_colour);
    case role_t::fail: return QColor(fail_colour);
    case role_t::warn: return QColor(warning_colour);
    case role_t::busy: return QColor(busy_colour);
    case role_t::none: break;
    }
    return QColor(neutral_colour);
}

QPixmap row_icon(role_t role, int size, qreal ratio)
{
    // The pixmap holds device pixels while drawing uses logical ones: size 16 at ratio 1.5 gives
    // 24 x 24 pixels, painted in coordinates 0 to 16. The ratio must be set before the painter
    // opens.
    QPixmap pixmap(QSize(size, size) * ratio);
    pixmap.setDevicePixelRatio(ratio);
    // A new pixmap's content is undefined, so the corners outside the disc need clearing.
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(role_colour(role));
    const QRectF box(0.5, 0.5, size - 1.0, size - 1.0);
    painter.drawEllipse(box);
    draw_glyph(painter, role, box, Qt::white);
    return pixmap;
}

QPixmap band_icon(role_t role, int size, qreal ratio)
{
    QPixmap pixmap(QSize(size, size) * ratio);
    pixmap.setDevicePixelRatio(ratio);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    // The inset leaves room for the pen, which straddles the outline: at size 100 the box starts
    // at 6 and the 9-wide ring reaches out to 1.5.
    const QRectF box(size * 0.06, size * 0.06, size * 0.88, size * 0.88);
    painter.setPen(QPen(Qt::white, size * 0.09));
    painter.setBrush(Qt::NoBrush);
    painter.drawEllipse(box);
    draw_glyph(painter, role, box, Qt::white);
    return pixmap;
}

QIcon window_icon()
{
    QPixmap pixmap(64, 64);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0x1f, 0x5f, 0xa8));
    painter.drawRoundedRect(QRectF(2, 2, 60, 60), 12, 12);
    QPainterPath tag;
    tag.moveTo(14, 20);
    tag.lineTo(38, 20);
    tag.lineTo(52, 32);
    tag.lineTo(38, 44);
    tag.lineTo(14, 44);
    tag.closeSubpath();
    painter.setBrush(Qt::white);
    painter.drawPath(tag);
    // The check takes the tile's blue, so it looks cut out of the white tag.
    QPen check(QColor(0x1f, 0x5f, 0xa8), 4.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    painter.setPen(check);
    painter.setBrush(Qt::NoBrush);
    painter.drawPolyline(QPolygonF({QPointF(20, 32), QPointF(26, 38), QPointF(37, 26)}));
    // Painting has to end here because the icon is built from the pixmap while the painter is
    // still in scope.
    painter.end();
    return QIcon(pixmap);
}

}  // namespace viewer
