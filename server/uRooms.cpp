#include "uRooms.h"

#include <QCloseEvent>

namespace tarn {

TfrmRooms::TfrmRooms(RoomView::RoomSource rooms, RoomView::OperatorLog log, QWidget* parent)
    : QMdiSubWindow(parent),
      view(new RoomView(std::move(rooms), std::move(log))),
      ListRooms(view->ListRooms),
      Timer1(view->Timer1) {
  setObjectName("frmRooms");
  setWindowTitle(QStringLiteral("방 현황"));
  setWidget(view);
  resize(760, 260);
}

void TfrmRooms::closeEvent(QCloseEvent* event) {
  event->ignore();
  hide();
}

}  // namespace tarn
