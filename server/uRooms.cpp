/*
 * Turns snapshots of the rooms into a table and judges which members take their data too slowly. A
 * refresh copies the rooms, adds a byte count for each live member to its history in tracks_,
 * works out rate and state, and then writes the cells. tracks_ lasts from one refresh to the next,
 * while row_peers_ is rebuilt with the rows, so that a row number leads back to its connection.
 * Showing the window starts the timer and hiding stops it.
 */
#include "uRooms.h"

#include <QBrush>
#include <QCloseEvent>
#include <QColor>
#include <QDateTime>
#include <QHeaderView>
#include <QMenu>
#include <algorithm>

#include "net/Peer.h"
#include "qt/RelayStatusBar.h"

namespace tarn {
namespace {

// `when` in local time, to the second.
QString LocalTime(std::chrono::system_clock::time_point when) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
  return QDateTime::fromMSecsSinceEpoch(ms).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

// Whether `a` and `b` share one owner (are the same object's pointers).
bool SameOwner(const std::weak_ptr<Peer>& a, const std::shared_ptr<Peer>& b) {
  // Neither owner ordering before the other means one control block. This holds for an expired or
  // empty weak_ptr too, so a new Track, whose peer is empty, does not match a live member.
  return !a.owner_before(b) && !b.owner_before(a);
}

}  // namespace

TfrmRooms::TfrmRooms(RoomSource rooms, QWidget* parent)
    : QMdiSubWindow(parent), ListRooms(new QTableWidget(0, kColumns, this)), Timer1(new QTimer(this)),
      rooms_(std::move(rooms)) {
  setObjectName("frmRooms");
  setWindowTitle(QStringLiteral("방 현황"));
  ListRooms->setObjectName("ListRooms");
  ListRooms->setHorizontalHeaderLabels({QStringLiteral("방"), QStringLiteral("역할"), QStringLiteral("주소"),
                                        QStringLiteral("전송 속도"), QStringLiteral("상태"),
                                        QStringLiteral("중계량"), QStringLiteral("시작 시각")});
  ListRooms->setEditTriggers(QAbstractItemView::NoEditTriggers);
  ListRooms->setSelectionBehavior(QAbstractItemView::SelectRows);
  ListRooms->setSelectionMode(QAbstractItemView::SingleSelection);
  ListRooms->setContextMenuPolicy(Qt::CustomContextMenu);
  ListRooms->verticalHeader()->hide();
  QHeaderView* header = ListRooms->horizontalHeader();
  header->setSectionResizeMode(QHeaderView::ResizeToContents);
  header->setSectionResizeMode(kAddress, QHeaderView::Stretch);
  connect(ListRooms, &QWidget::customContextMenuRequested, this, &TfrmRooms::ShowMenu);
  setWidget(ListRooms);
  resize(760, 260);

  Timer1->setObjectName("Timer1");
  Timer1->setInterval(1000);
  connect(Timer1, &QTimer::timeout, this, &TfrmRooms::Refresh);
}

void TfrmRooms::Refresh() {
  const std::vector<RoomStatus> rooms = rooms_();  // a copy: no lock from here on
  const Clock::time_point now = Clock::now();
  // The marks go down here and up again for members whose Peer is still alive; entries left down
  // are erased after the loop.
  for (auto& [key, track] : tracks_) track.seen = false;

  struct Row {
    const RoomStatus* room;
    const MemberStatus* member;
    double rate = 0;
    bool blocked = false;
    bool slow = false;
    SendQueueState queued;  // what waits to be written to it
  };
  std::vector<Row> rows;
  for (const RoomStatus& room : rooms) {
    const std::size_t first = rows.size();
    double fastest_viewer = 0;
    for (const bool host : {true, false}) {
      for (const MemberStatus& member : room.members) {
        if (member.host != host) continue;
        Row row{.room = &room, .member = &member};
        // A member whose Peer has gone still gets a row, with rate 0 and no queue figures.
        if (const std::shared_ptr<Peer> peer = member.peer.lock()) {
          Track& track = tracks_[peer.get()];
          // Starting afresh also protects the subtraction below: the counts are unsigned, so a new
          // connection's small count minus an old large one would wrap to a huge rate.
          if (!SameOwner(track.peer, peer)) track = Track{.peer = peer};
          track.seen = true;
          const Connection& connection = peer->connection();
          // The front sample is dropped only while the second is also at least 5 seconds old. With
          // samples at 0 to 6 seconds, the one at 0 goes and the rate covers 1 to 6. Two samples
          // stay however old they are, so the first refresh after a long pause averages over the
          // pause.
          track.written.emplace_back(now, connection.bytes_written());
          while (track.written.size() > 2 && now - track.written[1].first >= kRateSpan) track.written.pop_front();
          const auto& [then, written_then] = track.written.front();
          const double seconds = std::chrono::duration<double>(now - then).count();
          // A first sample is compared with itself, giving 0 seconds; the guard avoids that
          // division and leaves the rate at 0. Otherwise 500000 bytes over 5 seconds give 100000 a
          // second.
          if (seconds > 0.1) row.rate = static_cast<double>(track.written.back().second - written_then) / seconds;
          if (connection.WriteWouldBlock()) {
            // Time counts from the first refresh that saw the writes blocked, so this test marks a
            // member only at a later refresh, at least a second on.
            if (!track.blocked_since) track.blocked_since = now;
            row.blocked = now - *track.blocked_since >= kBlockedFor;
          } else {
            track.blocked_since.reset();
          }
          // Frames waiting in its queue that long are as telling.
          row.queued = connection.SendQueueNow();
          if (row.queued.oldest_age >= kBlockedFor) row.blocked = true;
        }
        if (!member.host) fastest_viewer = std::max(fastest_viewer, row.rate);
        rows.push_back(row);
      }
    }
    if (fastest_viewer >= kSlowFloor) {
      // The fastest rate is known only once the whole room is read, hence a second loop from the
      // room's first row. With the fastest viewer at 8000 bytes a second, those under 2000 are
      // slow; a lone viewer never is.
      for (std::size_t i = first; i < rows.size(); ++i) {
        rows[i].slow = !rows[i].member->host && rows[i].rate < fastest_viewer * kSlowShare;
      }
    }
  }
  std::erase_if(tracks_, [](const auto& entry) { return !entry.second.seen; });

  ListRooms->setRowCount(static_cast<int>(rows.size()));
  row_peers_.clear();
  for (int index = 0; index < static_cast<int>(rows.size()); ++index) {
    const Row& row = rows[static_cast<std::size_t>(index)];
    const MemberStatus& member = *row.member;
    row_peers_.push_back(member.peer);
    SetCell(index, kRoom, QString::number(row.room->room));
    SetCell(index, kRole, member.host ? QStringLiteral("호스트") : QStringLiteral("뷰어"));
    const QString address = QString::fromStdString(member.address);
    // An IPv6 address in brackets, so that its port stands apart: [::1]:50000.
    SetCell(index, kAddress,
            (address.contains(':') ? '[' + address + ']' : address) + ':' + QString::number(member.port));
    SetCell(index, kRate, FormatByteRate(row.rate));
    QString state = row.blocked ? QStringLiteral("막힘") : row.slow ? QStringLiteral("느림") : QString();
    if (!state.isEmpty() && row.queued.frames > 0) {
      // What waits for a marked member, and for how long: "막힘 · 대기 3.2 MB, 4초".
      const auto waited = std::chrono::duration_cast<std::chrono::seconds>(row.queued.oldest_age).count();
      state += QStringLiteral(" · 대기 %1, %2초").arg(FormatByteCount(row.queued.bytes)).arg(waited);
    }
    SetCell(index, kState, state);
    SetCell(index, kRelayed, FormatByteCount(row.room->bytes_relayed));
    SetCell(index, kSince, LocalTime(row.room->since));
    // A member that holds its room back stands out on its whole row.
    const bool marked = row.blocked || row.slow;
    // Each column's item exists because the SetCell calls above filled all seven. The empty brush
    // takes the colours off a row that was marked before.
    for (int column = 0; column < kColumns; ++column) {
      QTableWidgetItem* item = ListRooms->item(index, column);
      item->setBackground(marked ? QBrush(QColor(0xff, 0xcd, 0xd2)) : QBrush());
      item->setForeground(marked ? QBrush(QColor(0xb7, 0x1c, 0x1c)) : QBrush());
    }
  }
}

bool TfrmRooms::DisconnectRow(int row) {
  if (row < 0 || row >= static_cast<int>(row_peers_.size())) return false;
  return Disconnect(row_peers_[static_cast<std::size_t>(row)]);
}

bool TfrmRooms::Disconnect(const std::weak_ptr<Peer>& member) {
  const std::shared_ptr<Peer> peer = member.lock();
  if (!peer || peer->connection().IsShutDown()) return false;
  peer->connection().Shutdown();  // its own thread ends it as any other ending
  return true;
}

void TfrmRooms::ShowMenu(const QPoint& pos) {
  const int row = ListRooms->rowAt(pos.y());
  if (row < 0 || row >= static_cast<int>(row_peers_.size())) return;
  ListRooms->selectRow(row);
  // The member is taken now: a refresh while the menu is open may move rows.
  const std::weak_ptr<Peer> member = row_peers_[static_cast<std::size_t>(row)];
  QMenu menu(this);
  QAction* disconnect = menu.addAction(QStringLiteral("연결 끊기"));
  disconnect->setObjectName("actDisconnect");
  // The menu runs its own event loop, in which Timer1 still ticks, so the action holds a weak
  // pointer; if the member is gone by then, nothing happens.
  connect(disconnect, &QAction::triggered, this, [member] { Disconnect(member); });
  menu.exec(ListRooms->viewport()->mapToGlobal(pos));
}

void TfrmRooms::SetCell(int row, Column column, const QString& text) {
  QTableWidgetItem* item = ListRooms->item(row, column);
  if (!item) {
    item = new QTableWidgetItem;
    // Alignment is set once, since an item stays in its column; the table owns the item after
    // setItem.
    const bool number = column == kRoom || column == kRate || column == kRelayed;
    item->setTextAlignment(Qt::AlignVCenter | (number ? Qt::AlignRight : Qt::AlignLeft));
    ListRooms->setItem(row, column, item);
  }
  item->setText(text);
}

void TfrmRooms::closeEvent(QCloseEvent* event) {
  // The close is refused and the window hidden instead, which runs hideEvent and so stops the
  // timer.
  event->ignore();
  hide();
}

void TfrmRooms::showEvent(QShowEvent* event) {
  QMdiSubWindow::showEvent(event);
  Refresh();
  Timer1->start();
}

void TfrmRooms::hideEvent(QHideEvent* event) {
  Timer1->stop();
  QMdiSubWindow::hideEvent(event);
}

}  // namespace tarn
