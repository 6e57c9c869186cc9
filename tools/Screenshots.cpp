// Takes screenshots of the windows with a few sample log lines and users, for
// the documentation. Run it under a display (Xvfb will do):
//   xvfb-run -s "-screen 0 1280x800x24" build/tools/tarn_screenshots docs/screenshots
// It uses a private settings folder and database, and touches nothing else.
#include <QApplication>
#include <QDir>
#include <QPixmap>
#include <QScreen>
#include <QTemporaryDir>
#include <QTimer>
#include <cstdio>
#include <cstdlib>

#include "uConfig.h"
#include "uLog.h"
#include "uServer.h"
#include "uTarn_Relay.h"

namespace {

void Settle(int milliseconds) {
  QEventLoop loop;
  QTimer::singleShot(milliseconds, &loop, &QEventLoop::quit);
  loop.exec();
}

bool Save(QWidget& window, const QString& path) {
  const QPixmap shot = window.screen()->grabWindow(window.winId());
  const bool saved = !shot.isNull() && shot.save(path);
  std::printf("%s %s\n", saved ? "wrote" : "FAILED", qPrintable(path));
  return saved;
}

}  // namespace

int main(int argc, char** argv) {
  QTemporaryDir sandbox;
  ::setenv("XDG_CONFIG_HOME", qPrintable(sandbox.path()), 1);
  QApplication app(argc, argv);
  const QString out = argc > 1 ? argv[1] : "screenshots";
  QDir().mkpath(out);

  tarn::TFrmTarnServer frame;
  frame.Timer1->stop();  // no server needed for a picture
  frame.show();
  auto* log = new tarn::TfrmLog;
  frame.AddChild(log);
  frame.SetLogWindow(log);
  auto* config = new tarn::TfrmConfig(sandbox.path() + "/Remote.db");
  frame.AddChild(config);
  frame.SetConfigWindow(config);
  for (const char* line : {"7777 포트 서비스 시작", "192.0.2.10 접속 성공", "5 번방 원격 대기 시작",
                           "192.0.2.23 접속 성공", "5 번방 원격 제어 시작(1)", "192.0.2.23 접속 종료",
                           "5 번방 원격 제어 종료(0)", "5 번방 화면 전송 멈춤", "5 번방 원격 제어 쓰레드 하나 닫음"}) {
    frame.AddLogLine(QString::fromUtf8(line));
  }
  frame.Panel1->lbl_server->setText(QStringLiteral("공인아이피:  203.0.113.7, 내부아이피: 192.0.2.1"));
  const tarn::UserFields users[] = {
      {"kim", "1", "29991231", "010-1234-5678", "kim@example.com", "가나상사", "123-45-67890", "서울시 중구"},
      {"lee", "0", "20261231", "02-555-0101", "lee@example.com", "다라전자", "222-33-44444", "부산시 해운대구"},
      {"park", "1", "20270630", "031-777-8888", "park@example.com", "", "", ""},
  };
  for (const auto& user : users) config->store().AddUser(user, "secret");

  frame.mdiArea->tileSubWindows();
  Settle(500);
  bool ok = Save(frame, out + "/server-log.png");
  config->RefreshUserList();
  frame.mdiArea->setActiveSubWindow(config);
  config->showMaximized();
  Settle(500);
  ok = Save(frame, out + "/server-users.png") && ok;
  frame.hide();

  tarn::TfrmRelay relay;
  relay.Timer1->stop();
  relay.show();
  relay.AppendServiceLine(QStringLiteral("7779 포트 서비스 시작"));
  for (const char* line : {"192.0.2.10 접속 성공", "3 번방 원격 대기 시작", "192.0.2.23 접속 성공",
                           "3 번방 원격 제어 시작", "192.0.2.23 접속 종료", "3 번방 원격 제어 종료",
                           "3 번방 원격 제어 쓰레드 하나 닫음"}) {
    relay.AddLogLine(QString::fromUtf8(line));
  }
  Settle(500);
  ok = Save(relay, out + "/relay.png") && ok;
  return ok ? 0 : 1;
}
