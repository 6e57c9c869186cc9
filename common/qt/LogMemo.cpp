#include "qt/LogMemo.h"

#include <QContextMenuEvent>
#include <QDateTime>
#include <QDir>
#include <QFileDialog>
#include <QMenu>
#include <QMessageBox>
#include <QSaveFile>
#include <memory>

namespace tarn {

LogMemo::LogMemo(QWidget* parent) : QPlainTextEdit(parent) {
  setMaximumBlockCount(kMaxLines);
  // The log is history: nothing the program wrote can be taken back, nor
  // the operator's own edits undone into it.
  setUndoRedoEnabled(false);
}

void LogMemo::AppendLine(const QString& line) {
  // A log cleared by hand starts a new count.
  const bool was_empty = document()->isEmpty();
  if (was_empty) dropped_ = 0;
  const int before = was_empty ? 0 : blockCount();
  appendPlainText(line);
  // A line holds one block, more when it holds line or paragraph breaks.
  int added = 1;
  for (const QChar c : line) {
    if (c == u'\n' || c == QChar::ParagraphSeparator) ++added;
  }
  const int expected = before + added;
  if (expected > blockCount()) dropped_ += static_cast<std::uint64_t>(expected - blockCount());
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
  QByteArray text = toPlainText().toUtf8();
  if (dropped_ > 0 && !text.isEmpty()) text.prepend((DroppedLine(dropped_) + '\n').toUtf8());
  if (!text.isEmpty() && !text.endsWith('\n')) text += '\n';
  if (file.write(text) != text.size() || !file.commit()) return file.errorString();
  return {};
}

void LogMemo::ClearLog() {
  const auto answer = QMessageBox::question(this, QStringLiteral("확인창"), QStringLiteral("로그를 모두 지우시겠습니까?"),
                                            QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
  if (answer == QMessageBox::Yes) clear();
}

}  // namespace tarn
