/*
 * Works out where a window's client area has to go so that the frame drawn around it stays on the
 * screen. FitFrameToScreen takes the window's geometry, gets the frame widths from FrameMargins
 * and passes both to FitFrame, which does the arithmetic and touches no widget.
 */
#include "qt/FrameFit.h"

#include <QScreen>
#include <algorithm>
#include <cmath>

namespace tarn {
namespace {

// A common window manager's frame, in device pixels.
constexpr int kTitleBarPixels = 32;
constexpr int kBorderPixels = 4;

}  // namespace

FrameFit FitFrame(const QRect& client, const QMargins& margins, const QRect& available) {
  const QRect frame = client.marginsAdded(margins);
  if (frame.width() > available.width() || frame.height() > available.height()) {
    return {.client = available.marginsRemoved(margins), .maximised = true};
  }
  // The limit uses width() because QRect::right() is left + width - 1. A screen from 0, 1920 wide,
  // and a frame of 800 allow x up to 1120. The size check above keeps this limit from dropping
  // below the left edge, which std::clamp requires.
  const int x = std::clamp(frame.x(), available.left(), available.left() + available.width() - frame.width());
  const int y = std::clamp(frame.y(), available.top(), available.top() + available.height() - frame.height());
  return {.client = QRect(QPoint(x, y), frame.size()).marginsRemoved(margins), .maximised = false};
}

QMargins FrameMargins(const QWidget* window) {
  const QRect frame = window->frameGeometry();
  const QRect client = window->geometry();
  if (window->isVisible() && frame != client) {
    return {client.left() - frame.left(), client.top() - frame.top(), frame.right() - client.right(),
            frame.bottom() - client.bottom()};
  }
  const double ratio = std::max(window->devicePixelRatioF(), 1.0);
  // Rounded up so that the estimate is not too small: at a ratio of 1.5 the 32 pixel title bar
  // gives 21.33, hence 22.
  const auto logical = [ratio](int pixels) { return static_cast<int>(std::ceil(pixels / ratio)); };
  return {logical(kBorderPixels), logical(kTitleBarPixels), logical(kBorderPixels), logical(kBorderPixels)};
}

void FitFrameToScreen(QWidget* window) {
  if (window->isMaximized()) return;
  const QScreen* screen = window->screen();
  if (!screen) return;
  const FrameFit fit = FitFrame(window->geometry(), FrameMargins(window), screen->availableGeometry());
  window->setGeometry(fit.client);
  if (fit.maximised) window->setWindowState(window->windowState() | Qt::WindowMaximized);
}

}  // namespace tarn
