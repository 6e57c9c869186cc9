#include "uRooms.h"

#include <QCloseEvent>
#include <QDateTime>
#include <QHeaderView>
#include <QStringList>
#include <chrono>

#include "RelayStatusBar.h"

namespace tarn {
namespace {

// `when` in local time, to the second.
QString LocalTime(std::chrono::system_clock::time_point when) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
  return QDateTime::fromMSecsSinceEpoch(ms).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

}  // namespace

TfrmRooms::TfrmRooms(RoomSource rooms, QWidget* parent)
    : QMdiSubWindow(parent), ListRooms(new QTableWidget(0, kColumns, this)), Timer1(new QTimer(this)),
      rooms_(std::move(rooms)) {
  setObjectName("frmRooms");
  setWindowTitle(QStringLiteral("방 현황"));
  ListRooms->setObjectName("ListRooms");
  ListRooms->setHorizontalHeaderLabels({QStringLiteral("방"), QStringLiteral("호스트 주소"), QStringLiteral("뷰어 수"),
                                        QStringLiteral("뷰어 주소"), QStringLiteral("중계량"),
                                        QStringLiteral("시작 시각")});
  ListRooms->setEditTriggers(QAbstractItemView::NoEditTriggers);
  ListRooms->setSelectionBehavior(QAbstractItemView::SelectRows);
  ListRooms->verticalHeader()->hide();
  QHeaderView* header = ListRooms->horizontalHeader();
  header->setSectionResizeMode(QHeaderView::ResizeToContents);
  header->setSectionResizeMode(kViewers, QHeaderView::Stretch);
  setWidget(ListRooms);
  resize(720, 260);

  Timer1->setObjectName("Timer1");
  Timer1->setInterval(1000);
  connect(Timer1, &QTimer::timeout, this, &TfrmRooms::Refresh);
}

void TfrmRooms::Refresh() {
  const std::vector<RoomStatus> rooms = rooms_();  // a copy: no lock from here on
  ListRooms->setRowCount(static_cast<int>(rooms.size()));
  for (int row = 0; row < static_cast<int>(rooms.size()); ++row) {
    const RoomStatus& room = rooms[static_cast<std::size_t>(row)];
    QStringList viewers;
    for (const auto& address : room.viewer_addresses) viewers << QString::fromStdString(address);
    SetCell(row, kRoom, QString::number(room.room));
    SetCell(row, kHost, QString::fromStdString(room.host_address));
    SetCell(row, kViewerCount, QString::number(viewers.size()));
    SetCell(row, kViewers, viewers.join(QStringLiteral(", ")));
    SetCell(row, kRelayed, FormatByteCount(room.bytes_relayed));
    SetCell(row, kSince, LocalTime(room.since));
  }
}

void TfrmRooms::SetCell(int row, Column column, const QString& text) {
  QTableWidgetItem* item = ListRooms->item(row, column);
  if (!item) {
    item = new QTableWidgetItem;
    const bool number = column == kRoom || column == kViewerCount || column == kRelayed;
    item->setTextAlignment(Qt::AlignVCenter | (number ? Qt::AlignRight : Qt::AlignLeft));
    ListRooms->setItem(row, column, item);
  }
  item->setText(text);
}

void TfrmRooms::closeEvent(QCloseEvent* event) {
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
