// TFrmTarnServer: Tarn_Server's main window, a frame for the log and the
// administration windows. It owns the control relay, starts it about one
// second after it is created on the port kept in SERVER_PORT, and stops it
// when it closes.
//
// UI thread only (the relay's threads reach it only through the log sink).
#pragma once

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

  // Adds a line to the log window while CheckBox1 is ticked; drops it
  // otherwise. Lines from other threads come here through the log sink.
  void AddLogLine(const QString& line);

  ControlRelay& relay() { return *relay_; }
  // False when closing could not wait for every connection thread.
  bool StoppedCleanly() const { return stopped_cleanly_; }

  QMdiArea* mdiArea;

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
  bool CheckLogin(const std::string& id, const std::string& password);

  QPointer<TfrmLog> frmLog_;
  QPointer<QMdiSubWindow> frmConfig_;
  std::atomic<UserStore*> store_{nullptr};
  QueuedLogSink log_sink_;
  std::unique_ptr<ControlRelay> relay_;  // after the sink: stopped before the sink goes
  bool stopped_cleanly_ = true;
};

}  // namespace tarn
