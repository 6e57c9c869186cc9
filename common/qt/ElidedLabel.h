// A one-line label that takes the room its layout leaves it and never asks
// for more: a text too long for that room is drawn cut short with "…", and
// the whole text belongs in its tooltip. So a long address line cannot widen the
// window or push the buttons beside it away.
//
// UI thread only.
#pragma once

#include <QLabel>

namespace tarn {

class ElidedLabel : public QLabel {
  Q_OBJECT
 public:
  explicit ElidedLabel(QWidget* parent = nullptr);

  QSize minimumSizeHint() const override;
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
};

}  // namespace tarn
