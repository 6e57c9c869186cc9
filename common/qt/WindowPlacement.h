// Where the windows go: inside the screen's available area whatever its
// size and scale factor, and back where the operator left them.
//
// UI thread only.
#pragma once

#include <QMdiSubWindow>
#include <QRect>
#include <QString>
#include <QWidget>
#include <memory>

namespace tarn {

// `wanted` moved, and shrunk where it is larger, so that it lies inside
// `available`.
QRect FitInto(const QRect& wanted, const QRect& available);

// The program's own state file for window placement:
// $XDG_STATE_HOME/tarn/windows.conf (default ~/.local/state/tarn/windows.conf).
QString PlacementFile();

// Gives `window` the geometry and maximised state saved under `name` by
// SavePlacement, if any, and fits it, its frame included, into its
// screen's available area either way (FitFrameToScreen: maximised when too
// large; the placement it was given stands when nothing was saved).
void RestorePlacement(QWidget* window, const QString& name);

// Saves `window`'s geometry and maximised state under `name`, in the state
// file (PlacementFile), never in the settings file. A file that cannot be
// written is no error: placement is a nicety.
void SavePlacement(const QWidget* window, const QString& name);

// Whether another running program holds the placement of `name` (a second
// instance of the same program): the first caller in a process takes the
// hold, in a lock file beside PlacementFile, for as long as the process runs.
bool AnotherInstanceHolds(const QString& name);

// Moves `window` a title bar's height right and down, inside its screen, so
// that a second instance does not open exactly over the first.
void OffsetFromFirstInstance(QWidget* window);

// Fits `child` into the visible part of its MDI area whenever it is shown
// again in its normal state (after being minimised or maximised).
void KeepInsideArea(QMdiSubWindow* child);

}  // namespace tarn
