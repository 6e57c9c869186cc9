#include "uLog.h"

#include <QCloseEvent>

namespace tarn {

TfrmLog::TfrmLog(QWidget* parent) : ChildWindow(parent), Memo1(new LogMemo(this)) {
  setObjectName("frmLog");
  setWindowTitle(QStringLiteral("로그 확인"));
  Memo1->setObjectName("Memo1");
  Memo1->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  Memo1->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setWidget(Memo1);
  resize(590, 320);
}

void TfrmLog::AppendLine(const QString& line) { Memo1->AppendLine(line); }

void TfrmLog::closeEvent(QCloseEvent* event) {
  // An accepted close would hide the window, so the event is refused first.
  event->ignore();
  showMinimized();
}

}  // namespace tarn
