// Tarn_Relay: the file relay.
//   Tarn_Relay              the operator's window
//   Tarn_Relay --headless   no window: log lines on stdout, SIGINT/SIGTERM stop it
//   Tarn_Relay --config FILE ...  the settings from FILE
//   Tarn_Relay console [--config FILE] add|list|delete ...   the browser console's accounts
#include <QApplication>
#include <cstring>
#include <iostream>

#include "base/SystemLimits.h"
#include "console/LogTail.h"
#include "FileRelay.h"
#include "metrics/RelayMetrics.h"
#include "qt/Program.h"
#include "qt/ProgramConsole.h"
#include "qt/Settings.h"
#include "uTarn_Relay.h"

int main(int argc, char** argv) {
  tarn::RaiseDescriptorLimit();  // before MAX_CONNECTIONS takes its default from it
  if (argc > 1 && std::strcmp(argv[1], "console") == 0) {
    return tarn::RunConsoleCommandLine(argc, argv, [] { return tarn::BesideExecutable("Console.db"); });
  }
  tarn::UseSettingsProgram(tarn::SettingsProgram::kRelay);
  const tarn::CommandLine command_line = tarn::ReadCommandLine(
      argc, argv, "Tarn_Relay",
      "Tarn file relay: two parties join a room (1 to 100) and exchange texts and file chunks.\n"
      "Settings: $XDG_CONFIG_HOME/Tarnwick.conf, or the --config file (FILE_PORT, default 7779;\n"
      "README lists the rest).");
  if (!command_line.config_file.isEmpty()) tarn::UseSettingsFile(command_line.config_file);
  const auto app = tarn::MakeApplication(argc, argv, command_line.window, "Tarn_Relay");

  if (command_line.window) {
    tarn::TfrmRelay frmRelay;
    frmRelay.show();
    const auto metrics = tarn::StartMetrics(tarn::ReadMetricsAddress(QStringLiteral("FILE_METRICS_ADDRESS")),
                                            tarn::RelayMetricsSource(frmRelay.relay(), tarn::MetricsProgram::kRelay),
                                            std::cerr);
    return app->exec();
  }
  tarn::StreamLogSink out(stdout);
  tarn::LogTail log(out);  // the console's 로그 page reads the last lines
  const tarn::RelayLimits limits = tarn::ReadRelayLimits();
  tarn::FileRelay relay(log, limits);
  const auto metrics = tarn::StartMetrics(tarn::ReadMetricsAddress(QStringLiteral("FILE_METRICS_ADDRESS")),
                                          tarn::RelayMetricsSource(relay, tarn::MetricsProgram::kRelay), std::cerr);
  const auto console = tarn::StartConsole(
      tarn::ReadConsoleSettings(QStringLiteral("FILE_CONSOLE_ADDRESS"), tarn::BesideExecutable("Console.db")), log,
      tarn::RelayConsoleHooks(relay, "Tarn_Relay"), std::cerr);
  tarn::ReportLimitsInForce(limits);
  // Closing the window stops the relay with every connection's leave
  // processing; so does a signal here.
  return tarn::RunHeadlessService(*app, out, relay.FServer(), tarn::FileRelay::kPortSetting, tarn::FileRelay::kDefaultPort,
                                  /*detach_disconnect=*/false, tarn::RelayReloadPlan(relay), &log);
}
