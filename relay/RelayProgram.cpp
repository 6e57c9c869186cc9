#include "RelayProgram.h"

#include <iostream>
#include <string_view>

#include "console/LogTail.h"
#include "metrics/RelayMetrics.h"
#include "qt/AuditSettings.h"
#include "qt/ConsoleAuditHooks.h"
#include "qt/Program.h"
#include "qt/ProgramConsole.h"
#include "qt/Settings.h"

namespace tarn {

const char* const kRelayDescription =
    "Tarn file relay: two parties join a room (1 to 100) and exchange texts and file chunks.\n"
    "Settings: $XDG_CONFIG_HOME/Tarnwick.conf, or the --config file (FILE_PORT, default 7779;\n"
    "README lists the rest). The audit trail: 'Tarn_Relay audit'.";

ReloadPlan RelayReloadPlan(FileRelay& relay) {
  ReloadPlan plan;
  plan.live_keys = ReloadableLimitSettings();
  plan.restart_keys = {QStringLiteral("LISTEN_ADDRESS"), QStringLiteral("IPV6_PREFIX_LENGTH"),
                       QStringLiteral("METRICS_ADDRESS"), QStringLiteral("FILE_METRICS_ADDRESS"),
                       QStringLiteral("AUDIT_DATABASE"), QStringLiteral("AUDIT_RETENTION_DAYS"),
                       QStringLiteral("AUDIT_SPOOL_BYTES"), QStringLiteral("INSTANCE_NAME"), QStringLiteral("FILE_AUDIT_DATABASE")};
  plan.restart_keys += ConsoleSettingNames(QStringLiteral("FILE_CONSOLE_ADDRESS"));
  plan.port_setting = QString::fromLatin1(FileRelay::kPortSetting);
  plan.default_port = FileRelay::kDefaultPort;
  plan.apply = [&relay] { relay.ApplySettings(ReadRelayLimits()); };
  plan.record = [&relay](const std::string& line) { relay.RecordOperatorAction("reload", line); };
  return plan;
}

namespace {
// The setting that names Tarn_Relay's own audit trail before AUDIT_DATABASE.
const QString kAuditSetting = QStringLiteral("FILE_AUDIT_DATABASE");
}  // namespace

std::optional<int> RunRelayCommand(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "console") {
    return RunConsoleCommandLine(argc, argv, [] { return BesideExecutable("Console.db"); });
  }
  if (argc > 1 && std::string_view(argv[1]) == "audit") {
    return RunAuditSubcommand(argc, argv, "Tarn_Relay", kAuditSetting, "/var/lib/tarn-relay");
  }
  UseSettingsProgram(SettingsProgram::kRelay);
  return std::nullopt;
}

int RunHeadlessRelay(QCoreApplication& app) {
  StreamLogSink out(stdout);
  LogTail log(out);  // the console's 로그 page reads the last lines
  const RelayLimits limits = ReadRelayLimits();
  const auto audit =
      OpenAuditTrail(kAuditSetting, "Tarn_Relay", ReadPortSetting(FileRelay::kPortSetting, FileRelay::kDefaultPort), &log);
  FileRelay relay(log, limits, audit.get());
  const auto metrics = StartMetrics(ReadMetricsAddress(QStringLiteral("FILE_METRICS_ADDRESS")),
                                    RelayMetricsSource(relay, MetricsProgram::kRelay), std::cerr);
  ConsoleHooks hooks = RelayConsoleHooks(relay, "Tarn_Relay");
  AddAuditHooks(hooks, audit.get());
  const auto console =
      StartConsole(ReadConsoleSettings(QStringLiteral("FILE_CONSOLE_ADDRESS"), BesideExecutable("Console.db")), log,
                   std::move(hooks), std::cerr);
  ReportLimitsInForce(limits);
  // Closing the window stops the relay with every connection's leave
  // processing; so does a signal here.
  return RunHeadlessService(app, out, relay.FServer(), FileRelay::kPortSetting, FileRelay::kDefaultPort,
                            /*detach_disconnect=*/false, RelayReloadPlan(relay), &log);
}

}  // namespace tarn
