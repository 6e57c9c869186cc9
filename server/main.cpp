// Tarn_Server: the remote-control relay.
//   Tarn_Server                        the operator's window
//   Tarn_Server --headless             no window: log lines on stdout, SIGINT/SIGTERM stop it
//   Tarn_Server --config FILE ...      the settings from FILE
//   Tarn_Server users [--config FILE] list|add|change|delete|check|import|export ...
//   Tarn_Server console [--config FILE] add|list|delete ...   the browser console's accounts
//   Tarn_Server --check-store [--config FILE]   whether the user store can serve
//   Tarn_Server schema [--config FILE]  (users schema: the registry's and the audit trail's tables)
//   Tarn_Server audit [sessions] [--config FILE] [filters] [--format ...] [--follow]
#include <QApplication>
#include <QMessageBox>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>

#include "base/SystemLimits.h"
#include "metrics/RelayMetrics.h"
#include "qt/Settings.h"
#include "qt/WindowProgram.h"
#include "ServerProgram.h"
#include "ServerSettings.h"
#include "StoreHealth.h"
#include "uConfig.h"
#include "uLog.h"
#include "uServer.h"

namespace {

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

}  // namespace

int main(int argc, char** argv) {
  tarn::RaiseDescriptorLimit();  // before MAX_CONNECTIONS takes its default from it
  if (const auto status = tarn::RunServerCommand(argc, argv)) return *status;
  const tarn::CommandLine command_line =
      tarn::ReadWindowCommandLine(argc, argv, "Tarn_Server", tarn::kServerDescription);
  if (!command_line.config_file.isEmpty()) tarn::UseSettingsFile(command_line.config_file);
  const auto app = tarn::MakeApplication(argc, argv, command_line.window, "Tarn_Server");

  if (command_line.window) return RunWindowedServer(static_cast<QApplication&>(*app));
  return tarn::RunHeadlessServer(*app);
}
