// TfrmRelay: Tarn_Relay's one window. It shows the log, owns the file relay,
// starts it about one second after it is created on the port kept in
// FILE_PORT, and stops it when it closes, with every connection's leave
// processing.
//
// UI thread only (the relay's threads reach it only through the log sink).
#pragma once

#include <QMainWindow>
#include <QPlainTextEdit>
#include <QTimer>
#include <memory>

#include "AddressDisplay.h"
#include "FileRelay.h"
#include "QueuedLogSink.h"
#include "TopStrip.h"

namespace tarn {

class TfrmRelay : public QMainWindow {
  Q_OBJECT

 public:
  // FormCreate: builds the window and the relay and switches Timer1 on.
  explicit TfrmRelay(QWidget* parent = nullptr);
  ~TfrmRelay() override;

  // Adds a connection line to Memo1 while CheckBox1 is ticked; drops it
  // otherwise. Lines from other threads come here through the log sink.
  void AddLogLine(const QString& line);
  // Adds a service line (start, port change) to Memo1 whatever CheckBox1 shows.
  void AppendServiceLine(const QString& line);

  // Runs the start sequence now (what Timer1's tick does).
  void Timer1Timer();
  // The port change.
  void Button2Click();
  // The address display.
  void Button1Click();

  FileRelay& relay() { return *relay_; }

  TopStrip* Panel1;
  QPlainTextEdit* Memo1;
  QTimer* Timer1;

 protected:
  // FormClose: stops the server, every connection running its leave
  // processing; any error is ignored.
  void closeEvent(QCloseEvent* event) override;

 private:
  AddressDisplay* address_display_;
  QueuedLogSink log_sink_;
  std::unique_ptr<FileRelay> relay_;  // after the sink: stopped before the sink goes
};

}  // namespace tarn
