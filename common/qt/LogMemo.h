// The text of an operator log, in both programs: a plain text control whose
// context menu adds "로그 저장..." (the whole log to a UTF-8 text file) and
// "로그 지우기" (after a Yes/No question) to the usual editing actions.
//
// UI thread only.
#pragma once

#include <QPlainTextEdit>
#include <QString>

namespace tarn {

class LogMemo : public QPlainTextEdit {
  Q_OBJECT
 public:
  explicit LogMemo(QWidget* parent = nullptr);

  // Asks for a file and saves the log in it; a failure is shown in an error box.
  void SaveLog();
  // Writes the whole log to `path` as UTF-8 text, one line each. Returns the
  // error's text, empty on success.
  QString SaveTo(const QString& path) const;
  // Asks whether to clear the log and clears it on Yes.
  void ClearLog();

 protected:
  void contextMenuEvent(QContextMenuEvent* event) override;
};

}  // namespace tarn
