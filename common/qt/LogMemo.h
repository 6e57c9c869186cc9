// The text of an operator log, in both programs: a read-only record. Each
// line shows the time it was added ("13:05:09 127.0.0.1 접속 성공"); a saved
// log carries the date as well. The context menu adds "로그 저장..." (the
// whole log to a UTF-8 text file) and "로그 지우기" (after a Yes/No
// question) to copying and selecting.
//
// Nothing typed, pasted, deleted or undone changes the log: the operator can
// select and copy, and Tab moves on to the next control.
//
// It keeps the last kMaxLines lines: the oldest go first, and from then on
// the window's first line says how many have gone (DroppedLine), as a saved
// log's first line does.
//
// Lines of the kind kOther follow the log switch "기타정보": while it is off
// they are kept, only hidden, and shown again in their place when it is
// turned on. Lines of the kind kAlways are shown whatever it says.
//
// UI thread only.
#pragma once

#include <QDateTime>
#include <QPlainTextEdit>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <deque>

namespace tarn {

class LogMemo : public QPlainTextEdit {
  Q_OBJECT
 public:
  static constexpr int kMaxLines = 10'000;

  // Whether a line follows the log switch.
  enum class LineKind { kOther, kAlways };

  explicit LogMemo(QWidget* parent = nullptr);

  // Adds one line at the end, stamped with `at`, dropping the oldest beyond
  // kMaxLines. Line breaks inside `line` become blanks: one entry, one line.
  // Shown at once unless it is kOther and the switch is off.
  void AppendLine(const QString& line, LineKind kind = LineKind::kOther,
                  const QDateTime& at = QDateTime::currentDateTime());
  // The log switch: shows (true) or hides (false) every kOther line, those
  // already kept included. On at first.
  void SetOtherLinesShown(bool shown);
  bool OtherLinesShown() const { return other_shown_; }

  // The texts of the lines kept, oldest first, shown or hidden, without
  // their times.
  QStringList Lines() const;
  // The lines dropped from the top since the log was last cleared.
  std::uint64_t DroppedLines() const { return dropped_; }
  // "(앞의 로그 N줄은 창에서 지워졌습니다: 창에는 최근 M줄만 남습니다)"
  static QString DroppedLine(std::uint64_t count);
  // A line as the window shows it: "HH:mm:ss text".
  static QString ShownLine(const QDateTime& at, const QString& text);
  // A line as a saved log holds it: "yyyy-MM-dd HH:mm:ss text".
  static QString SavedLine(const QDateTime& at, const QString& text);

  // Asks for a file and saves the log in it; a failure is shown in an error
  // box titled with the window's title, with SaveFailedText.
  void SaveLog();
  // "저장 실패: <path>" and, on the next line, `error`.
  static QString SaveFailedText(const QString& path, const QString& error);
  // Writes every line kept (hidden ones too) to `path` as UTF-8 text, one
  // SavedLine each, after DroppedLine when lines were dropped. Written whole
  // or not at all. Returns the error's text, empty on success.
  QString SaveTo(const QString& path) const;
  // Asks whether to clear the log and clears it on Yes.
  void ClearLog();
  // Forgets every line and the count of dropped ones.
  void clear();

 protected:
  void contextMenuEvent(QContextMenuEvent* event) override;

 private:
  struct Entry {
    QDateTime at;
    QString text;
    LineKind kind;
  };
  bool Shown(const Entry& entry) const { return other_shown_ || entry.kind == LineKind::kAlways; }
  // Removes the oldest line, from the window too when it was shown.
  void DropOldest();
  // Puts the notice of dropped lines at the top, or updates it.
  void ShowDroppedNotice();
  // Fills the window anew from the lines kept.
  void Rebuild();

  std::deque<Entry> entries_;
  std::uint64_t dropped_ = 0;
  bool other_shown_ = true;
  bool notice_shown_ = false;  // the window's first line is DroppedLine
};

}  // namespace tarn
