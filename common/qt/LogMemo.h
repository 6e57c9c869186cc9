// The text of an operator log, in both programs: a plain text control whose
// context menu adds "로그 저장..." (the whole log to a UTF-8 text file) and
// "로그 지우기" (after a Yes/No question) to the usual editing actions.
//
// The log is history: undo and redo are off, so neither Ctrl+Z nor the
// menu can take lines back; selecting and copying work as in any text.
//
// It keeps the last kMaxLines lines: the oldest go first. A saved log whose
// first lines were so dropped begins with a line that says how many.
//
// UI thread only.
#pragma once

#include <QPlainTextEdit>
#include <QString>
#include <cstdint>

namespace tarn {

class LogMemo : public QPlainTextEdit {
  Q_OBJECT
 public:
  static constexpr int kMaxLines = 10'000;

  explicit LogMemo(QWidget* parent = nullptr);

  // Appends one line at the end, dropping the oldest beyond kMaxLines.
  void AppendLine(const QString& line);
  // The lines dropped from the top since the log was last empty.
  std::uint64_t DroppedLines() const { return dropped_; }
  // "(앞의 로그 N줄은 창에서 지워졌습니다: 창에는 최근 M줄만 남습니다)"
  static QString DroppedLine(std::uint64_t count);

  // Asks for a file and saves the log in it; a failure is shown in an error
  // box titled with the window's title, with SaveFailedText.
  void SaveLog();
  // "저장 실패: <path>" and, on the next line, `error`.
  static QString SaveFailedText(const QString& path, const QString& error);
  // Writes the whole log to `path` as UTF-8 text, one line each, after
  // DroppedLine when lines were dropped. Returns the error's text, empty on
  // success.
  QString SaveTo(const QString& path) const;
  // Asks whether to clear the log and clears it on Yes.
  void ClearLog();

 protected:
  void contextMenuEvent(QContextMenuEvent* event) override;

 private:
  std::uint64_t dropped_ = 0;
};

}  // namespace tarn
