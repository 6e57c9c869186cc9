/*
 * Draws a label's text cut short with an ellipsis when it is wider than the label, while text()
 * stays whole.
 */
#include "qt/ElidedLabel.h"

#include <QPainter>
#include <QStyle>

namespace tarn {

ElidedLabel::ElidedLabel(QWidget* parent) : QLabel(parent) {
  // Ignored makes layouts disregard the width hint, so a long text neither widens the window nor
  // keeps it from shrinking.
  setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
}

QSize ElidedLabel::minimumSizeHint() const { return {0, QLabel::minimumSizeHint().height()}; }

QSize ElidedLabel::sizeHint() const { return {0, QLabel::sizeHint().height()}; }

void ElidedLabel::paintEvent(QPaintEvent* event) {
  const QRect room = contentsRect();
  if (fontMetrics().horizontalAdvance(text()) <= room.width()) {
    QLabel::paintEvent(event);  // whole: drawn as any label, selectable
    return;
  }
  QPainter painter(this);
  const QString shown = fontMetrics().elidedText(text(), Qt::ElideRight, room.width());
  style()->drawItemText(&painter, room, static_cast<int>(alignment()), palette(), isEnabled(), shown,
                        foregroundRole());
}

}  // namespace tarn
