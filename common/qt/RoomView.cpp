#include "qt/RoomView.h"

#include <QBrush>
#include <QVBoxLayout>
#include <QColor>
#include <QDateTime>
#include <QHeaderView>
#include <QMenu>
#include <QScrollBar>
#include <QMessageBox>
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
  return !a.owner_before(b) && !b.owner_before(a);
}

}  // namespace

RoomView::RoomView(RoomSource rooms, const RoomRates& rates, OperatorLog log, QWidget* parent)
    : QWidget(parent), ListRooms(new QTableWidget(0, kColumns, this)),
      rooms_(std::move(rooms)), rates_(rates), log_(std::move(log)) {
  setObjectName("RoomView");
  ListRooms->setObjectName("ListRooms");
  ListRooms->setHorizontalHeaderLabels({QStringLiteral("방"), QStringLiteral("역할"), QStringLiteral("주소"),
                                        QStringLiteral("속도"), QStringLiteral("상태"),
                                        QStringLiteral("중계량"), QStringLiteral("시작 시각")});
  ListRooms->setEditTriggers(QAbstractItemView::NoEditTriggers);
  ListRooms->setSelectionBehavior(QAbstractItemView::SelectRows);
  ListRooms->setSelectionMode(QAbstractItemView::SingleSelection);
  ListRooms->setContextMenuPolicy(Qt::CustomContextMenu);
  ListRooms->setTabKeyNavigation(false);  // Tab moves on to the next control; the arrows move between rows
  ListRooms->verticalHeader()->hide();
  ListRooms->horizontalHeaderItem(kRate)->setToolTip(QStringLiteral("호스트: 보내는 속도, 뷰어: 받는 속도 (최근 5초)"));
  FixColumnWidths();
  connect(ListRooms, &QWidget::customContextMenuRequested, this, &RoomView::ShowMenu);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(ListRooms);
}

void RoomView::Refresh() {
  const std::vector<RoomStatus> rooms = rooms_();  // a copy: no lock from here on
  const Clock::time_point now = Clock::now();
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
        if (const std::shared_ptr<Peer> peer = member.peer.lock()) {
          Track& track = tracks_[peer.get()];
          if (!SameOwner(track.peer, peer)) track = Track{.peer = peer};
          track.seen = true;
          const Connection& connection = peer->connection();
          row.rate = rates_.Rate(peer);
          if (connection.WriteWouldBlock()) {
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
      for (std::size_t i = first; i < rows.size(); ++i) {
        rows[i].slow = !rows[i].member->host && rows[i].rate < fastest_viewer * kSlowShare;
      }
    }
  }
  std::erase_if(tracks_, [](const auto& entry) { return !entry.second.seen; });

  // The member selected before stays selected wherever its row goes; a
  // member that left takes the selection with it.
  std::weak_ptr<Peer> selected;
  if (const QModelIndexList chosen = ListRooms->selectionModel()->selectedRows(); !chosen.isEmpty()) {
    const auto at = static_cast<std::size_t>(chosen.first().row());
    if (at < row_members_.size()) selected = row_members_[at].peer;
  }
  // Neither the selection nor the current row may pass to another member
  // as rows go.
  ListRooms->selectionModel()->clear();
  ListRooms->setRowCount(static_cast<int>(rows.size()));
  row_members_.clear();
  int selected_row = -1;
  for (int index = 0; index < static_cast<int>(rows.size()); ++index) {
    const Row& row = rows[static_cast<std::size_t>(index)];
    const MemberStatus& member = *row.member;
    const QString address = QString::fromStdString(member.address);
    // An IPv6 address in brackets, so that its port stands apart: [::1]:50000.
    const QString shown = (address.contains(':') ? '[' + address + ']' : address) + ':' + QString::number(member.port);
    row_members_.push_back(RowMember{member.peer, shown, row.room->room, member.host});
    if (const auto peer = member.peer.lock(); peer && SameOwner(selected, peer)) selected_row = index;
    SetCell(index, kRoom, QString::number(row.room->room));
    SetCell(index, kRole, member.host ? QStringLiteral("호스트") : QStringLiteral("뷰어"));
    SetCell(index, kAddress, shown);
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
    for (int column = 0; column < kColumns; ++column) {
      QTableWidgetItem* item = ListRooms->item(index, column);
      item->setBackground(marked ? QBrush(QColor(0xff, 0xcd, 0xd2)) : QBrush());
      item->setForeground(marked ? QBrush(QColor(0xb7, 0x1c, 0x1c)) : QBrush());
    }
  }
  if (selected_row >= 0) ListRooms->selectRow(selected_row);
}

void RoomView::FixColumnWidths() {
  // Widths from the widest text each column can hold, so nothing moves as
  // texts come and go; the state takes what is left. A narrow window hides
  // the least important columns (FitColumns).
  QHeaderView* header = ListRooms->horizontalHeader();
  header->setSectionResizeMode(QHeaderView::Fixed);
  header->setSectionResizeMode(kAddress, QHeaderView::Interactive);  // an IPv6 address may need more
  header->setSectionResizeMode(kState, QHeaderView::Stretch);
  header->setStretchLastSection(false);
  const QFontMetrics metrics = ListRooms->fontMetrics();
  const int padding = 2 * metrics.horizontalAdvance(u'M');
  const auto fix = [&](Column column, std::initializer_list<QString> texts) {
    int widest = metrics.horizontalAdvance(ListRooms->horizontalHeaderItem(column)->text());
    for (const QString& text : texts) widest = std::max(widest, metrics.horizontalAdvance(text));
    header->resizeSection(column, widest + padding);
    needs_[column] = widest + padding;
  };
  fix(kRoom, {QStringLiteral("100")});
  fix(kRole, {QStringLiteral("호스트"), QStringLiteral("뷰어")});
  fix(kAddress, {QStringLiteral("255.255.255.255:65535")});
  fix(kRate, {QStringLiteral("1023.9 MB/s")});
  fix(kState, {QStringLiteral("막힘 · 대기 1023.9 MB, 999초")});
  fix(kRelayed, {QStringLiteral("1023.9 GB")});
  fix(kSince, {QStringLiteral("2027-12-31 23:59:59")});
  // The state stretches: it needs room for a short mark only.
  needs_[kState] = std::max(metrics.horizontalAdvance(ListRooms->horizontalHeaderItem(kState)->text()),
                            metrics.horizontalAdvance(QStringLiteral("막힘 · 대기 1.0 MB"))) + padding;
}

void RoomView::FitColumns() {
  // The table fills the window; its scroll bar takes its share.
  const QScrollBar* bar = ListRooms->verticalScrollBar();
  int room_left = width() - 2 * ListRooms->frameWidth() - (bar->isVisible() ? bar->width() : 0);
  bool fits = true;
  for (const Column column : kByPriority) {
    const bool always = column == kRoom || column == kRole || column == kAddress;
    fits = fits && (always || needs_[column] <= room_left);
    ListRooms->setColumnHidden(column, !fits && !always);
    if (fits || always) room_left -= std::max(needs_[column], column == kState ? 0 : ListRooms->columnWidth(column));
  }
}

void RoomView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  FitColumns();
}

bool RoomView::DisconnectRow(int row) {
  if (row < 0 || row >= static_cast<int>(row_members_.size())) return false;
  return AskAndDisconnect(row_members_[static_cast<std::size_t>(row)]);
}

QString RoomView::OperatorEndLine(const QString& member, std::int32_t room, bool host) {
  return QStringLiteral("%1 %2 번방 %3 연결 끊기(운영자)")
      .arg(member)
      .arg(room)
      .arg(host ? QStringLiteral("호스트") : QStringLiteral("뷰어"));
}

bool RoomView::AskAndDisconnect(const RowMember& member) {
  if (member.peer.expired()) return false;
  const QString who = QStringLiteral("%1 (%2 번방 %3)")
                          .arg(member.address)
                          .arg(member.room)
                          .arg(member.host ? QStringLiteral("호스트") : QStringLiteral("뷰어"));
  const auto answer = QMessageBox::question(this, QStringLiteral("방 현황"), QStringLiteral("%1의 연결을 끊으시겠습니까?").arg(who),
                                            QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
  if (answer != QMessageBox::Yes) return false;
  const std::shared_ptr<Peer> peer = member.peer.lock();
  if (!peer || peer->connection().IsShutDown()) return false;  // gone while the question was open
  if (log_) log_(OperatorEndLine(member.address, member.room, member.host));
  peer->MarkEndedByOperator();  // its close line says so
  peer->connection().Shutdown();  // its own thread ends it as any other ending
  return true;
}

void RoomView::ShowMenu(const QPoint& pos) {
  const int row = ListRooms->rowAt(pos.y());
  if (row < 0 || row >= static_cast<int>(row_members_.size())) return;
  ListRooms->selectRow(row);
  // The member is taken now: a refresh while the menu is open may move rows.
  const RowMember member = row_members_[static_cast<std::size_t>(row)];
  QMenu menu(this);
  QAction* disconnect = menu.addAction(QStringLiteral("연결 끊기"));
  disconnect->setObjectName("actDisconnect");
  connect(disconnect, &QAction::triggered, this, [this, member] { AskAndDisconnect(member); });
  menu.exec(ListRooms->viewport()->mapToGlobal(pos));
}

void RoomView::SetCell(int row, Column column, const QString& text) {
  QTableWidgetItem* item = ListRooms->item(row, column);
  if (!item) {
    item = new QTableWidgetItem;
    const bool number = column == kRoom || column == kRate || column == kRelayed;
    item->setTextAlignment(Qt::AlignVCenter | (number ? Qt::AlignRight : Qt::AlignLeft));
    ListRooms->setItem(row, column, item);
  }
  item->setText(text);
}

void RoomView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  Refresh();
}

}  // namespace tarn
