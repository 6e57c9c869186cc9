// Tarn_Relay: the file relay.
//   Tarn_Relay              the operator's window
//   Tarn_Relay --headless   no window: log lines on stdout, SIGINT/SIGTERM stop it
//   Tarn_Relay --config FILE ...  the settings from FILE
//   Tarn_Relay audit [sessions] [--config FILE] [filters] [--format ...] [--follow]
#include <QApplication>
#include <iostream>
#include <string_view>

#include "base/SystemLimits.h"
#include "FileRelay.h"
#include "metrics/RelayMetrics.h"
#include "qt/AuditSettings.h"
#include "qt/Program.h"
#include "qt/Settings.h"
#include "uTarn_Relay.h"

int main(int argc, char** argv) {
  tarn::RaiseDescriptorLimit();  // before MAX_CONNECTIONS takes its default from it
  const QString audit_setting = QStringLiteral("FILE_AUDIT_DATABASE");
  if (argc > 1 && std::string_view(argv[1]) == "audit") {
    return tarn::RunAuditSubcommand(argc, argv, "Tarn_Relay", audit_setting, "/var/lib/tarn-relay");
  }
  tarn::UseSettingsProgram(tarn::SettingsProgram::kRelay);
  const tarn::CommandLine command_line = tarn::ReadCommandLine(
      argc, argv, "Tarn_Relay",
      "Tarn file relay: two parties join a room (1 to 100) and exchange texts and file chunks.\n"
      "Settings: $XDG_CONFIG_HOME/Tarnwick.conf, or the --config file (FILE_PORT, default 7779;\n"
      "README lists the rest). The audit trail: 'Tarn_Relay audit'.");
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
  tarn::StreamLogSink log(stdout);
  const tarn::RelayLimits limits = tarn::ReadRelayLimits();
  const auto audit = tarn::OpenAuditTrail(
      audit_setting, "Tarn_Relay", tarn::ReadPortSetting(tarn::FileRelay::kPortSetting, tarn::FileRelay::kDefaultPort),
      &log);
  tarn::FileRelay relay(log, limits, audit.get());
  const auto metrics = tarn::StartMetrics(tarn::ReadMetricsAddress(QStringLiteral("FILE_METRICS_ADDRESS")),
                                          tarn::RelayMetricsSource(relay, tarn::MetricsProgram::kRelay), std::cerr);
  tarn::ReportLimitsInForce(limits);
  // Closing the window stops the relay with every connection's leave
  // processing; so does a signal here.
  return tarn::RunHeadlessService(*app, log, relay.FServer(), tarn::FileRelay::kPortSetting, tarn::FileRelay::kDefaultPort,
                                  /*detach_disconnect=*/false, tarn::RelayReloadPlan(relay));
}
