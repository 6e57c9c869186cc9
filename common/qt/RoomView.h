// RoomView: "방 현황" of both programs (a child window of Tarn_Server's
// frame, a window of Tarn_Relay's own), a table of the members of the rooms
// in use, one row each (the host first): room, role,
// address:port, the member's rate over the last seconds in the direction
// that matters (what a host sends up, what a viewer takes down; the same
// RateMeter as the status bar's), its state, the room's bytes relayed and
// since when. Columns keep their widths as texts come and go; the selected
// member stays selected while it is there. A member that holds its
// room back is marked: "막힘" when its writes have been blocked (it takes
// nothing) for a second or more, or a frame has waited in its send queue
// that long, "느림" when a viewer takes far less than the room's fastest
// viewer; what waits in its queue is shown beside ("대기 3.2 MB, 4초"). The
// context menu's "연결 끊기" asks first (default 아니요), logs the
// operator's action ("127.0.0.3:50123 6 번방 뷰어 연결 끊기(운영자)") and
// ends the member's connection; its own thread then runs the usual
// disconnect processing and logs it.
//
// While shown it refreshes every second from a function that copies the
// rooms out (ControlRelay::RoomsInUse copies them under the room lock and
// returns), so no lock is held while it draws.
//
// UI thread only.
#pragma once

#include <QWidget>
#include <QString>
#include <QTableWidget>
#include <QTimer>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "stats/RateMeter.h"
#include "stats/RelayStats.h"

namespace tarn {

class RoomView : public QWidget {
  Q_OBJECT

 public:
  using RoomSource = std::function<std::vector<RoomStatus>()>;
  // Where the line of an operator's action goes (the program's log).
  using OperatorLog = std::function<void(const QString&)>;
  using Clock = std::chrono::steady_clock;

  // The table's columns, left to right.
  enum Column { kRoom, kRole, kAddress, kRate, kState, kRelayed, kSince, kColumns };

  // How long a member's writes must stay blocked before it is marked.
  static constexpr std::chrono::seconds kBlockedFor{1};
  // A viewer is slow below this share of the fastest viewer of its room,
  // once that one takes at least kSlowFloor bytes a second.
  static constexpr double kSlowShare = 0.25;
  static constexpr double kSlowFloor = 4096;

  // `rooms` is called on every refresh, on the UI thread; it and `log`
  // must stay callable while the window lives.
  RoomView(RoomSource rooms, OperatorLog log, QWidget* parent = nullptr);

  // Reads the rooms and shows their members, room by room in the order
  // given, each room's host first.
  void Refresh();
  // "연결 끊기": asks whether to end the connection of the member on `row`
  // (default 아니요) and on Yes logs the operator's action and ends it.
  // Returns whether it was ended: false when the answer was not Yes, there
  // is no such row or the member is gone already.
  bool DisconnectRow(int row);
  // "127.0.0.3:50123 6 번방 뷰어 연결 끊기(운영자)"
  static QString OperatorEndLine(const QString& member, std::int32_t room, bool host);

  // The members; read-only, whole rows selected; the context menu has
  // "연결 끊기".
  QTableWidget* ListRooms;
  // Ticks every second while the window is shown; each tick refreshes.
  QTimer* Timer1;

 protected:
  // Showing refreshes at once and starts Timer1; hiding stops it.
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  // What the window remembers of a member between refreshes.
  struct Track {
    std::weak_ptr<Peer> peer;  // tells a member from a later one at the same address in memory
    bool host = false;         // what `rate` counts: bytes read from a host, written to a viewer
    RateMeter rate;
    std::optional<Clock::time_point> blocked_since;
    bool seen = false;  // in the latest refresh
  };

  // Puts `text` into the cell, reusing its item, so a selection survives
  // the refresh.
  void SetCell(int row, Column column, const QString& text);
  // Shows the context menu for the row at `pos`.
  void ShowMenu(const QPoint& pos);
  // What a row shows of its member, for the question and the log line.
  struct RowMember {
    std::weak_ptr<Peer> peer;
    QString address;  // address:port as the row shows it
    std::int32_t room = 0;
    bool host = false;
  };
  // Asks, logs and ends `member`'s connection; false when not.
  bool AskAndDisconnect(const RowMember& member);
  // Fixed widths for the columns whose texts come and go.
  void FixColumnWidths();

  RoomSource rooms_;
  OperatorLog log_;
  std::map<const Peer*, Track> tracks_;
  std::vector<RowMember> row_members_;  // the member of each row
};

}  // namespace tarn
