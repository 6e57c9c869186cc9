// Tarn_Relay: the file relay.
//   Tarn_Relay              the operator's window
//   Tarn_Relay --headless   no window: log lines on stdout, SIGINT/SIGTERM stop it
//   Tarn_Relay --config FILE ...  the settings from FILE
//   Tarn_Relay console [--config FILE] add|list|delete ...   the browser console's accounts
//   Tarn_Relay audit [sessions] [--config FILE] [filters] [--format ...] [--follow]
#include <QApplication>
#include <iostream>

#include "base/SystemLimits.h"
#include "metrics/RelayMetrics.h"
#include "qt/Settings.h"
#include "qt/WindowProgram.h"
#include "RelayProgram.h"
#include "uTarn_Relay.h"

int main(int argc, char** argv) {
  tarn::RaiseDescriptorLimit();  // before MAX_CONNECTIONS takes its default from it
  if (const auto status = tarn::RunRelayCommand(argc, argv)) return *status;
  const tarn::CommandLine command_line = tarn::ReadWindowCommandLine(argc, argv, "Tarn_Relay", tarn::kRelayDescription);
  if (!command_line.config_file.isEmpty()) tarn::UseSettingsFile(command_line.config_file);
  const auto app = tarn::MakeApplication(argc, argv, command_line.window, "Tarn_Relay");
  if (!command_line.window) return tarn::RunHeadlessRelay(*app);

  tarn::TfrmRelay frmRelay;
  frmRelay.show();
  const auto metrics = tarn::StartMetrics(tarn::ReadMetricsAddress(QStringLiteral("FILE_METRICS_ADDRESS")),
                                          tarn::RelayMetricsSource(frmRelay.relay(), tarn::MetricsProgram::kRelay),
                                          std::cerr);
  return app->exec();
}
