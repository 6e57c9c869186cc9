#include "uRooms.h"

#include <QCloseEvent>

namespace tarn {

TfrmRooms::TfrmRooms(RoomView::RoomSource rooms, const RoomRates& rates, RoomView::OperatorLog log, QWidget* parent)
    : ChildWindow(parent),
      view(new RoomView(std::move(rooms), rates, std::move(log))),
      ListRooms(view->ListRooms) {
  setObjectName("frmRooms");
  setWindowTitle(QStringLiteral("방 현황"));
  setWidget(view);
  resize(760, 260);
}

void TfrmRooms::closeEvent(QCloseEvent* event) {
  // The close is refused and the window hidden instead, which runs hideEvent and so stops the
  // timer.
  event->ignore();
  hide();
}

}  // namespace tarn
