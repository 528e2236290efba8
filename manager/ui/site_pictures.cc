/*
 * Paints the site icon with QPainter on a transparent square, drawing in a 16-by-16 coordinate
 * space scaled to the requested size. A locked site also gets a padlock over the lower right.
 */
#include "manager/ui/site_pictures.h"

#include <QPainter>

namespace kovra::manager {

QPixmap SitePicture(int size, bool locked) {
  QPixmap picture(size, size);
  picture.fill(Qt::transparent);
  QPainter painter(&picture);
  painter.setRenderHint(QPainter::Antialiasing);
  // The factor maps the 16-unit design to size. For size 32 it is 2, so the outer circle at 1.5 to
  // 14.5 spans 3 to 29 pixels.
  painter.scale(size / 16.0, size / 16.0);
  painter.setPen(QPen(QColor(0x1d, 0x4e, 0x89), 1.2));
  painter.setBrush(QColor(0x9c, 0xc8, 0xf0));
  painter.drawEllipse(QRectF(1.5, 1.5, 13, 13));
  painter.drawLine(QPointF(1.5, 8), QPointF(14.5, 8));
  painter.drawEllipse(QRectF(5, 1.5, 6, 13));
  if (locked) {
    painter.setPen(QPen(QColor(0x80, 0x60, 0x00), 1.2));
    painter.setBrush(Qt::NoBrush);
    // The angles are in sixteenths of a degree, so 0 to 180*16 is the upper half-arc. The shackle
    // is drawn first; its ends reach y 9, where the body drawn next begins.
    painter.drawArc(QRectF(9, 6, 5, 6), 0, 180 * 16);
    painter.setBrush(QColor(0xf0, 0xc0, 0x20));
    painter.drawRect(QRectF(8, 9, 7, 6));
  }
  return picture;
}

}  // namespace kovra::manager
