/*
 * Shows a relay's service state and live figures in a window's status bar. The two halves are
 * independent: ShowServing and ShowStopped set the left label when the caller says so, while Start
 * sets off a timer whose ticks run Refresh, which pulls the figures and rewrites the right label.
 * The rates go through the same scaling as plain byte counts.
 */
#include "qt/RelayStatusBar.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace tarn {
namespace {

// `value` in the largest unit it reaches, `suffix` after the unit.
QString Scaled(double value, const char* suffix) {
  static constexpr std::array<const char*, 5> kUnits{"B", "KB", "MB", "GB", "TB"};
  // Rounded before a unit is chosen: 1023.6 becomes 1024 and so "1.0 KB", not "1024 B". Likewise
  // 1048570 bytes are 1023.99 KB, which is past 1023.95 and becomes "1.0 MB". Values beyond the
  // last unit stay in TB.
  value = std::round(value);  // whole bytes
  std::size_t unit = 0;
  // Up a unit from 1024, or from what one decimal would show as 1024.0.
  while (unit + 1 < kUnits.size() && value >= (unit == 0 ? 1024.0 : 1023.95)) {
    value /= 1024.0;
    ++unit;
  }
  const QString number = QString::number(value, 'f', unit == 0 ? 0 : 1);
  return number + ' ' + kUnits[unit] + suffix;
}

}  // namespace

QString FormatByteCount(std::uint64_t bytes) { return Scaled(static_cast<double>(bytes), ""); }

// A negative rate or a NaN fails the comparison and shows as "0 B/s".
QString FormatByteRate(double bytes_per_second) { return Scaled(bytes_per_second > 0 ? bytes_per_second : 0, "/s"); }

RelayStatusBar::RelayStatusBar(FigureSource figures, QWidget* parent)
    : QStatusBar(parent), lbl_service(new QLabel(this)), lbl_status(new QLabel(this)), Timer(new QTimer(this)), figures_(std::move(figures)) {
  setObjectName("StatusBar1");
  lbl_service->setObjectName("lbl_service");
  lbl_status->setObjectName("lbl_status");
  lbl_status->setToolTip(QStringLiteral("수신: 방 현황의 호스트 속도 합, 송신: 뷰어 속도 합 (최근 5초)"));
  Timer->setObjectName("StatusTimer");
  Timer->setInterval(1000);
  addWidget(lbl_service);
  // The stretch of 1 gives this label the width that the service label leaves.
  addWidget(lbl_status, 1);
  connect(Timer, &QTimer::timeout, this, &RelayStatusBar::Refresh);
}

void RelayStatusBar::ShowServing(int port) {
  stopped_ = false;
  lbl_service->setStyleSheet(QStringLiteral("QLabel { padding: 0 6px; }"));
  lbl_service->setText(QStringLiteral("서비스 중 :%1").arg(port));
}

void RelayStatusBar::ShowStopped(const QString& reason) {
  stopped_ = true;
  // Warning colours that read on light and dark themes alike.
  lbl_service->setStyleSheet(QStringLiteral("QLabel { color: white; background: #c62828; padding: 0 6px; font-weight: bold; }"));
  lbl_service->setText(reason.isEmpty() ? QStringLiteral("서비스 멈춤") : QStringLiteral("서비스 멈춤 (%1)").arg(reason));
}

void RelayStatusBar::Start() {
  // The timer's first tick comes only after a full interval, so the label is filled at once.
  Refresh();
  Timer->start();
}

void RelayStatusBar::Refresh() {
  const RelayFigures now = figures_();
  lbl_status->setText(QStringLiteral("접속 %1 · 방 %2 · 수신 %3 · 송신 %4")
                          .arg(now.connections)
                          .arg(now.rooms)
                          .arg(FormatByteRate(now.hosts_up), FormatByteRate(now.viewers_down)));
}

}  // namespace tarn
