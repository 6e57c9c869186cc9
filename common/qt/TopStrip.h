// The strip along the top of both main windows: the log switch, the address
// label and the two buttons, kept at the right edge.
//
// UI thread only.
#pragma once

#include <QCheckBox>
#include <QPushButton>
#include <QWidget>

#include "qt/ElidedLabel.h"

namespace tarn {

class TopStrip : public QWidget {
  Q_OBJECT

 public:
  explicit TopStrip(QWidget* parent = nullptr);

  // "기타정보": while ticked, the log shows its connection lines; unticked,
  // it keeps them hidden. Ticked at start.
  QCheckBox* CheckBox1;
  // Shows the addresses after Button1 is pressed; empty at start. Takes the
  // room between the switch and the buttons, cut short with its whole text
  // as tooltip when longer.
  ElidedLabel* lbl_server;
  // "서비스 포트변경": the port change.
  QPushButton* Button2;
  // "아이피정보확인": the address display.
  QPushButton* Button1;
};

}  // namespace tarn
