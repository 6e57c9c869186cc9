// The status bar of both main windows: whether the service runs, and on
// which port ("서비스 중 :1301") or, in a warning colour, that it stopped
// and why ("서비스 멈춤 (포트 사용 중)"); then connections open, rooms in use, and
// the bytes per second the rooms' members move, refreshed every second from
// a function that reads the relay's figures: 수신 is the sum of the hosts'
// rates and 송신 the sum of the viewers' rates that the room view shows (one
// RoomRates for both), so a connection in no room counts in neither.
//
// UI thread only.
#pragma once

#include <QLabel>
#include <QStatusBar>
#include <QString>
#include <QTimer>
#include <cstddef>
#include <cstdint>
#include <functional>


namespace tarn {

// What the status bar shows, read from the relay at one moment.
struct RelayFigures {
  std::size_t connections = 0;      // connections open
  std::size_t rooms = 0;            // rooms in use
  double hosts_up = 0;      // bytes per second the rooms' hosts send up (RoomRates::HostsUp)
  double viewers_down = 0;  // bytes per second the rooms' viewers take down (RoomRates::ViewersDown)
};

// `bytes` for people: "512 B", "1.5 KB", "2.0 MB", "1.1 GB" (1 KB = 1024 B,
// one decimal from KB on).
QString FormatByteCount(std::uint64_t bytes);
// A rate in bytes per second, the same way: "0 B/s", "1.2 MB/s".
QString FormatByteRate(double bytes_per_second);

class RelayStatusBar : public QStatusBar {
  Q_OBJECT

 public:
  using FigureSource = std::function<RelayFigures()>;

  // `figures` is called on every refresh, on the UI thread; it must stay
  // callable while Timer runs.
  explicit RelayStatusBar(FigureSource figures, QWidget* parent = nullptr);

  // Shows that the service listens on `port`. UI thread only.
  void ShowServing(int port);
  // Shows, in the warning colour, that the service is stopped, with
  // `reason` in brackets when it is not empty. UI thread only.
  void ShowStopped(const QString& reason);
  // Whether ShowStopped was the last of the two to run.
  bool ShowsStopped() const { return stopped_; }

  // Refreshes now, then every second.
  void Start();
  // Reads the figures and shows them.
  void Refresh();

  // "서비스 중 :1301" or "서비스 멈춤 (포트 사용 중)"; empty until the
  // first start has run.
  QLabel* lbl_service;
  // "접속 3 · 방 1 · 수신 1.2 MB/s · 송신 2.4 MB/s"; its tool tip says what
  // the rates count.
  QLabel* lbl_status;
  // Ticks every second once started; each tick refreshes.
  QTimer* Timer;

 private:
  FigureSource figures_;
  bool stopped_ = false;
};

}  // namespace tarn
