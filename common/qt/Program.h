// What both programs' main() share without a window: reading the command
// line, checking the settings at start, and running a relay's server
// headless. Needs QtCore and QtNetwork only, so the headless build of the
// programs links no GUI library (WindowProgram.h adds the windows).
//
// Main thread only.
#pragma once

#include <QCoreApplication>
#include <QString>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "log/LogSink.h"
#include "net/ConnectionServer.h"
#include "qt/Reload.h"
#include "qt/Settings.h"

namespace tarn {

// The command line both programs share, once read.
struct CommandLine {
  bool window = true;   // false with --headless (ReadWindowCommandLine: or when no display can be opened)
  QString config_file;  // --config FILE; empty: $XDG_CONFIG_HOME/Tarnwick.conf
  QString platform;     // Qt's -platform NAME, for the window's application
  QString display;      // Qt's -display NAME, likewise
};

// --check-config: reads `config_file` (empty: $XDG_CONFIG_HOME/Tarnwick.conf)
// as the program would (CheckSettingsFile, for the program that
// UseSettingsProgram named), writes each problem on stderr and a last line
// naming the file, and returns the exit status: 0 when no value stops the
// start (warnings alone: 0), 1 otherwise.
int CheckConfig(const QString& config_file);

// Writes each of `problems` on stderr, "FILE: warning: ..." and "FILE:
// setting KEY: ...", with the journal's priority in front where stderr is
// the journal (JournalPrefix).
void ReportSettingsProblems(const SettingsProblems& problems);

// The rule for bad settings at every start, with or without a window: the
// warnings are reported and the program runs; when a value cannot be used,
// every such value is reported (and given to `show`, when set, as one text
// naming the file: a window shows it in an error box), the service manager
// is told (STATUS= and ERRNO=), and the program exits with status 2, which
// the units do not restart.
void RefuseToStartOnBadSettings(const std::function<void(const QString& text)>& show = {});

// Reads the command line before any application object exists, with
// `description` above the options in the usage. --help and --version print
// on stdout and exit 0; an unknown option, a missing value or a --config file
// that cannot be read prints the reason and the usage on stderr and exits 2.
// --check-config checks the settings file (CheckConfig) and exits with its
// status. `window` is false with --headless; whether a display can be
// opened is not asked here (ReadWindowCommandLine). Qt's own -platform,
// -display and -style pass through to the application.
CommandLine ReadCommandLine(int argc, char** argv, const QString& name, const QString& description);

// A QCoreApplication with the program's name and version set; then the
// settings file is checked (RefuseToStartOnBadSettings). `argc` must outlive
// the application.
std::unique_ptr<QCoreApplication> MakeHeadlessApplication(int& argc, char** argv, const QString& name);

// Runs `server` without a window: about one second after the start, the
// start sequence on the port kept in `port_setting` (or `default_port`),
// its line to `log`; on SIGINT or SIGTERM the server stops, with its
// disconnect handler detached first when `detach_disconnect` is set (as
// closing Tarn_Server's window does), and the program returns 0. On SIGHUP
// the settings file is read again as `reload` says (SettingsReload), its
// line to `log`, and the program runs on. A failed
// start prints the error and returns 1. When the stop cannot wait for every
// connection thread, the program ends at once after flushing the log.
// Installs Qt's Korean translations of its own texts into `app`. Returns
// false, changing nothing, when they are not installed.
bool InstallQtKorean(QCoreApplication& app);

// RunHeadlessService's own lines (start, reload) go to `lines` when given (a
// sink in front of `log`, such as the console's LogTail), else to `log`;
// `log` is the one flushed before a hard exit.
int RunHeadlessService(QCoreApplication& app, StreamLogSink& log, ConnectionServer& server,
                       const QString& port_setting, std::int32_t default_port, bool detach_disconnect,
                       ReloadPlan reload, LogSink* lines = nullptr);

// A subcommand's arguments ("PROGRAM users ...", "PROGRAM console ..."):
// those from argv[first] on (after argv[1] by default), with --config FILE
// (or --config=FILE) taken out.
struct SubcommandLine {
  std::vector<std::string> args;
  std::optional<std::string> config;
};
SubcommandLine ReadSubcommandLine(int argc, char** argv, int first = 2);

// Uses `config` as the settings file when given (UseSettingsFile). Returns
// false, with the error and `usage` on stderr, when it is not a readable
// file. Needs the application object.
bool UseConfigArgument(const std::optional<std::string>& config, const std::string& usage);

}  // namespace tarn
