#include "qt/WindowPlacement.h"

#include <QDir>
#include <QFileInfo>
#include <QLockFile>
#include <QMdiArea>
#include <QScreen>
#include <QSettings>
#include <QTimer>
#include <algorithm>
#include <map>

#include "qt/FrameFit.h"

namespace tarn {
namespace {

QByteArray ReadWindowPlacement(const QString& window) {
  QSettings state(PlacementFile(), QSettings::IniFormat);
  // A missing key yields an empty array, which RestorePlacement takes as nothing saved.
  return state.value(QStringLiteral("Windows/") + window).toByteArray();
}

void WriteWindowPlacement(const QString& window, const QByteArray& placement) {
  QSettings state(PlacementFile(), QSettings::IniFormat);
  state.setValue(QStringLiteral("Windows/") + window, placement);
}

}  // namespace

QString PlacementFile() {
  // The XDG base directories: a relative $XDG_STATE_HOME counts as unset.
  QString state_home = QString::fromLocal8Bit(qgetenv("XDG_STATE_HOME"));
  if (state_home.isEmpty() || QDir::isRelativePath(state_home)) state_home = QDir::homePath() + "/.local/state";
  return state_home + QStringLiteral("/tarn/windows.conf");
}

QRect FitInto(const QRect& wanted, const QRect& available) {
  const int width = std::min(wanted.width(), available.width());
  const int height = std::min(wanted.height(), available.height());
  // The size is cut first, so the upper bound never falls below the lower one, as std::clamp
  // requires. With 1920 available from 0, a window 400 wide wanted at 1800 lands at 1920 - 400 =
  // 1520.
  const int x = std::clamp(wanted.x(), available.left(), available.left() + available.width() - width);
  const int y = std::clamp(wanted.y(), available.top(), available.top() + available.height() - height);
  return {x, y, width, height};
}

void RestorePlacement(QWidget* window, const QString& name) {
  if (const QByteArray saved = ReadWindowPlacement(name); !saved.isEmpty()) window->restoreGeometry(saved);
  FitFrameToScreen(window);  // its frame included, maximised when too large
}

void SavePlacement(const QWidget* window, const QString& name) { WriteWindowPlacement(name, window->saveGeometry()); }

bool AnotherInstanceHolds(const QString& name) {
  // Held until the process ends: the lock file names this process, and a
  // lock left by one that died is taken over.
  static std::map<QString, std::unique_ptr<QLockFile>> held;
  if (auto found = held.find(name); found != held.end()) return !found->second->isLocked();
  const QString folder = QFileInfo(PlacementFile()).absolutePath();
  QDir().mkpath(folder);
  auto lock = std::make_unique<QLockFile>(folder + QStringLiteral("/") + name + QStringLiteral(".lock"));
  lock->setStaleLockTime(0);  // only a dead holder's lock is stale
  const bool taken = lock->tryLock(0);
  held.emplace(name, std::move(lock));
  return !taken;
}

void OffsetFromFirstInstance(QWidget* window) {
  if (window->isMaximized()) return;  // a maximised window has its frame's place
  const int step = std::max(24, window->frameGeometry().height() - window->geometry().height());
  QRect moved = window->geometry().translated(step, step);
  if (const QScreen* screen = window->screen()) moved = FitInto(moved, screen->availableGeometry());
  window->setGeometry(moved);
}

void KeepInsideArea(QMdiSubWindow* child) {
  QObject::connect(child, &QMdiSubWindow::windowStateChanged, child, [child](Qt::WindowStates, Qt::WindowStates now) {
    if (now & (Qt::WindowMinimized | Qt::WindowMaximized)) return;
    // After the area has laid the restored child out.
    QTimer::singleShot(0, child, [child] {
      // The child may have left its area before the timer fires; if the child itself is destroyed,
      // Qt drops the call because the child is its context.
      if (const QMdiArea* area = child->mdiArea()) {
        child->setGeometry(FitInto(child->geometry(), area->viewport()->rect()));
      }
    });
  });
}

}  // namespace tarn
