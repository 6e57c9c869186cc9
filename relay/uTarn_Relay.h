// TfrmRelay: Tarn_Relay's main window. It shows the log and, in its status
// bar, the connections, rooms and traffic; its menu "보기" opens "방 현황", a
// window of its own with the RoomView of the relay's pairs; it owns the file relay,
// starts it about one second after it is created on the port kept in
// FILE_PORT, and stops it when it closes, with every connection's leave
// processing.
//
// UI thread only (the relay's threads reach it only through the log sink).
#pragma once

#include <QAction>
#include <QPointer>
#include <memory>

#include "FileRelay.h"
#include "audit/AuditTrail.h"
#include "qt/LogMemo.h"
#include "qt/QueuedLogSink.h"
#include "qt/Reload.h"
#include "qt/RoomView.h"
#include "qt/ServiceWindow.h"
#include "RelayProgram.h"

namespace tarn {

class TfrmRelay : public ServiceWindow {
  Q_OBJECT

 public:
  // FormCreate: builds the window and the relay and switches Timer1 on.
  explicit TfrmRelay(QWidget* parent = nullptr);
  ~TfrmRelay() override;

  // Adds a connection line to Memo1, shown while CheckBox1 is ticked and
  // kept hidden otherwise. Lines from other threads come here through the
  // log sink.
  void AddLogLine(const QString& line);
  // Adds a service line (start, port change, an operator's action) to Memo1
  // whatever CheckBox1 shows.
  // Memo1 keeps the last LogMemo::kMaxLines lines of both kinds.
  void AppendServiceLine(const QString& line);

  FileRelay& relay() { return *relay_; }

  // "방 현황": shows the room window, made at the first call, and brings it
  // to the front. Returns its view (owned by this window).
  RoomView* ShowRoomsWindow();
  // The room window; null until ShowRoomsWindow first runs.
  QWidget* RoomsWindow() const { return frmRooms_; }

  LogMemo* Memo1;
  // "보기" > "방 현황": ShowRoomsWindow.
  QAction* actRooms;

 protected:
  // FormClose: with sessions connected asks first (ConfirmClose; 아니요
  // keeps the window open); then stops the server, every connection running
  // its leave processing; any error is ignored.
  void closeEvent(QCloseEvent* event) override;

 private:
  ConnectionServer& Server() override { return relay_->FServer(); }
  // The start and port-change lines bypass the log switch.
  void ServiceLine(const QString& line) override { AppendServiceLine(line); }
  std::vector<RoomStatus> RoomsInUse() override { return relay_->RoomsInUse(); }
  // In the relay's trail, as "window:<unix user>".
  void RecordOperatorAction(const std::string& detail) override;

  QPointer<QWidget> frmRooms_;
  RoomView* rooms_view_ = nullptr;
  QueuedLogSink log_sink_;
  std::unique_ptr<AuditTrail> audit_;  // after the sink, before the relay that records in it
  std::unique_ptr<FileRelay> relay_;  // after the sink: stopped before the sink goes
};

}  // namespace tarn
