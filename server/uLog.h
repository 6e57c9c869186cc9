// TfrmLog: the operator log of Tarn_Server, a child window of the main frame.
//
// UI thread only.
#pragma once

#include "ChildWindow.h"

#include "qt/LogMemo.h"

namespace tarn {

class TfrmLog : public ChildWindow {
  Q_OBJECT

 public:
  explicit TfrmLog(QWidget* parent = nullptr);

  // Appends one line at the end of the log; the oldest go beyond
  // LogMemo::kMaxLines lines.
  void AppendLine(const QString& line);

  // The log text: read-only, each line with its time, wrapped at the
  // window's width, a vertical scroll bar when it is longer than the
  // window; its context menu saves or clears the log.
  LogMemo* Memo1;

 protected:
  // Closing only minimises the window; the log keeps receiving lines.
  void closeEvent(QCloseEvent* event) override;
};

}  // namespace tarn
