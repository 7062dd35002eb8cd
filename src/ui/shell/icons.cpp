/*
 * Draws the line icons in code, each from a few strokes on one shared grid, so a single
 * description serves every size and colour. linePixmap does the drawing, and both lineIcon
 * functions rest on it. Given a plain colour, lineIcon makes a fixed picture; given a theme
 * colour, it makes an icon whose engine looks the colour up and draws again whenever Qt asks.
 * Sizes pass between logical and device pixels on the way, and linePixmap expects logical ones.
 */
#include "ui/shell/icons.h"

#include <QGuiApplication>
#include <QIconEngine>
#include <QPainter>
#include <QPainterPath>
#include <algorithm>
#include <cmath>
#include <numbers>

namespace norvane {

QPixmap linePixmap(LineIcon kind, const QColor& colour, int size) {
    qreal ratio = qApp ? qApp->devicePixelRatio() : 1.0;
    QPixmap pixmap(QSize(size, size) * ratio);
    // Set before the painter opens, so that the painter works in logical pixels and the scale
    // below needs only the size.
    pixmap.setDevicePixelRatio(ratio);
    // A new pixmap's content is undefined, so it is cleared before drawing.
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    // Drawn on a 24 by 24 grid.
    painter.scale(size / 24.0, size / 24.0);
    // The width is in grid units and scales with the icon: at size 16 a stroke is 2 * 16 / 24,
    // about 1.3 logical pixels. Shapes need room for half a stroke, 1 unit, on each side of their
    // coordinates.
    QPen pen(colour, 2.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    painter.setPen(pen);
    // Shapes are outlines unless a case sets a brush itself, as the star and the three dots do.
    painter.setBrush(Qt::NoBrush);
    switch (kind) {
        case LineIcon::search:
            painter.drawEllipse(QPointF(10, 10), 6, 6);
            // The circle's edge towards the lower right is at 10 + 6 * 0.707, about 14.2, so the
            // handle starts right where the ring ends.
            painter.drawLine(QPointF(14.5, 14.5), QPointF(20, 20));
            break;
        case LineIcon::folder: {
            QPainterPath path;
            path.moveTo(3, 6);
            path.lineTo(9, 6);
            path.lineTo(11, 8);
            path.lineTo(21, 8);
            path.lineTo(21, 19);
            path.lineTo(3, 19);
            path.closeSubpath();
            painter.drawPath(path);
            break;
        }
        case LineIcon::order:
            painter.drawRoundedRect(QRectF(5, 4, 14, 17), 2, 2);
            painter.drawLine(QPointF(9, 10), QPointF(15, 10));
            painter.drawLine(QPointF(9, 14), QPointF(15, 14));
            painter.drawLine(QPointF(9, 4), QPointF(9, 2.5));
            painter.drawLine(QPointF(15, 4), QPointF(15, 2.5));
            break;
        case LineIcon::chip:
            painter.drawRect(QRectF(7, 7, 10, 10));
            // One coordinate serves all four sides: three leads 2.5 apart around the centre 12,
            // each running from the body's edge outwards for 4 units.
            for (double at : {9.5, 12.0, 14.5}) {
                painter.drawLine(QPointF(at, 3), QPointF(at, 7));
                painter.drawLine(QPointF(at, 17), QPointF(at, 21));
                painter.drawLine(QPointF(3, at), QPointF(7, at));
                painter.drawLine(QPointF(17, at), QPointF(21, at));
            }
            break;
        case LineIcon::box:
            painter.drawRect(QRectF(4, 9, 16, 11));
            painter.drawRect(QRectF(3, 5, 18, 4));
            painter.drawLine(QPointF(10, 13), QPointF(14, 13));
            break;
        case LineIcon::cloudUpload: {
            QPainterPath path;
            // The path is left open along the bottom, from (17, 18) back to (7, 18), so that the
            // arrow's shaft passes through the gap. The curves do not reach their control points:
            // the left bulge goes to about x = 3.25, not 2.
            path.moveTo(7, 18);
            path.cubicTo(2, 18, 2, 11, 7, 11);
            path.cubicTo(8, 5, 17, 5, 17.5, 10.5);
            path.cubicTo(22, 10.5, 22, 18, 17, 18);
            painter.drawPath(path);
            painter.drawLine(QPointF(12, 20), QPointF(12, 12));
            painter.drawLine(QPointF(9, 15), QPointF(12, 12));
            painter.drawLine(QPointF(15, 15), QPointF(12, 12));
            break;
        }
        case LineIcon::plus:
            painter.drawLine(QPointF(12, 5), QPointF(12, 19));
            painter.drawLine(QPointF(5, 12), QPointF(19, 12));
            break;
        case LineIcon::minus:
            painter.drawLine(QPointF(5, 12), QPointF(19, 12));
            break;
        case LineIcon::chevronRight:
            painter.drawPolyline(QPolygonF({QPointF(9, 6), QPointF(15, 12), QPointF(9, 18)}));
            break;
        case LineIcon::chevronDown:
            // The right chevron turned a quarter clockwise about the centre (12, 12), so the two
            // match when a branch opens and closes.
            painter.drawPolyline(QPolygonF({QPointF(6, 9), QPointF(12, 15), QPointF(18, 9)}));
            break;
        case LineIcon::tree:
            painter.drawRect(QRectF(9, 3, 6, 5));
            painter.drawRect(QRectF(3, 16, 6, 5));
            painter.drawRect(QRectF(15, 16, 6, 5));
            painter.drawLine(QPointF(12, 8), QPointF(12, 12));
            painter.drawLine(QPointF(6, 12), QPointF(18, 12));
            painter.drawLine(QPointF(6, 12), QPointF(6, 16));
            painter.drawLine(QPointF(18, 12), QPointF(18, 16));
            break;
        case LineIcon::category:
            painter.drawPolygon(QPolygonF({QPointF(12, 3), QPointF(17, 11), QPointF(7, 11)}));
            painter.drawEllipse(QPointF(17, 17), 3.5, 3.5);
            painter.drawRect(QRectF(3.5, 13.5, 7, 7));
            break;
        case LineIcon::filterOff:
            // A polyline does not close itself, so the first point is repeated at the end.
            painter.drawPolyline(QPolygonF({QPointF(4, 5), QPointF(20, 5), QPointF(14, 12), QPointF(14, 19),
                                            QPointF(10, 17), QPointF(10, 12), QPointF(4, 5)}));
            painter.drawLine(QPointF(3, 3), QPointF(21, 21));
            break;
        case LineIcon::sync:
        case LineIcon::syncOff: {
            // Two arrows chasing each other round a circle.
            QPainterPath upper;
            // arcMoveTo puts the pen on the arc's start; without it arcTo would first draw a line
            // from (0, 0). Angles are in degrees, counter-clockwise from three o'clock, so 160
            // with a sweep of -150 runs clockwise over the top and ends at 10 degrees, near (18.9,
            // 10.8), which is the arrowhead's tip.
            upper.arcMoveTo(QRectF(5, 5, 14, 14), 160);
            upper.arcTo(QRectF(5, 5, 14, 14), 160, -150);
            painter.drawPath(upper);
            painter.drawPolyline(QPolygonF({QPointF(15.5, 9.0), QPointF(18.9, 10.8), QPointF(20.3, 7.2)}));
            QPainterPath lower;
            // The upper arrow turned by half a circle: the angles differ by 180, and each
            // arrowhead point (x, y) becomes (24 - x, 24 - y). A change to one half needs the same
            // change in the other.
            lower.arcMoveTo(QRectF(5, 5, 14, 14), -20);
            lower.arcTo(QRectF(5, 5, 14, 14), -20, -150);
            painter.drawPath(lower);
            painter.drawPolyline(QPolygonF({QPointF(8.5, 15.0), QPointF(5.1, 13.2), QPointF(3.7, 16.8)}));
            if (kind == LineIcon::syncOff) painter.drawLine(QPointF(3, 3), QPointF(21, 21));
            break;
        }
        case LineIcon::storage:
            painter.drawRoundedRect(QRectF(4, 4, 16, 6), 1.5, 1.5);
            painter.drawRoundedRect(QRectF(4, 14, 16, 6), 1.5, 1.5);
            // A point takes the pen's width and round cap, so it shows as a dot 2 units across.
            painter.drawPoint(QPointF(7.5, 7));
            painter.drawPoint(QPointF(7.5, 17));
            break;
        case LineIcon::update:
            painter.drawEllipse(QPointF(12, 12), 9, 9);
            painter.drawLine(QPointF(12, 7), QPointF(12, 16));
            painter.drawPolyline(QPolygonF({QPointF(8.5, 12.5), QPointF(12, 16), QPointF(15.5, 12.5)}));
            break;
        case LineIcon::close:
            painter.drawLine(QPointF(6, 6), QPointF(18, 18));
            painter.drawLine(QPointF(18, 6), QPointF(6, 18));
            break;
        case LineIcon::trash:
            painter.drawLine(QPointF(4, 6.5), QPointF(20, 6.5));
            // The handle and the bin are both left open at the top, where the lid's line at y =
            // 6.5 closes them.
            painter.drawPolyline(
                QPolygonF({QPointF(9, 6.5), QPointF(9, 3.5), QPointF(15, 3.5), QPointF(15, 6.5)}));
            painter.drawPolyline(
                QPolygonF({QPointF(6, 6.5), QPointF(7, 20.5), QPointF(17, 20.5), QPointF(18, 6.5)}));
            painter.drawLine(QPointF(10, 10), QPointF(10, 17));
            painter.drawLine(QPointF(14, 10), QPointF(14, 17));
            break;
        case LineIcon::star: {
            QPolygonF points;
            // Ten corners 36 degrees apart, even ones on the outer radius and odd ones on the
            // inner. The start at -90 degrees points up because y grows downwards: i = 0 gives
            // (12, 3.5) and i = 1 about (14.4, 9.3). The centre is half a unit low, since a
            // five-pointed star reaches less far below its centre than above it.
            for (int i = 0; i < 10; ++i) {
                const double angle = -std::numbers::pi / 2 + i * std::numbers::pi / 5;
                const double radius = i % 2 == 0 ? 9.0 : 4.0;
                points << QPointF(12 + radius * std::cos(angle), 12.5 + radius * std::sin(angle));
            }
            painter.setBrush(colour);
            painter.drawPolygon(points);
            break;
        }
        case LineIcon::history:
            // drawArc counts in sixteenths of a degree, unlike arcTo above. The arc runs clockwise
            // from 200 degrees over the top to the bottom at -90, leaving a gap of 70 degrees at
            // the lower left.
            painter.drawArc(QRectF(4, 4, 16, 16), 200 * 16, -290 * 16);
            painter.drawPolyline(QPolygonF({QPointF(2.5, 9), QPointF(4.8, 12.8), QPointF(8, 10)}));
            painter.drawPolyline(QPolygonF({QPointF(12, 8), QPointF(12, 12), QPointF(15, 14)}));
            break;
        case LineIcon::pencil:
            painter.drawPolygon(
                QPolygonF({QPointF(4, 20), QPointF(5, 15), QPointF(16, 4), QPointF(20, 8), QPointF(9, 19)}));
            // Both ends lie on the pencil's long edges, where x + y is 20 and 28, so they must
            // move along with the outline.
            painter.drawLine(QPointF(13.5, 6.5), QPointF(17.5, 10.5));
            break;
        case LineIcon::calendar:
            painter.drawRoundedRect(QRectF(4, 5, 16, 15), 2, 2);
            painter.drawLine(QPointF(4, 10), QPointF(20, 10));
            painter.drawLine(QPointF(8, 3), QPointF(8, 7));
            painter.drawLine(QPointF(16, 3), QPointF(16, 7));
            break;
        case LineIcon::archive:
            painter.drawRect(QRectF(3, 4, 18, 5));
            // Open at the top, because the lid's lower edge at y = 9 already closes the body.
            painter.drawPolyline(QPolygonF({QPointF(5, 9), QPointF(5, 20), QPointF(19, 20), QPointF(19, 9)}));
            painter.drawLine(QPointF(10, 13), QPointF(14, 13));
            break;
        case LineIcon::label:
            painter.drawPolygon(
                QPolygonF({QPointF(3, 7), QPointF(15, 7), QPointF(21, 12), QPointF(15, 17), QPointF(3, 17)}));
            break;
        case LineIcon::moreVertical:
            painter.setBrush(colour);
            // The outline adds half the pen's width to the radius, so each dot is 2.3 units in
            // radius, not 1.3.
            for (double y : {5.0, 12.0, 19.0}) painter.drawEllipse(QPointF(12, y), 1.3, 1.3);
            break;
        case LineIcon::check:
            painter.drawPolyline(QPolygonF({QPointF(5, 12.5), QPointF(10, 17.5), QPointF(19, 7)}));
            break;
        case LineIcon::paperclip: {
            // A clip turned a little, its outer loop open at the top.
            QPainterPath clip;
            // One unbroken line with half-circle turns 9, 6 and 3 units wide, which puts the
            // strands at x = 16.5, 7.5, 13.5 and 10.5. Where a strand stops short of the next arc,
            // arcTo joins them: the second ends at y = 6.5 and the arc starts at 5.5.
            clip.moveTo(16.5, 7);
            clip.lineTo(16.5, 16);
            clip.arcTo(QRectF(7.5, 11.5, 9, 9), 0, -180);
            clip.lineTo(7.5, 6.5);
            clip.arcTo(QRectF(7.5, 2.5, 6, 6), 180, -180);
            clip.lineTo(13.5, 15);
            clip.arcTo(QRectF(10.5, 13.5, 3, 3), 0, -180);
            clip.lineTo(10.5, 8);
            painter.drawPath(clip);
            break;
        }
        case LineIcon::signIn:
            // An arrow entering a door frame open on the left.
            painter.drawPolyline(
                QPolygonF({QPointF(13, 4), QPointF(19, 4), QPointF(19, 20), QPointF(13, 20)}));
            painter.drawLine(QPointF(4, 12), QPointF(15, 12));
            painter.drawPolyline(QPolygonF({QPointF(11, 8), QPointF(15, 12), QPointF(11, 16)}));
            break;
        case LineIcon::swap:
            // Two arrows the opposite ways, one over the other.
            painter.drawLine(QPointF(4, 8), QPointF(19, 8));
            painter.drawPolyline(QPolygonF({QPointF(15, 4), QPointF(19, 8), QPointF(15, 12)}));
            painter.drawLine(QPointF(5, 16), QPointF(20, 16));
            painter.drawPolyline(QPolygonF({QPointF(9, 12), QPointF(5, 16), QPointF(9, 20)}));
            break;
        case LineIcon::signOut:
            // An arrow leaving a door frame open on the right.
            painter.drawPolyline(QPolygonF({QPointF(11, 4), QPointF(5, 4), QPointF(5, 20), QPointF(11, 20)}));
            painter.drawLine(QPointF(9, 12), QPointF(20, 12));
            painter.drawPolyline(QPolygonF({QPointF(16, 8), QPointF(20, 12), QPointF(16, 16)}));
            break;
    }
    return pixmap;
}

// The colour and the size are fixed here, so after a change of theme the caller has to make a new
// icon.
QIcon lineIcon(LineIcon kind, const QColor& colour, int size) {
    return QIcon(linePixmap(kind, colour, size));
}

namespace {

// Keeps which theme colour to use, not its value, so an icon already set on a button takes the new
// colour at its next drawing.
class ThemedLineIcon : public QIconEngine {
  public:
    ThemedLineIcon(LineIcon kind, ThemeColour colour) : kind_(kind), colour_(colour) {}

    // rect is in logical pixels, while draw takes device pixels, hence the multiplication: 16 by
    // 16 at a ratio of 1.5 asks for 24, which draw turns back into 16 for linePixmap.
    void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State) override {
        qreal ratio = qApp ? qApp->devicePixelRatio() : 1.0;
        painter->drawPixmap(rect,
                            draw(int(std::lround(std::min(rect.width(), rect.height()) * ratio)), mode));
    }
    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State) override {
        return draw(std::min(size.width(), size.height()), mode);
    }
    // QIcon calls this when a shared icon has to be copied before a change, and it owns the engine
    // it gets.
    QIconEngine* clone() const override { return new ThemedLineIcon(kind_, colour_); }

  private:
    // size in device pixels, as QIcon asks for them; linePixmap takes logical pixels.
    QPixmap draw(int size, QIcon::Mode mode) const {
        // Read through the member pointer on each call and not cached, which is what makes the
        // icon follow the theme.
        QColor colour = ThemeController::current().*colour_;
        // A disabled control's icon fades as its text does.
        if (mode == QIcon::Disabled) colour.setAlphaF(0.38f);
        qreal ratio = qApp ? qApp->devicePixelRatio() : 1.0;
        // At least 1, since an empty rectangle, or size 1 at a ratio of 3, would round to 0 and
        // give a null pixmap that cannot be painted on.
        return linePixmap(kind_, colour, std::max(1, int(std::lround(size / ratio))));
    }

    LineIcon kind_;
    ThemeColour colour_;
};

}  // namespace

// The QIcon takes ownership of the engine and deletes it with its last copy.
QIcon lineIcon(LineIcon kind, ThemeColour colour) { return QIcon(new ThemedLineIcon(kind, colour)); }

}  // namespace norvane
