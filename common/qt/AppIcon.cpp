#include "qt/AppIcon.h"

#include <QPainter>
#include <QPixmap>
#include <QSvgRenderer>

namespace tarn {

QIcon TarnIcon() {
  // Drawn here rather than through Qt's SVG icon plugin, which a machine
  // may not have.
  QSvgRenderer renderer(QStringLiteral(":/tarn/tarn.svg"));
  QIcon icon;
  for (const int size : {16, 24, 32, 48, 64, 128, 256}) {
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    renderer.render(&painter);
    painter.end();
    icon.addPixmap(pixmap);
  }
  return icon;
}

}  // namespace tarn
