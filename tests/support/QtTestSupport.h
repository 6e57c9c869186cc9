// Helpers for tests of the windows: answering modal dialogs, waiting for the
// event loop, a tiny HTTP server on 127.0.0.1, settings and free ports.
#pragma once

#include <QApplication>
#include <QByteArray>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QStringList>
#include <QString>
#include <QTcpServer>
#include <QTimer>
#include <chrono>
#include <functional>

#include "Patience.h"
#include "TestClient.h"

namespace tarn::test {

// Processes events until `done` returns true or `timeout` passes; returns
// the last answer of `done`.
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = kPatience);

// Calls `act` on the next modal dialog of type T that opens, from the event
// loop (which the dialog's own exec keeps running).
template <class T>
void WhenDialogOpens(std::function<void(T*)> act) {
  auto* timer = new QTimer;
  timer->setInterval(10);
  QObject::connect(timer, &QTimer::timeout, [timer, act] {
    auto* dialog = qobject_cast<T*>(QApplication::activeModalWidget());
    if (!dialog || !dialog->isVisible()) return;
    timer->stop();
    timer->deleteLater();
    act(dialog);
  });
  timer->start();
}

// Clicks `button` of the next message box; stores its text in `*text` when given.
void AnswerMessageBox(QMessageBox::StandardButton button, QString* text = nullptr);

// Answers a message box with any button, keeping its text.
void CloseNextMessageBox(QString* text);

// Serves every HTTP request on 127.0.0.1 with `body` (200 OK).
class HttpServer {
 public:
  explicit HttpServer(QByteArray body);
  int port() const { return server_.serverPort(); }

 private:
  QByteArray body_;
  QTcpServer server_;
};

// The lines a log window shows, each without the time before it
// ("13:05:09 127.0.0.1 접속 성공" gives "127.0.0.1 접속 성공").
QStringList ShownLogLines(const QPlainTextEdit& memo);

// Removes the settings file, so every test starts without stored values.
void ClearSettings();
// The settings file's bytes now (empty when there is none).
QByteArray SettingsFileBytes();

}  // namespace tarn::test
