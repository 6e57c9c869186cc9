// What both main windows share: the top strip above the window's own
// content, the status bar below it, Timer1 whose one tick starts the service
// on the port kept in the settings, the port change and the address display.
//
// UI thread only.
#pragma once

#include <QMainWindow>
#include <QString>
#include <QTimer>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "net/ConnectionServer.h"
#include "qt/AddressDisplay.h"
#include "qt/RelayStatusBar.h"
#include "qt/RoomRates.h"
#include "qt/Reload.h"
#include "qt/ServiceControl.h"
#include "qt/TopStrip.h"

namespace tarn {

class ServiceWindow : public QMainWindow {
  Q_OBJECT

 public:
  // The start sequence (what Timer1's one tick runs): a failure shows the
  // error box and leaves the server stopped. The status bar then shows
  // whether the service runs (ShowServiceState).
  void Timer1Timer();
  // Whether the window may close: with sessions connected, asks first
  // ("접속 중인 세션 N개가 모두 끊깁니다.", default 아니요). Without any, yes.
  bool ConfirmClose();
  // The port change; the status bar then shows whether the service runs
  // (unchanged when nothing was tried).
  void Button2Click();
  // The address display.
  void Button1Click();

  // The members' rates, sampled on each refresh of the status bar; the room
  // view shows their readings.
  const RoomRates& Rates() const { return rates_; }

  TopStrip* Panel1;
  QTimer* Timer1;
  // Connections, rooms and traffic, refreshed every second from SetContent on.
  RelayStatusBar* StatusBar1;

 signals:
  // The rates were sampled anew (each refresh of the status bar, before it
  // draws): a room view shown redraws with the same readings.
  void RatesSampled();

 protected:
  // `port_setting` names the setting that keeps the port, `default_port`
  // is used when it holds none.
  ServiceWindow(QString port_setting, std::int32_t default_port, QWidget* parent);
  // Puts `content` under the strip, restores the window's placement (or fits
  // the one it was given into the screen; a second instance of the program
  // opens offset from the first), switches Timer1 on and starts the status
  // bar; the derived window calls it once its relay exists and it has
  // placed itself. Its closeEvent saves the placement with SavePlacement.
  void SetContent(QWidget* content);

  // The server that the start and the port change work on.
  virtual ConnectionServer& Server() = 0;
  // Where the start and port-change lines go.
  virtual void ServiceLine(const QString& line) = 0;
  // A copy of the rooms in use now, for the status bar and the rates.
  virtual std::vector<RoomStatus> RoomsInUse() = 0;
  // Runs first in the start sequence.
  virtual void BeforeStart() {}
  // Records an operator's action taken in the window (a port change, a
  // disconnect) in the program's audit trail; nothing by default.
  virtual void RecordOperatorAction(const std::string& /*detail*/) {}

  // From now on SIGHUP reads the settings again as `plan` says, the one line
  // of each reload going to ServiceLine. Call once the relay that `plan`
  // applies to exists, and StopReloads before it goes.
  void WatchReloads(ReloadPlan plan);
  // No reload from now on. Idempotent.
  void StopReloads();

 private:
  // The service's state in the status bar: "서비스 중 :PORT" while the
  // server listens, else "서비스 멈춤" with `reason`.
  void ShowServiceState(const QString& reason);
  // ServiceLine as the log of the start and of the port change.
  ServiceLog ServiceLineLog();
  // What the status bar shows, read from Server() and RoomsInUse(), the
  // rates sampled anew.
  RelayFigures Figures();

  const QString port_setting_;
  const std::int32_t default_port_;
  AddressDisplay* address_display_;
  RoomRates rates_;
  std::unique_ptr<SettingsReload> settings_reload_;
  std::unique_ptr<HangupWatch> hangup_;  // after the reload it runs: goes first
};

}  // namespace tarn
