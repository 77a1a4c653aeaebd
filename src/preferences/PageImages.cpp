/*
 * Paints icons in code and chooses between them and the desktop theme's. A draw function paints in
 * a 64-unit square, and drawn() runs it once per pixel size and gathers the results in one QIcon.
 * generalImage() and advancedImage() pass such an icon as the fallback, so it is painted even when
 * the theme has its own. Nothing is cached: a further call paints again.
 */
#include "preferences/PageImages.h"

#include <QApplication>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QStyle>
#include <cmath>
#include <functional>

namespace orvalis {
namespace {

using Draw = std::function<void(QPainter&)>;

// Drawn in a 64-unit square at every size the toolbar may ask for.
QIcon drawn(const Draw& draw) {
  QIcon icon;
  for (const int side : {16, 24, 32, 48, 64, 128}) {
    QPixmap pixmap(side, side);
    // A new pixmap's content is undefined, so it is cleared before shapes that leave the corners
    // open are drawn on it.
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    // Maps the 64 units onto the real size: at 16 pixels the factor is 0.25, so a shape 58 units
    // wide covers 14.5 pixels.
    painter.scale(side / 64.0, side / 64.0);
    draw(painter);
    // The painter must let go of the pixmap before the icon takes it.
    painter.end();
    icon.addPixmap(pixmap);
  }
  return icon;
}

void drawLibraryPlayer(QPainter& p) {
  // A record seen from above, its grooves catching the light.
  QRadialGradient disc(QPointF(32, 32), 30);
  disc.setColorAt(0, QColor(72, 76, 84));
  disc.setColorAt(1, QColor(24, 26, 30));
  p.setPen(Qt::NoPen);
  p.setBrush(disc);
  p.drawEllipse(QRectF(3, 3, 58, 58));
  p.setBrush(Qt::NoBrush);
  p.setPen(QPen(QColor(255, 255, 255, 40), 1));
  for (const double r : {24.0, 19.0, 14.0}) p.drawEllipse(QPointF(32, 32), r, r);
  // A pair of joined quavers in the colour of 192 kHz.
  QPainterPath note;
  note.addEllipse(QRectF(16, 38, 12, 9));
  note.addEllipse(QRectF(36, 34, 12, 9));
  note.addRect(QRectF(25.5, 16, 3, 27));
  note.addRect(QRectF(45.5, 12, 3, 27));
  QPainterPath beam;
  beam.moveTo(25.5, 16);
  beam.lineTo(48.5, 12);
  beam.lineTo(48.5, 19);
  beam.lineTo(25.5, 23);
  beam.closeSubpath();
  note.addPath(beam);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(255, 146, 51));
  p.drawPath(note.simplified());
}

void drawOneBit(QPainter& p) {
  p.setPen(QPen(QColor(60, 60, 60), 2));
  p.setBrush(QColor(246, 246, 246));
  p.drawRoundedRect(QRectF(3, 7, 58, 50), 8, 8);
  // Pulses dense where the sine is high: what a one-bit stream looks like.
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(29, 105, 20));
  double error = 0;
  // Each step adds the sine's level to error and draws a pulse when the sum reaches 1, carrying
  // the rest over. Step 0 gives 0.5 and no pulse; step 1 adds about 0.62, draws at x = 10 and
  // keeps 0.12. The level stays between 0.05 and 0.95, so one pulse a step is enough.
  for (int i = 0; i < 24; ++i) {
    const double level = 0.5 + 0.45 * std::sin(i * 2 * M_PI / 24);
    error += level;
    if (error >= 1) {
      error -= 1;
      p.drawRect(QRectF(8 + i * 2, 30, 1.6, 20));
    }
  }
  QPainterPath envelope;
  for (int x = 0; x <= 48; ++x) {
    // Qt's y grows downwards, so the sine is subtracted: x = 12 gives the crest at y = 12, x = 36
    // the trough at y = 40. The 48 units match the 24 pulse slots of two units each.
    const double y = 26 - 14 * std::sin(x * 2 * M_PI / 48);
    if (x == 0)
      envelope.moveTo(8 + x, y);
    else
      envelope.lineTo(8 + x, y);
  }
  p.setBrush(Qt::NoBrush);
  p.setPen(QPen(QColor(129, 38, 192), 3, Qt::SolidLine, Qt::RoundCap));
  p.drawPath(envelope);
}

// A gear: the general settings, where the theme has no image of its own.
void drawGear(QPainter& p) {
  QPainterPath gear;
  const QPointF centre(32, 32);
  const int teeth = 8;
  // Four points a tooth make 32 points, 11.25 degrees apart. The half step back puts points 0 and
  // 1 at -5.625 and 5.625 degrees on radius 29, so the first tooth is centred on the axis; points
  // 2 and 3 fall to radius 22.
  for (int i = 0; i < teeth * 4; ++i) {
    // Each tooth: two points out, two points in.
    const double angle = (i - 0.5) * M_PI / (teeth * 2);
    const double radius = (i % 4 == 0 || i % 4 == 1) ? 29 : 22;
    const QPointF point(centre.x() + radius * std::cos(angle), centre.y() + radius * std::sin(angle));
    if (i == 0)
      gear.moveTo(point);
    else
      gear.lineTo(point);
  }
  gear.closeSubpath();
  QPainterPath hole;
  hole.addEllipse(centre, 9, 9);
  QLinearGradient metal(0, 0, 0, 64);
  metal.setColorAt(0, QColor(150, 156, 166));
  metal.setColorAt(1, QColor(84, 90, 102));
  p.setPen(QPen(QColor(50, 54, 62), 1.5));
  p.setBrush(metal);
  // The hole is cut out of the shape, not painted over, so the background shows through it.
  p.drawPath(gear.subtracted(hole));
}

// Three sliders: the expert settings.
void drawSliders(QPainter& p) {
  p.setPen(Qt::NoPen);
  const double knobs[] = {40, 18, 30};
  for (int row = 0; row < 3; ++row) {
    const double y = 14 + row * 18;
    p.setBrush(QColor(120, 126, 136));
    p.drawRoundedRect(QRectF(6, y - 2.5, 52, 5), 2.5, 2.5);
    p.setBrush(QColor(42, 75, 215));
    p.drawRoundedRect(QRectF(6, y - 2.5, knobs[row] - 6, 5), 2.5, 2.5);
    p.setBrush(QColor(250, 250, 250));
    p.setPen(QPen(QColor(60, 60, 60), 1.5));
    p.drawEllipse(QPointF(knobs[row], y), 7, 7);
    // The knob's outline pen is dropped again, or the next row's bars would be outlined too.
    p.setPen(Qt::NoPen);
  }
}

}  // namespace

QIcon generalImage() {
  return themeImage("preferences-system", drawn(drawGear));
}

QIcon advancedImage() {
  return themeImage("preferences-other", drawn(drawSliders));
}

QIcon themeImage(const QString& name, const QIcon& fallback) {
  return QIcon::fromTheme(name, fallback);
}

QIcon bundleImage(std::string_view name) {
  if (name == "itunes") return drawn(drawLibraryPlayer);
  if (name == "dsd") return drawn(drawOneBit);
  return {};
}

QIcon applicationImage() {
  const QIcon own = QApplication::windowIcon();
  // A null window icon falls through to the theme, and a theme without the icon to the style's
  // volume image.
  if (!own.isNull()) return own;
  return themeImage("audio-card", QApplication::style()->standardIcon(QStyle::SP_MediaVolume));
}

}  // namespace orvalis
