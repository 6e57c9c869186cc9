/*
 * Drives the windows under test from the Qt event loop. A test arms a dialog answer before the
 * call that opens the dialog, since that call blocks in the dialog's own loop while the armed
 * timer goes on running. The HTTP server lives on the same loop, so it answers only while events
 * are being processed.
 */
#include "QtTestSupport.h"

#include <QAbstractButton>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTcpSocket>
#include <QThread>

namespace tarn::test {

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  QElapsedTimer clock;
  clock.start();
  // The condition is asked before the clock, so one that already holds succeeds even with a
  // timeout of 0.
  while (!done()) {
    if (clock.elapsed() > timeout.count()) return false;
    QApplication::processEvents(QEventLoop::AllEvents, 10);
    QThread::msleep(2);
  }
  return true;
}

void AnswerMessageBox(QMessageBox::StandardButton button, QString* text) {
  WhenDialogOpens<QMessageBox>([button, text](QMessageBox* box) {
    if (text) *text = box->text();
    if (QAbstractButton* target = box->button(button)) {
      target->click();
    } else {
      // Without the wanted button the box is still ended, or its exec would keep the test waiting.
      box->reject();
    }
  });
}

void CloseNextMessageBox(QString* text) {
  WhenDialogOpens<QMessageBox>([text](QMessageBox* box) {
    if (text) *text = box->text();
    box->buttons().first()->click();
  });
}

HttpServer::HttpServer(QByteArray body) : body_(std::move(body)) {
  QObject::connect(&server_, &QTcpServer::newConnection, [this] {
    while (QTcpSocket* socket = server_.nextPendingConnection()) {
      QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
        if (!socket->readAll().contains("\r\n\r\n")) return;
        socket->write("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: close\r\nContent-Length: " +
                      QByteArray::number(body_.size()) + "\r\n\r\n" + body_);
        // Qt first writes out the bytes still queued, then closes, so the reply is not cut short.
        socket->disconnectFromHost();
      });
      QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    }
  });
  server_.listen(QHostAddress::LocalHost, 0);
}

QStringList ShownLogLines(const QPlainTextEdit& memo) {
  static const QRegularExpression kTime(QStringLiteral("^[0-2][0-9]:[0-5][0-9]:[0-5][0-9] "));
  QStringList lines = memo.toPlainText().split(u'\n', Qt::SkipEmptyParts);
  for (QString& line : lines) line.remove(kTime);
  return lines;
}

namespace {
QString SettingsFile() {
  return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + "/Tarnwick.conf";
}
}  // namespace

void ClearSettings() {
  const QString file = SettingsFile();
  QFile::remove(file);
  // QFile::remove does not delete a folder, so one standing at the file's path is removed here.
  QDir(file).removeRecursively();
}

QByteArray SettingsFileBytes() {
  QFile file(SettingsFile());
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

}  // namespace tarn::test
