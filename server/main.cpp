// Tarn_Server: the remote-control relay.
//   Tarn_Server                        the operator's window
//   Tarn_Server --headless             no window: log lines on stdout, SIGINT/SIGTERM stop it
//   Tarn_Server --config FILE ...      the settings from FILE
//   Tarn_Server users [--config FILE] list|add|change|delete|check|import|export ...
//   Tarn_Server console [--config FILE] add|list|delete ...   the browser console's accounts
//   Tarn_Server --check-store [--config FILE]   whether the user store can serve
#include <QApplication>
#include <QMessageBox>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>

#include "base/SystemLimits.h"
#include "console/LogTail.h"
#include "ControlRelay.h"
#include "log/LogSink.h"
#include "metrics/RelayMetrics.h"
#include "qt/Program.h"
#include "qt/ProgramConsole.h"
#include "qt/Settings.h"
#include "ServerConsole.h"
#include "ServerSettings.h"
#include "StoreHealth.h"
#include "StoreLocation.h"
#include "uConfig.h"
#include "uLog.h"
#include "UserCommands.h"
#include "UserStore.h"
#include "uServer.h"

namespace {

int RunHeadlessServer(QCoreApplication& app) {
  tarn::StreamLogSink out(stdout);
  tarn::LogTail log(out);  // the console's 로그 page reads the last lines
  tarn::UserStore store;
  std::string database;
  try {
    database = tarn::ReadDatabasePath();
    tarn::OpenNamedStore(store, database, tarn::ReadDatabaseTimeout());  // errors name the store
  } catch (const std::exception& error) {
    // As under the window: the error is shown and the server runs on; each
    // login check then fails with its own error.
    std::fprintf(stderr, "error: %s\n", error.what());
  }

  std::unique_ptr<tarn::ControlRelay> relay;
  const tarn::RelayLimits limits = tarn::ReadRelayLimits();
  try {
    relay = std::make_unique<tarn::ControlRelay>(
        log, [&store](const std::string& id, const std::string& password) { return store.CheckLogin(id, password); },
        limits, tarn::ReadCodePageSetting(), tarn::ReadLoginPolicy());
  } catch (const std::exception& error) {
    std::fprintf(stderr, "error: %s\n", error.what());
    return 1;
  }
  const tarn::StoreReadiness readiness(store);
  const auto metrics = tarn::StartMetrics(tarn::ReadMetricsAddress(QStringLiteral("SERVER_METRICS_ADDRESS")),
                                          tarn::WithStore(tarn::RelayMetricsSource(*relay, tarn::MetricsProgram::kServer),
                                                          store, readiness),
                                          std::cerr);
  const auto console = tarn::StartServerConsole(*relay, store, log, database, std::cerr);
  tarn::ReportLimitsInForce(limits);
  // As closing the window: connections that the stop ends run no leave
  // processing.
  return tarn::RunHeadlessService(app, out, relay->FServer(), tarn::ControlRelay::kPortSetting,
                                  tarn::ControlRelay::kDefaultPort, /*detach_disconnect=*/true,
                                  tarn::ServerReloadPlan(*relay), &log);
}

int RunWindowedServer(QApplication& app) {
  std::unique_ptr<tarn::TFrmTarnServer> frame;
  std::string database;
  try {
    frame = std::make_unique<tarn::TFrmTarnServer>();
    database = tarn::ReadDatabasePath();
  } catch (const std::exception& error) {
    QMessageBox::critical(nullptr, QStringLiteral("원격서버"), QString::fromUtf8(error.what()));
    return 1;
  }
  frame->show();
  auto* frmLog = new tarn::TfrmLog;
  frame->AddChild(frmLog);
  frame->SetLogWindow(frmLog);
  auto* frmConfig = new tarn::TfrmConfig(QString::fromStdString(database));
  frame->AddChild(frmConfig);
  frame->SetConfigWindow(frmConfig);
  frame->SetUserStore(&frmConfig->store());
  auto readiness = std::make_unique<tarn::StoreReadiness>(frmConfig->store());
  auto metrics = tarn::StartMetrics(tarn::ReadMetricsAddress(QStringLiteral("SERVER_METRICS_ADDRESS")),
                                    tarn::WithStore(tarn::RelayMetricsSource(frame->relay(), tarn::MetricsProgram::kServer),
                                                    frmConfig->store(), *readiness),
                                    std::cerr);

  const int status = app.exec();
  if (!frame->StoppedCleanly()) std::_Exit(status);  // a connection thread would not end
  metrics.reset();  // before the relay and the store that it reads
  readiness.reset();
  frame.reset();
  return status;
}

// "Tarn_Server users ...": the user command on the store that the settings
// name; "Tarn_Server --check-store": whether that store can serve. Either
// takes --config FILE (or --config=FILE) out of the arguments first.
int RunStoreCommand(int argc, char** argv, bool check_store) {
  const tarn::SubcommandLine line = tarn::ReadSubcommandLine(argc, argv, check_store ? 1 : 2);
  QCoreApplication app(argc, argv);  // for the executable's folder
  if (!tarn::UseConfigArgument(line.config, check_store ? std::string() : tarn::UserCommandsUsage())) {
    return tarn::kCommandUsage;
  }
  std::string database;
  std::chrono::seconds timeout{};
  try {
    database = tarn::ReadDatabasePath();
    timeout = tarn::ReadDatabaseTimeout();
  } catch (const std::exception& error) {
    std::cerr << "error: " << error.what() << '\n';
    return tarn::kCommandFailed;
  }
  if (check_store) {
    if (line.args.size() != 1 || line.args.front() != "--check-store") {
      std::cerr << "usage: Tarn_Server --check-store [--config FILE]\n";
      return tarn::kCommandUsage;
    }
    return tarn::RunStoreCheck(database, std::cout, std::cerr, timeout);
  }
  return tarn::RunUserCommand(line.args, database, std::cin, std::cout, std::cerr, timeout);
}

}  // namespace

int main(int argc, char** argv) {
  tarn::RaiseDescriptorLimit();  // before MAX_CONNECTIONS takes its default from it
  if (argc > 1 && std::strcmp(argv[1], "users") == 0) return RunStoreCommand(argc, argv, /*check_store=*/false);
  if (argc > 1 && std::strcmp(argv[1], "console") == 0) {
    return tarn::RunConsoleCommandLine(argc, argv, [] { return tarn::ServerConsoleAccounts(tarn::ReadDatabasePath()); });
  }
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--check-store") == 0) return RunStoreCommand(argc, argv, /*check_store=*/true);
  }
  tarn::UseSettingsProgram(tarn::SettingsProgram::kServer,
                           {{QStringLiteral("DATABASE"), &tarn::DatabaseSettingProblem}});

  const tarn::CommandLine command_line = tarn::ReadCommandLine(
      argc, argv, "Tarn_Server",
      "Tarn remote-control relay: hosts and viewers meet in rooms 1 to 100.\n"
      "Settings: $XDG_CONFIG_HOME/Tarnwick.conf, or the --config file (SERVER_PORT, default 7777;\n"
      "DATABASE, the user store: a file, default Remote.db beside the executable, or a PostgreSQL URI;\n"
      "README lists the rest).\n"
      "Users: see 'Tarn_Server users' to manage them; --check-store [--config FILE] checks their store.");
  if (!command_line.config_file.isEmpty()) tarn::UseSettingsFile(command_line.config_file);
  const auto app = tarn::MakeApplication(argc, argv, command_line.window, "Tarn_Server");

  if (command_line.window) return RunWindowedServer(static_cast<QApplication&>(*app));
  return RunHeadlessServer(*app);
}
