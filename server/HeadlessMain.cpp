// Tarn_Server as the headless package installs it: the remote-control relay
// and its user commands without windows, linking no GUI library. The same
// command line as the program with windows; it always runs as --headless
// does there.
#include "base/SystemLimits.h"
#include "qt/Program.h"
#include "qt/Settings.h"
#include "ServerProgram.h"

int main(int argc, char** argv) {
  tarn::RaiseDescriptorLimit();  // before MAX_CONNECTIONS takes its default from it
  if (const auto status = tarn::RunServerCommand(argc, argv)) return *status;
  const tarn::CommandLine command_line = tarn::ReadCommandLine(argc, argv, "Tarn_Server", tarn::kServerDescription);
  if (!command_line.config_file.isEmpty()) tarn::UseSettingsFile(command_line.config_file);
  const auto app = tarn::MakeHeadlessApplication(argc, argv, "Tarn_Server");
  return tarn::RunHeadlessServer(*app);
}
