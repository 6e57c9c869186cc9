// TfrmRooms: "방 현황", a child window of Tarn_Server's frame that lists the
// rooms in use: room, host address, viewer count, viewer addresses, bytes
// relayed and since when. While shown it refreshes every second from a
// function that copies the rooms out (ControlRelay::RoomsInUse copies them
// under the room lock and returns), so no lock is held while it draws.
//
// UI thread only.
#pragma once

#include <QMdiSubWindow>
#include <QString>
#include <QTableWidget>
#include <QTimer>
#include <functional>
#include <vector>

#include "RelayStats.h"

namespace tarn {

class TfrmRooms : public QMdiSubWindow {
  Q_OBJECT

 public:
  using RoomSource = std::function<std::vector<RoomStatus>()>;

  // The table's columns, left to right.
  enum Column { kRoom, kHost, kViewerCount, kViewers, kRelayed, kSince, kColumns };

  // `rooms` is called on every refresh, on the UI thread; it must stay
  // callable while the window lives.
  explicit TfrmRooms(RoomSource rooms, QWidget* parent = nullptr);

  // Reads the rooms and shows them, one row each, in the order given.
  void Refresh();

  // The rooms; read-only, whole rows selected.
  QTableWidget* ListRooms;
  // Ticks every second while the window is shown; each tick refreshes.
  QTimer* Timer1;

 protected:
  // Closing only hides the window; the frame's "방 현황" shows it again.
  void closeEvent(QCloseEvent* event) override;
  // Showing refreshes at once and starts Timer1; hiding stops it.
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  // Puts `text` into the cell, reusing its item, so a selection survives
  // the refresh.
  void SetCell(int row, Column column, const QString& text);

  RoomSource rooms_;
};

}  // namespace tarn
