// Tarn_Relay as the headless package installs it: the file relay without
// windows, linking no GUI library. The same command line as the program with
// windows; it always runs as --headless does there.
#include "base/SystemLimits.h"
#include "qt/Program.h"
#include "qt/Settings.h"
#include "RelayProgram.h"

int main(int argc, char** argv) {
  tarn::RaiseDescriptorLimit();  // before MAX_CONNECTIONS takes its default from it
  if (const auto status = tarn::RunRelayCommand(argc, argv)) return *status;
  const tarn::CommandLine command_line = tarn::ReadCommandLine(argc, argv, "Tarn_Relay", tarn::kRelayDescription);
  if (!command_line.config_file.isEmpty()) tarn::UseSettingsFile(command_line.config_file);
  const auto app = tarn::MakeHeadlessApplication(argc, argv, "Tarn_Relay");
  return tarn::RunHeadlessRelay(*app);
}
