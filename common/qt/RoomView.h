// RoomView: "방 현황" of both programs (a child window of Tarn_Server's
// frame, a window of Tarn_Relay's own), a table of the members of the rooms
// in use, one row each (the host first): room, role,
// address:port, the member's rate over the last seconds in the direction
// that matters (what a host sends up, what a viewer takes down: its reading
// in the RoomRates whose sums the status bar shows), its state, the room's bytes relayed and
// since when. Columns keep their widths as texts come and go; the selected
// member stays selected while it is there. A member that holds its
// room back is marked: "막힘" when its writes have been blocked (it takes
// nothing) for a second or more, or a frame has waited in its send queue
// that long, "느림" when a viewer takes far less than the room's fastest
// viewer; what waits in its queue is shown beside ("대기 3.2 MB, 4초"). The
// context menu's "연결 끊기" asks first (default 아니요), logs the
// operator's action ("127.0.0.3:50123 6 번방 뷰어 연결 끊기(운영자)") and
// ends the member's connection; its own thread then runs the usual
// disconnect processing, whose close line says it was the operator's
// ("127.0.0.3 접속 종료(운영자)").
//
// While shown it refreshes after each sample of the rates (every second,
// with the status bar) from a function that copies the rooms out (ControlRelay::RoomsInUse copies them under the room lock and
// returns), so no lock is held while it draws.
//
// UI thread only.
#pragma once

#include <QWidget>
#include <QString>
#include <QTableWidget>
#include <array>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "qt/RoomRates.h"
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

  // The columns, most important first: a narrow window hides them from
  // the end of this list.
  static constexpr std::array<Column, kColumns> kByPriority{kRoom, kRole, kAddress, kState, kRate, kRelayed, kSince};

  // How long a member's writes must stay blocked before it is marked.
  static constexpr std::chrono::seconds kBlockedFor{1};
  // A viewer is slow below this share of the fastest viewer of its room,
  // once that one takes at least kSlowFloor bytes a second.
  static constexpr double kSlowShare = 0.25;
  static constexpr double kSlowFloor = 4096;

  // `rooms` is called on every refresh, on the UI thread; it, `rates` (the
  // readings shown, sampled by their owner) and `log` must stay valid while
  // the window lives.
  RoomView(RoomSource rooms, const RoomRates& rates, OperatorLog log, QWidget* parent = nullptr);

  // Reads the rooms and shows their members, room by room in the order
  // given, each room's host first, each with its reading of the latest
  // sample of the rates (0 B/s for a member that came after it).
  void Refresh();
  // Refreshes when shown: the owner calls it after each sample of the
  // rates, so the rows and the status bar show the same readings.
  void RefreshIfShown() {
    if (isVisible()) Refresh();
  }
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

 protected:
  // Showing refreshes at once.
  void showEvent(QShowEvent* event) override;
  // A new width shows as many columns as fit (FitColumns).
  void resizeEvent(QResizeEvent* event) override;

 private:
  // What the window remembers of a member between refreshes.
  struct Track {
    std::weak_ptr<Peer> peer;  // tells a member from a later one at the same address in memory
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
  // Shows the columns that fit the table's width in the order of
  // kByPriority, hiding the least important first; room, role and the
  // whole address always show.
  void FitColumns();

  std::array<int, kColumns> needs_{};  // the width each column needs to show its texts
  RoomSource rooms_;
  const RoomRates& rates_;
  OperatorLog log_;
  std::map<const Peer*, Track> tracks_;
  std::vector<RowMember> row_members_;  // the member of each row
};

}  // namespace tarn
