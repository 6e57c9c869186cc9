#include "qt/TopStrip.h"

#include <QHBoxLayout>

namespace tarn {

TopStrip::TopStrip(QWidget* parent)
    : QWidget(parent),
      CheckBox1(new QCheckBox(QStringLiteral("기타정보(&O)"), this)),
      lbl_server(new ElidedLabel(this)),
      Button2(new QPushButton(QStringLiteral("서비스 포트변경(&P)"), this)),
      Button1(new QPushButton(QStringLiteral("아이피정보확인(&I)"), this)) {
  setObjectName("Panel1");
  CheckBox1->setObjectName("CheckBox1");
  lbl_server->setObjectName("lbl_server");
  Button2->setObjectName("Button2");
  Button1->setObjectName("Button1");

  CheckBox1->setChecked(true);
  lbl_server->setStyleSheet("color: blue;");
  lbl_server->setTextInteractionFlags(Qt::TextSelectableByMouse);
  Button2->setMinimumWidth(104);
  Button1->setMinimumWidth(99);

  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(5, 1, 4, 1);
  layout->setSpacing(6);
  layout->addWidget(CheckBox1);
  layout->addWidget(lbl_server, 1);  // the label takes the room between; the buttons stay right, whole
  layout->addWidget(Button2);
  layout->addWidget(Button1);
}

}  // namespace tarn
