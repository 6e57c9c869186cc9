#include "LogMemo.h"

#include <QContextMenuEvent>
#include <QDateTime>
#include <QDir>
#include <QFileDialog>
#include <QMenu>
#include <QMessageBox>
#include <QSaveFile>
#include <memory>

namespace tarn {

LogMemo::LogMemo(QWidget* parent) : QPlainTextEdit(parent) {}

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
    QMessageBox::critical(this, QStringLiteral("로그 저장"), error);
  }
}

QString LogMemo::SaveTo(const QString& path) const {
  // Written whole or not at all: a failed save leaves any earlier file as it was.
  QSaveFile file(path);
  if (!file.open(QIODevice::WriteOnly | QIODevice::Text)) return file.errorString();
  QByteArray text = toPlainText().toUtf8();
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
