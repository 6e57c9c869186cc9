#include "qt/LogMemo.h"

#include <QContextMenuEvent>
#include <QDateTime>
#include <QDir>
#include <QFileDialog>
#include <QMenu>
#include <QMessageBox>
#include <QSaveFile>
#include <QTextBlock>
#include <QTextCursor>
#include <memory>

namespace tarn {

namespace {

// `text` on one line: line and paragraph breaks become blanks.
QString OneLine(QString text) {
  text.replace(QStringLiteral("\r\n"), QStringLiteral(" "));
  for (const QChar c : {QChar(u'\n'), QChar(u'\r'), QChar(QChar::LineSeparator), QChar(QChar::ParagraphSeparator)}) {
    text.replace(c, u' ');
  }
  return text;
}

}  // namespace

LogMemo::LogMemo(QWidget* parent) : QPlainTextEdit(parent) {
  // The log is a record: nothing typed, pasted, deleted or undone changes
  // it; the operator selects and copies, and Tab goes on to the next control.
  setReadOnly(true);
  setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  setUndoRedoEnabled(false);
  setTabChangesFocus(true);
  setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
}

void LogMemo::AppendLine(const QString& line, LineKind kind, const QDateTime& at) {
  entries_.push_back(Entry{at, OneLine(line), kind});
  const Entry& entry = entries_.back();
  if (Shown(entry)) appendPlainText(ShownLine(entry.at, entry.text));  // follows the end unless scrolled up
  if (entries_.size() > static_cast<std::size_t>(kMaxLines)) {
    DropOldest();
    ShowDroppedNotice();
  }
}

void LogMemo::DropOldest() {
  const Entry oldest = entries_.front();
  entries_.pop_front();
  ++dropped_;
  if (!Shown(oldest)) return;
  // The oldest line shown is the first line after the notice.
  const QTextBlock block = document()->findBlockByNumber(notice_shown_ ? 1 : 0);
  QTextCursor cursor(block);
  if (block.next().isValid()) {
    cursor.movePosition(QTextCursor::NextBlock, QTextCursor::KeepAnchor);
  } else if (block.previous().isValid()) {  // the last line: its break before it goes too
    cursor.setPosition(block.position() - 1);
    cursor.movePosition(QTextCursor::End, QTextCursor::KeepAnchor);
  } else {
    cursor.movePosition(QTextCursor::End, QTextCursor::KeepAnchor);
  }
  cursor.removeSelectedText();
}

void LogMemo::ShowDroppedNotice() {
  if (dropped_ == 0) return;
  QTextCursor cursor(document());
  if (notice_shown_) {
    cursor.movePosition(QTextCursor::EndOfBlock, QTextCursor::KeepAnchor);
    cursor.insertText(DroppedLine(dropped_));
    return;
  }
  const bool empty = document()->isEmpty();
  cursor.insertText(DroppedLine(dropped_));
  if (!empty) cursor.insertBlock();
  notice_shown_ = true;
}

void LogMemo::SetOtherLinesShown(bool shown) {
  if (shown == other_shown_) return;
  other_shown_ = shown;
  Rebuild();
}

void LogMemo::Rebuild() {
  QStringList shown;
  if (dropped_ > 0) shown << DroppedLine(dropped_);
  for (const Entry& entry : entries_) {
    if (Shown(entry)) shown << ShownLine(entry.at, entry.text);
  }
  QPlainTextEdit::setPlainText(shown.join(u'\n'));
  notice_shown_ = dropped_ > 0;
  moveCursor(QTextCursor::End);  // the newest in sight, as after an append
}

void LogMemo::clear() {
  entries_.clear();
  dropped_ = 0;
  notice_shown_ = false;
  QPlainTextEdit::clear();
}

QStringList LogMemo::Lines() const {
  QStringList lines;
  for (const Entry& entry : entries_) lines << entry.text;
  return lines;
}

QString LogMemo::ShownLine(const QDateTime& at, const QString& text) {
  return at.toString(QStringLiteral("HH:mm:ss")) + u' ' + text;
}

QString LogMemo::SavedLine(const QDateTime& at, const QString& text) {
  return at.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")) + u' ' + text;
}

QString LogMemo::DroppedLine(std::uint64_t count) {
  return QStringLiteral("(앞의 로그 %1줄은 창에서 지워졌습니다: 창에는 최근 %2줄만 남습니다)").arg(count).arg(kMaxLines);
}

QString LogMemo::SaveFailedText(const QString& path, const QString& error) {
  return QStringLiteral("저장 실패: %1\n%2").arg(QDir::toNativeSeparators(path), error);
}

void LogMemo::contextMenuEvent(QContextMenuEvent* event) {
  const std::unique_ptr<QMenu> menu(createStandardContextMenu());
  menu->addSeparator();
  menu->addAction(QStringLiteral("로그 저장..."), this, &LogMemo::SaveLog);
  menu->addAction(QStringLiteral("로그 지우기"), this, &LogMemo::ClearLog);
  menu->exec(event->globalPos());
}

void LogMemo::SaveLog() {
  const QString suggested = QDir::home().filePath(
      QStringLiteral("tarn-log-") + QDateTime::currentDateTime().toString("yyyyMMdd-HHmmss") + ".txt");
  const QString path = QFileDialog::getSaveFileName(this, QStringLiteral("로그 저장"), suggested,
                                                    QStringLiteral("텍스트 파일 (*.txt);;모든 파일 (*)"));
  if (path.isEmpty()) return;
  if (const QString error = SaveTo(path); !error.isEmpty()) {
    QMessageBox::critical(this, window()->windowTitle(), SaveFailedText(path, error));
  }
}

QString LogMemo::SaveTo(const QString& path) const {
  // Written whole or not at all: a failed save leaves any earlier file as it was.
  QSaveFile file(path);
  if (!file.open(QIODevice::WriteOnly | QIODevice::Text)) return file.errorString();
  QString text;
  if (dropped_ > 0) text += DroppedLine(dropped_) + u'\n';
  for (const Entry& entry : entries_) text += SavedLine(entry.at, entry.text) + u'\n';
  const QByteArray bytes = text.toUtf8();
  if (file.write(bytes) != bytes.size() || !file.commit()) return file.errorString();
  return {};
}

void LogMemo::ClearLog() {
  const auto answer = QMessageBox::question(this, QStringLiteral("확인창"), QStringLiteral("로그를 모두 지우시겠습니까?"),
                                            QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
  if (answer == QMessageBox::Yes) clear();
}

}  // namespace tarn
