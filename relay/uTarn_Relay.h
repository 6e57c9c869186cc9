// TfrmRelay: Tarn_Relay's one window. It shows the log and, in its status
// bar, the connections, rooms and traffic; it owns the file relay,
// starts it about one second after it is created on the port kept in
// FILE_PORT, and stops it when it closes, with every connection's leave
// processing.
//
// UI thread only (the relay's threads reach it only through the log sink).
#pragma once

#include <memory>

#include "FileRelay.h"
#include "qt/LogMemo.h"
#include "qt/QueuedLogSink.h"
#include "qt/Reload.h"
#include "qt/ServiceWindow.h"
#include "RelayProgram.h"

namespace tarn {

class TfrmRelay : public ServiceWindow {
  Q_OBJECT

 public:
  // FormCreate: builds the window and the relay and switches Timer1 on.
  explicit TfrmRelay(QWidget* parent = nullptr);
  ~TfrmRelay() override;

  // Adds a connection line to Memo1 while CheckBox1 is ticked; drops it
  // otherwise. Lines from other threads come here through the log sink.
  void AddLogLine(const QString& line);
  // Adds a service line (start, port change) to Memo1 whatever CheckBox1 shows.
  // Memo1 keeps the last LogMemo::kMaxLines lines of both kinds.
  void AppendServiceLine(const QString& line);

  FileRelay& relay() { return *relay_; }

  LogMemo* Memo1;

 protected:
  // FormClose: stops the server, every connection running its leave
  // processing; any error is ignored.
  void closeEvent(QCloseEvent* event) override;

 private:
  ConnectionServer& Server() override { return relay_->FServer(); }
  // The start and port-change lines bypass the log switch.
  void ServiceLine(const QString& line) override { AppendServiceLine(line); }
  std::size_t RoomCount() override { return relay_->RoomsInUse().size(); }

  QueuedLogSink log_sink_;
  std::unique_ptr<FileRelay> relay_;  // after the sink: stopped before the sink goes
};

}  // namespace tarn
