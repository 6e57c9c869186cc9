// Tarn_Relay without a window: what its headless build and its build with
// windows share. Needs QtCore and QtNetwork only.
//
// Main thread only.
#pragma once

#include <QCoreApplication>
#include <optional>

#include "FileRelay.h"
#include "qt/Reload.h"

namespace tarn {

// The program's description above the options in its usage.
extern const char* const kRelayDescription;

// What Tarn_Relay re-reads on SIGHUP, headless and under the window: the
// limits are put in force in `relay`, which must outlive the plan; the port,
// the listening address, the metrics, audit and console settings wait for a
// restart.
ReloadPlan RelayReloadPlan(FileRelay& relay);

// The commands that run without the relay: "Tarn_Relay audit ..." (the
// audit trail's queries) and "Tarn_Relay console ..." (the browser
// console's accounts); returns their exit status. For any other command
// line, names the settings the relay reads (UseSettingsProgram) and returns
// nothing: the caller starts the relay.
std::optional<int> RunRelayCommand(int argc, char** argv);

// Runs the file relay without a window until SIGINT or SIGTERM, its log
// lines on stdout, its metrics and its browser console where the settings
// say; returns the exit
// status (RunHeadlessService).
int RunHeadlessRelay(QCoreApplication& app);

}  // namespace tarn
