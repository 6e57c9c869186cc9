#include "WindowPlacement.h"

#include <QMdiArea>
#include <QScreen>
#include <QTimer>
#include <algorithm>

#include "Settings.h"

namespace tarn {

QRect FitInto(const QRect& wanted, const QRect& available) {
  const int width = std::min(wanted.width(), available.width());
  const int height = std::min(wanted.height(), available.height());
  const int x = std::clamp(wanted.x(), available.left(), available.left() + available.width() - width);
  const int y = std::clamp(wanted.y(), available.top(), available.top() + available.height() - height);
  return {x, y, width, height};
}

void RestorePlacement(QWidget* window, const QString& name) {
  if (const QByteArray saved = ReadWindowPlacement(name); !saved.isEmpty()) window->restoreGeometry(saved);
  if (window->isMaximized()) return;
  if (const QScreen* screen = window->screen()) {
    window->setGeometry(FitInto(window->geometry(), screen->availableGeometry()));
  }
}

void SavePlacement(const QWidget* window, const QString& name) { WriteWindowPlacement(name, window->saveGeometry()); }

void KeepInsideArea(QMdiSubWindow* child) {
  QObject::connect(child, &QMdiSubWindow::windowStateChanged, child, [child](Qt::WindowStates, Qt::WindowStates now) {
    if (now & (Qt::WindowMinimized | Qt::WindowMaximized)) return;
    // After the area has laid the restored child out.
    QTimer::singleShot(0, child, [child] {
      if (const QMdiArea* area = child->mdiArea()) {
        child->setGeometry(FitInto(child->geometry(), area->viewport()->rect()));
      }
    });
  });
}

}  // namespace tarn
