/*
 * Draws the two 16 by 16 row images on transparent, premultiplied ARGB images and wraps them as
 * icons. The listing image is at index 0 and the play image at index 1, matching the row values
 * kImageIdle and kImageExecuting.
 */
#include "monitor/unRowImages.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

namespace gw::monitor {

namespace {

const QColor kBlue(0x1F, 0x5F, 0xC8);

QImage EmptyImage() {
  QImage image(kRowImageSize, kRowImageSize, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  return image;
}

}  // namespace

QImage DrawListingImage() {
  QImage image = EmptyImage();
  QPainter painter(&image);
  // The frame: a light page with a darker border and a title strip.
  painter.setPen(QColor(0x8A, 0x93, 0xA0));
  painter.setBrush(QColor(0xF7, 0xF9, 0xFC));
  // With a one-pixel pen, a 13 by 13 rectangle at (1, 1) covers pixels 1 to 14. That leaves a
  // transparent margin one pixel wide.
  painter.drawRect(1, 1, 13, 13);
  painter.fillRect(2, 2, 12, 2, QColor(0xC9, 0xD6, 0xEA));
  // Four short lines, the second and the fourth indented.
  painter.setPen(Qt::NoPen);
  painter.setBrush(kBlue);
  const std::array<int, 4> indents = {0, 2, 0, 2};
  // The lines lie on rows 5, 7, 9 and 11. The indented lines start at x 6 and are 5 pixels long,
  // so every line ends at x 10.
  for (int i = 0; i < 4; ++i) painter.drawRect(4 + indents[i], 5 + 2 * i, 7 - indents[i], 1);
  return image;
}

QImage DrawPlayImage() {
  QImage image = EmptyImage();
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing);
  QPainterPath triangle;
  triangle.moveTo(4, 2);
  triangle.lineTo(14, 8);
  triangle.lineTo(4, 14);
  triangle.closeSubpath();
  // The outline is a darker shade of the fill blue, one pixel wide.
  painter.setPen(QPen(kBlue.darker(130), 1));
  painter.setBrush(kBlue);
  painter.drawPath(triangle);
  return image;
}

std::array<QIcon, 2> MakeRowIcons() {
  return {QIcon(QPixmap::fromImage(DrawListingImage())),
          QIcon(QPixmap::fromImage(DrawPlayImage()))};
}

}  // namespace gw::monitor
