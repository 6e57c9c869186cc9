// Fitting a top-level window into its screen with the window manager's
// frame (title bar and borders) counted, so that its title bar, with the
// buttons to move and close it, is always on the screen, at any scale.
//
// FitFrame is a pure function, safe on any thread; the others are UI thread
// only.
#pragma once

#include <QMargins>
#include <QRect>
#include <QWidget>

namespace tarn {

// Where a window goes: its geometry without the frame, and whether it opens
// maximised (its designed size does not fit; `client` is then the largest
// that fits, kept for when it is restored).
struct FrameFit {
  QRect client;
  bool maximised = false;
};

// `client` (the window's geometry without its frame) with `margins` (the
// frame around it) moved, so that the whole frame lies inside `available`.
// A frame larger than `available` either way gives maximised, with the
// largest client that fits. All in the same logical pixels.
FrameFit FitFrame(const QRect& client, const QMargins& margins, const QRect& available);

// The frame's width on each side of `window`: measured once the window
// manager has framed it, else a common frame's (a title bar of 32 device
// pixels, borders of 4) in the window's logical pixels.
QMargins FrameMargins(const QWidget* window);

// FitFrame for `window` on its screen's available area, applied: its
// geometry fitted, or maximised (with the fitted geometry as its normal
// one). A window already maximised is left as it is.
void FitFrameToScreen(QWidget* window);

}  // namespace tarn
