#pragma once

#include <QImage>
#include <QPainterPath>
#include <QSize>

#include "app/StatusItemColours.h"

namespace orvalis {

// The status item's two glyphs, drawn as shapes in a unit square: enabled, a
// disc inside a ring; disabled, the ring crossed by a bar. Main thread.
QPainterPath statusGlyphPath(bool enabled);

// The glyph of `look`, filled with its colour (clamped) and, when asked,
// outlined in black as thin as a text stroke of -0.5 % of the glyph's size
// is, centred in an image of `size` logical pixels at `devicePixelRatio`.
QImage renderStatusGlyph(const StatusItemLook& look, QSize size, qreal devicePixelRatio = 1.0);

}  // namespace orvalis
