#include "app/ui/StatusGlyph.h"

#include <QColor>
#include <QPainter>
#include <QPen>
#include <algorithm>

namespace orvalis {
namespace {
// In the unit square.
constexpr qreal kRingOuter = 0.46;
constexpr qreal kRingInner = 0.35;
constexpr qreal kDisc = 0.22;
constexpr qreal kBarHalfWidth = 0.065;
// A text stroke's width is a percentage of the font size.
constexpr qreal kStrokeFraction = 0.005;

QPainterPath circle(qreal radius) {
  QPainterPath path;
  path.addEllipse(QPointF(0.5, 0.5), radius, radius);
  return path;
}
}  // namespace

QPainterPath statusGlyphPath(bool enabled) {
  QPainterPath ring = circle(kRingOuter).subtracted(circle(kRingInner));
  if (enabled) return ring.united(circle(kDisc));
  // A bar from the top left to the bottom right, ending on the ring.
  QPainterPath bar;
  bar.addRect(QRectF(-kRingInner, -kBarHalfWidth, 2 * kRingInner, 2 * kBarHalfWidth));
  QTransform turn;
  turn.translate(0.5, 0.5);
  turn.rotate(45);
  return ring.united(turn.map(bar));
}

QImage renderStatusGlyph(const StatusItemLook& look, QSize size, qreal devicePixelRatio) {
  const QSize pixels = size * devicePixelRatio;
  QImage image(pixels, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  image.setDevicePixelRatio(devicePixelRatio);
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing);
  // The glyph is square and as large as the item's shorter side.
  const qreal side = std::min(size.width(), size.height());
  painter.translate((size.width() - side) / 2.0, (size.height() - side) / 2.0);
  painter.scale(side, side);
  const StatusColour colour = look.foreground.clamped();
  const QColor fill(colour.red, colour.green, colour.blue);
  const QPainterPath glyph = statusGlyphPath(look.enabledGlyph);
  painter.fillPath(glyph, fill);
  if (look.stroke) {
    QPen outline(Qt::black);
    outline.setWidthF(kStrokeFraction);
    painter.strokePath(glyph, outline);
  }
  return image;
}

}  // namespace orvalis
