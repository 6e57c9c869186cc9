// TfrmRooms: "방 현황" of Tarn_Server, a child window of the main frame that
// holds the RoomView of the control relay's rooms.
//
// UI thread only.
#pragma once

#include "ChildWindow.h"

#include "qt/RoomView.h"

namespace tarn {

class TfrmRooms : public ChildWindow {
  Q_OBJECT

 public:
  using Column = RoomView::Column;
  static constexpr Column kRoom = RoomView::kRoom, kRole = RoomView::kRole, kAddress = RoomView::kAddress,
                          kRate = RoomView::kRate, kState = RoomView::kState, kRelayed = RoomView::kRelayed,
                          kSince = RoomView::kSince, kColumns = RoomView::kColumns;

  // As RoomView's: `rooms`, `rates` and `log` must stay valid while the window lives.
  TfrmRooms(RoomView::RoomSource rooms, const RoomRates& rates, RoomView::OperatorLog log, QWidget* parent = nullptr);

  // RoomView::Refresh and RoomView::DisconnectRow.
  void Refresh() { view->Refresh(); }
  bool DisconnectRow(int row) { return view->DisconnectRow(row); }

  RoomView* view;
  // The view's table.
  QTableWidget* ListRooms;

 protected:
  // Closing only hides the window; the frame's "방 현황" shows it again.
  void closeEvent(QCloseEvent* event) override;
};

}  // namespace tarn
