// Tarn_Relay: the file relay.
//   Tarn_Relay              the operator's window
//   Tarn_Relay --headless   no window: log lines on stdout, SIGINT/SIGTERM stop it
#include <QApplication>

#include "FileRelay.h"
#include "Program.h"
#include "Settings.h"
#include "SystemLimits.h"
#include "uTarn_Relay.h"

int main(int argc, char** argv) {
  tarn::RaiseDescriptorLimit();  // before MAX_CONNECTIONS takes its default from it
  const bool window = tarn::WantsWindow(argc, argv);
  const auto app = tarn::MakeApplication(argc, argv, window, "Tarn_Relay");

  tarn::ParseCommandLine(
      *app,
      "Tarn file relay: two parties join a room (1 to 100) and exchange texts and file chunks.\n"
      "Settings: $XDG_CONFIG_HOME/Tarnwick.conf (FILE_PORT, default 7779).");

  if (window) {
    tarn::TfrmRelay frmRelay;
    frmRelay.show();
    return app->exec();
  }
  tarn::StreamLogSink log(stdout);
  tarn::FileRelay relay(log, tarn::ReadRelayLimits());
  // Closing the window stops the relay with every connection's leave
  // processing; so does a signal here.
  return tarn::RunHeadlessService(*app, log, relay.FServer(), tarn::FileRelay::kPortSetting, tarn::FileRelay::kDefaultPort,
                                  /*detach_disconnect=*/false);
}
