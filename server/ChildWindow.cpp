#include "ChildWindow.h"

namespace tarn {

bool ChildWindow::focusNextPrevChild(bool next) {
  QWidget* const from = focusWidget() ? focusWidget() : this;
  for (QWidget* candidate = next ? from->nextInFocusChain() : from->previousInFocusChain(); candidate != from;
       candidate = next ? candidate->nextInFocusChain() : candidate->previousInFocusChain()) {
    const bool reachable = (candidate->focusPolicy() & Qt::TabFocus) && candidate->isVisible() &&
                           candidate->isEnabled() && !candidate->focusProxy();
    if (!reachable) continue;
    candidate->setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
    return true;
  }
  return false;
}

}  // namespace tarn
