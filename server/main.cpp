// Tarn_Server: the remote-control relay.
//   Tarn_Server              the operator's window
//   Tarn_Server --headless   no window: log lines on stdout, SIGINT/SIGTERM stop it
#include <QApplication>
#include <QMessageBox>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>

#include "ControlRelay.h"
#include "LogSink.h"
#include "Program.h"
#include "ServerSettings.h"
#include "Settings.h"
#include "SystemLimits.h"
#include "UserCommands.h"
#include "UserStore.h"
#include "uConfig.h"
#include "uLog.h"
#include "uServer.h"

namespace {

QString RemoteDbPath() { return QCoreApplication::applicationDirPath() + "/Remote.db"; }

int RunHeadlessServer(QCoreApplication& app) {
  tarn::StreamLogSink log(stdout);
  tarn::UserStore store;
  try {
    store.OpenStore(RemoteDbPath().toStdString());
  } catch (const std::exception& error) {
    // As under the window: the error is shown and the server runs on; each
    // login check then fails with its own error.
    std::fprintf(stderr, "error: %s\n", error.what());
  }

  std::unique_ptr<tarn::ControlRelay> relay;
  try {
    relay = std::make_unique<tarn::ControlRelay>(
        log, [&store](const std::string& id, const std::string& password) { return store.CheckLogin(id, password); },
        tarn::ReadRelayLimits(), tarn::ReadCodePageSetting(), tarn::ReadLoginPolicy());
  } catch (const std::exception& error) {
    std::fprintf(stderr, "error: %s\n", error.what());
    return 1;
  }
  // As closing the window: connections that the stop ends run no leave
  // processing.
  return tarn::RunHeadlessService(app, log, relay->FServer(), tarn::ControlRelay::kPortSetting,
                                  tarn::ControlRelay::kDefaultPort, /*detach_disconnect=*/true);
}

int RunWindowedServer(QApplication& app) {
  std::unique_ptr<tarn::TFrmTarnServer> frame;
  try {
    frame = std::make_unique<tarn::TFrmTarnServer>();
  } catch (const std::exception& error) {
    QMessageBox::critical(nullptr, QStringLiteral("원격서버"), QString::fromUtf8(error.what()));
    return 1;
  }
  frame->show();
  auto* frmLog = new tarn::TfrmLog;
  frame->AddChild(frmLog);
  frame->SetLogWindow(frmLog);
  auto* frmConfig = new tarn::TfrmConfig(RemoteDbPath());
  frame->AddChild(frmConfig);
  frame->SetConfigWindow(frmConfig);
  frame->SetUserStore(&frmConfig->store());

  const int status = app.exec();
  if (!frame->StoppedCleanly()) std::_Exit(status);  // a connection thread would not end
  frame.reset();
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  tarn::RaiseDescriptorLimit();  // before MAX_CONNECTIONS takes its default from it
  if (argc > 1 && std::strcmp(argv[1], "users") == 0) {
    QCoreApplication app(argc, argv);  // for the executable's folder
    return tarn::RunUserCommand({argv + 2, argv + argc}, RemoteDbPath().toStdString(), std::cin, std::cout,
                                std::cerr);
  }
  const bool window = tarn::WantsWindow(argc, argv);
  const auto app = tarn::MakeApplication(argc, argv, window, "Tarn_Server");

  tarn::ParseCommandLine(
      *app,
      "Tarn remote-control relay: hosts and viewers meet in rooms 1 to 100.\n"
      "Settings: $XDG_CONFIG_HOME/Tarnwick.conf (SERVER_PORT, default 7777).\n"
      "Users: Remote.db beside the executable; see 'Tarn_Server users' to manage them.");

  if (window) return RunWindowedServer(static_cast<QApplication&>(*app));
  return RunHeadlessServer(*app);
}
