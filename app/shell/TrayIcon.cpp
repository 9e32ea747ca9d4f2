/*
 * Strokes one path twice, a wide dark pass under a narrower light one, onto a transparent image
 * for each icon size. Coordinates stay in the 64-unit square and the painter scales them.
 */
#include "app/shell/TrayIcon.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

namespace kiv {

namespace {

// The drawing on a 64-unit square.
QPainterPath displayPath() {
  QPainterPath path;
  path.addRoundedRect(QRectF(6, 10, 52, 34), 4, 4);  // the screen
  path.moveTo(32, 44);                               // the neck
  path.lineTo(32, 52);
  path.moveTo(20, 54);  // the foot
  path.lineTo(44, 54);
  return path;
}

// The shaft and both barbs meet at (32, 36), above the screen's lower edge at 44, so the arrow
// stays inside the screen.
QPainterPath arrowPath() {
  QPainterPath path;
  path.moveTo(32, 16);
  path.lineTo(32, 36);
  path.moveTo(23, 27);
  path.lineTo(32, 36);
  path.lineTo(41, 27);
  return path;
}

}  // namespace

QImage drawTrayImage(int size, bool sharing) {
  QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.scale(size / 64.0, size / 64.0);
  QPainterPath path = displayPath();
  if (sharing) path.addPath(arrowPath());
  const auto stroke = [&](const QColor& color, qreal width) {
    QPen pen(color, width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(path);
  };
  // The rim must go first, or it would cover the light stroke. It shows (9 - 5) / 2 = 2 units on
  // each side, half a pixel at size 16.
  stroke(QColor(0x20, 0x20, 0x20, 0xd0), 9);  // the rim
  stroke(QColor(0xf2, 0xf2, 0xf2), 5);
  painter.end();
  return image;
}

QIcon companionTrayIcon(bool sharing) {
  QIcon icon;
  for (int size : {16, 22, 24, 32, 48, 64}) {
    icon.addPixmap(QPixmap::fromImage(drawTrayImage(size, sharing)));
  }
  return icon;
}

}  // namespace kiv
