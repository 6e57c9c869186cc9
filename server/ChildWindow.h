// ChildWindow: a child window of Tarn_Server's frame through which Tab
// passes. A plain MDI child keeps Tab among its own controls, so the
// operator could never Tab out of it; this one moves on along the frame's
// order (the strip, then the other children shown) at its last control, and
// Shift+Tab back at its first.
//
// UI thread only.
#pragma once

#include <QMdiSubWindow>

namespace tarn {

class ChildWindow : public QMdiSubWindow {
  Q_OBJECT

 public:
  explicit ChildWindow(QWidget* parent = nullptr) : QMdiSubWindow(parent) {}

 protected:
  // Gives focus to the next (or previous) control in the frame's order that
  // Tab may reach, in this child or out of it; false when there is none.
  bool focusNextPrevChild(bool next) override;
};

}  // namespace tarn
