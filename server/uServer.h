// TFrmTarnServer: Tarn_Server's main window, a frame for the log, the
// administration and the room windows. It owns the control relay, starts it
// about one second after it is created on the port kept in SERVER_PORT, and
// stops it when it closes. Its menu "보기" opens "방 현황" (TfrmRooms).
//
// UI thread only (the relay's threads reach it only through the log sink).
#pragma once

#include <QAction>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QPointer>
#include <atomic>
#include <memory>

#include "ControlRelay.h"
#include "QueuedLogSink.h"
#include "ServiceWindow.h"
#include "UserStore.h"
#include "uLog.h"
#include "uRooms.h"

namespace tarn {

class TFrmTarnServer : public ServiceWindow {
  Q_OBJECT

 public:
  // FormCreate: builds the window and the relay and switches Timer1 on.
  // Throws std::invalid_argument for an unknown CODE_PAGE setting.
  explicit TFrmTarnServer(QWidget* parent = nullptr);
  ~TFrmTarnServer() override;

  // Puts a child window (log, administration) into the frame and shows it.
  void AddChild(QMdiSubWindow* child);
  // The log window that AddLogLine writes to.
  void SetLogWindow(TfrmLog* log_window);
  // The administration window, minimised by the first tick.
  void SetConfigWindow(QMdiSubWindow* config_window);
  // The user store that answers login checks; until one is set, every login
  // check fails with "not connected". The store must outlive the relay's stop.
  void SetUserStore(UserStore* store);

  // "방 현황": shows the room window, made at the first call, and brings it
  // to the front. Returns it (owned by the frame).
  TfrmRooms* ShowRoomsWindow();
  // The room window; null until ShowRoomsWindow first runs.
  TfrmRooms* RoomsWindow() const { return frmRooms_; }

  // Adds a line to the log window while CheckBox1 is ticked; drops it
  // otherwise. Lines from other threads come here through the log sink.
  void AddLogLine(const QString& line);

  ControlRelay& relay() { return *relay_; }
  // False when closing could not wait for every connection thread.
  bool StoppedCleanly() const { return stopped_cleanly_; }

  QMdiArea* mdiArea;
  // "보기" > "방 현황": ShowRoomsWindow.
  QAction* actRooms;

 protected:
  // FormCloseQuery and FormClose: detaches the disconnect handler, then
  // stops the server, ignoring any error.
  void closeEvent(QCloseEvent* event) override;

 private:
  ConnectionServer& Server() override { return relay_->FServer(); }
  // Service lines go through the log switch like every other line.
  void ServiceLine(const QString& line) override { AddLogLine(line); }
  // The start minimises the administration window.
  void BeforeStart() override;
  std::size_t RoomCount() override { return relay_->RoomsInUse().size(); }
  bool CheckLogin(const std::string& id, const std::string& password);

  QPointer<TfrmLog> frmLog_;
  QPointer<QMdiSubWindow> frmConfig_;
  QPointer<TfrmRooms> frmRooms_;
  std::atomic<UserStore*> store_{nullptr};
  QueuedLogSink log_sink_;
  std::unique_ptr<ControlRelay> relay_;  // after the sink: stopped before the sink goes
  bool stopped_cleanly_ = true;
};

}  // namespace tarn
