// What both programs' main() share: choosing between the window and the
// headless mode, and running a relay's server headless.
//
// Main thread only.
#pragma once

#include <QCoreApplication>
#include <QString>
#include <cstdint>
#include <memory>

#include "ConnectionServer.h"
#include "LogSink.h"

namespace tarn {

// False when the command line asks for no window: --headless, --help or
// --version (these must work without a display).
bool WantsWindow(int argc, char** argv);

// A QApplication when a window is wanted, a QCoreApplication otherwise, with
// the program's name and version set. `argc` must outlive the application.
std::unique_ptr<QCoreApplication> MakeApplication(int& argc, char** argv, bool window, const QString& name);

// Reads the command line both programs share: --help, --version (each prints
// and exits) and --headless, with `description` above the options.
void ParseCommandLine(QCoreApplication& app, const QString& description);

// Runs `server` without a window: about one second after the start, the
// start sequence on the port kept in `port_setting` (or `default_port`),
// its line to `log`; on SIGINT or SIGTERM the server stops, with its
// disconnect handler detached first when `detach_disconnect` is set (as
// closing Tarn_Server's window does), and the program returns 0. A failed
// start prints the error and returns 1. When the stop cannot wait for every
// connection thread, the program ends at once after flushing the log.
int RunHeadlessService(QCoreApplication& app, StreamLogSink& log, ConnectionServer& server,
                       const QString& port_setting, std::int32_t default_port, bool detach_disconnect);

}  // namespace tarn
