// TFrmTarnServer: Tarn_Server's main window, a frame for the log, the
// administration and the room windows. It owns the control relay, starts it
// about one second after it is created on the port kept in SERVER_PORT, and
// stops it when it closes. Its menu "보기" opens "방 현황" (TfrmRooms); its
// menu "창" arranges the child windows (계단식 배열, 바둑판식 배열) and lists
// them, each to bring forward. Minimised children lie side by side along
// the bottom of the frame, none over another.
//
// UI thread only (the relay's threads reach it only through the log sink).
#pragma once

#include <QAction>
#include <QMenu>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QPointer>
#include <atomic>
#include <memory>

#include "ControlRelay.h"
#include "audit/AuditTrail.h"
#include "qt/QueuedLogSink.h"
#include "qt/Reload.h"
#include "qt/ServiceWindow.h"
#include "uLog.h"
#include "uAudit.h"
#include "uRooms.h"
#include "UserStore.h"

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
  // The log window that AddLogLine writes to; CheckBox1 shows or hides its
  // lines from now on.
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
  // "보기" > "감사 기록": shows the audit trail's window (made on first use);
  // null when the trail is off (AUDIT_DATABASE=off).
  TfrmAudit* ShowAuditWindow();

  // "창" > a child: shows it (restored when minimised or hidden), brings it
  // forward and activates it.
  void BringForward(QMdiSubWindow* child);
  // Rebuilds the list of child windows at the end of the "창" menu (the
  // menu does so each time it opens): one checkable action each, by title,
  // the active one checked.
  void UpdateWindowMenu();
  // "계단식 배열": the children shown, each a title bar lower right of the
  // one before, in their stacking order (the active one last, in front),
  // each three quarters of the area at least, and as large as its content
  // needs to show whole where the area allows, so none shrinks to a strip
  // and every title bar stays in sight.
  void Cascade();
  // "바둑판식 배열": the children shown side by side, none over another,
  // each at least the size at which its content shows whole (no scrolling
  // in its scroll areas) where the area allows: a uniform grid when one
  // fits, else full-width rows, else full-height columns, the rest of the
  // area shared out; where nothing fits, full-width rows of equal share,
  // their forms scrolling.
  void Tile();
  // Lays the minimised children side by side along the bottom of the area,
  // left to right in the order they were added, in rows upward when one
  // row is not enough.
  void ArrangeMinimized();

  // Adds a line to the log window, shown while CheckBox1 is ticked and kept
  // hidden otherwise. Lines from other threads come here through the log
  // sink.
  void AddLogLine(const QString& line);

  ControlRelay& relay() { return *relay_; }
  // False when closing could not wait for every connection thread.
  bool StoppedCleanly() const { return stopped_cleanly_; }

  QMdiArea* mdiArea;
  // "보기" > "방 현황": ShowRoomsWindow.
  QAction* actRooms;
  // "보기" > "감사 기록": ShowAuditWindow; disabled when the trail is off.
  QAction* actAudit;
  // "창": actCascade, actTile, then the child windows.
  QMenu* mnuWindow;
  // "계단식 배열" and "바둑판식 배열" of the children shown.
  QAction* actCascade;
  QAction* actTile;

 protected:
  // FormCloseQuery and FormClose: with sessions connected asks first
  // (ConfirmClose; 아니요 keeps the window open); then detaches the
  // disconnect handler and stops the server, ignoring any error.
  void closeEvent(QCloseEvent* event) override;
  // Keeps the minimised children in their row at the new size.
  void resizeEvent(QResizeEvent* event) override;

 private:
  // Watches `child`'s state, so that minimising it arranges the row.
  void WatchChild(QMdiSubWindow* child);

  ConnectionServer& Server() override { return relay_->FServer(); }
  // Service lines go through the log switch like every other line.
  void ServiceLine(const QString& line) override { AddLogLine(line); }
  // The start minimises the administration window.
  void BeforeStart() override;
  // In the relay's trail, as "window:<unix user>".
  void RecordOperatorAction(const std::string& detail) override;
  std::vector<RoomStatus> RoomsInUse() override { return relay_->RoomsInUse(); }
  bool CheckLogin(const std::string& id, const std::string& password);

  QPointer<TfrmLog> frmLog_;
  QPointer<QMdiSubWindow> frmConfig_;
  QPointer<TfrmRooms> frmRooms_;
  QPointer<TfrmAudit> frmAudit_;
  std::atomic<UserStore*> store_{nullptr};
  QueuedLogSink log_sink_;
  std::unique_ptr<AuditTrail> audit_;  // after the sink, before the relay that records in it
  std::unique_ptr<ControlRelay> relay_;  // after the sink: stopped before the sink goes
  bool stopped_cleanly_ = true;
};

}  // namespace tarn
