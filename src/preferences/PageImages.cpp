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
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.scale(side / 64.0, side / 64.0);
    draw(painter);
    painter.end();
    icon.addPixmap(pixmap);
  }
  return icon;
}

void drawLibraryPlayer(QPainter& p) {
  QRadialGradient disc(QPointF(26, 22), 40);
  disc.setColorAt(0, QColor(252, 92, 125));
  disc.setColorAt(1, QColor(106, 63, 214));
  p.setPen(Qt::NoPen);
  p.setBrush(disc);
  p.drawEllipse(QRectF(3, 3, 58, 58));
  // A pair of joined quavers in white.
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
  p.setBrush(Qt::white);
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

}  // namespace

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
  if (!own.isNull()) return own;
  return themeImage("audio-card", QApplication::style()->standardIcon(QStyle::SP_MediaVolume));
}

}  // namespace orvalis
