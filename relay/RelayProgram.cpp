#include "RelayProgram.h"

#include <iostream>

#include "metrics/RelayMetrics.h"
#include "qt/Program.h"
#include "qt/Settings.h"

namespace tarn {

const char* const kRelayDescription =
    "Tarn file relay: two parties join a room (1 to 100) and exchange texts and file chunks.\n"
    "Settings: $XDG_CONFIG_HOME/Tarnwick.conf, or the --config file (FILE_PORT, default 7779;\n"
    "README lists the rest).";

ReloadPlan RelayReloadPlan(FileRelay& relay) {
  ReloadPlan plan;
  plan.live_keys = ReloadableLimitSettings();
  plan.restart_keys = {QStringLiteral("LISTEN_ADDRESS"), QStringLiteral("IPV6_PREFIX_LENGTH"),
                       QStringLiteral("METRICS_ADDRESS"), QStringLiteral("FILE_METRICS_ADDRESS")};
  plan.port_setting = QString::fromLatin1(FileRelay::kPortSetting);
  plan.default_port = FileRelay::kDefaultPort;
  plan.apply = [&relay] { relay.ApplySettings(ReadRelayLimits()); };
  return plan;
}

int RunHeadlessRelay(QCoreApplication& app) {
  StreamLogSink log(stdout);
  const RelayLimits limits = ReadRelayLimits();
  FileRelay relay(log, limits);
  const auto metrics = StartMetrics(ReadMetricsAddress(QStringLiteral("FILE_METRICS_ADDRESS")),
                                    RelayMetricsSource(relay, MetricsProgram::kRelay), std::cerr);
  ReportLimitsInForce(limits);
  // Closing the window stops the relay with every connection's leave
  // processing; so does a signal here.
  return RunHeadlessService(app, log, relay.FServer(), FileRelay::kPortSetting, FileRelay::kDefaultPort,
                            /*detach_disconnect=*/false, RelayReloadPlan(relay));
}

}  // namespace tarn
