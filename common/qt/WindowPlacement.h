// Where the windows go: inside the screen's available area whatever its
// size and scale factor, and back where the operator left them.
//
// UI thread only.
#pragma once

#include <QMdiSubWindow>
#include <QRect>
#include <QString>
#include <QWidget>

namespace tarn {

// `wanted` moved, and shrunk where it is larger, so that it lies inside
// `available`.
QRect FitInto(const QRect& wanted, const QRect& available);

// Gives `window` the geometry and maximised state saved under `name` by
// SavePlacement, if any, and fits it into its screen's available area
// either way (the placement it was given stands when nothing was saved).
void RestorePlacement(QWidget* window, const QString& name);

// Saves `window`'s geometry and maximised state under `name`, in a group of
// the settings file of its own. A file that cannot be written is no error.
void SavePlacement(const QWidget* window, const QString& name);

// Fits `child` into the visible part of its MDI area whenever it is shown
// again in its normal state (after being minimised or maximised).
void KeepInsideArea(QMdiSubWindow* child);

}  // namespace tarn
