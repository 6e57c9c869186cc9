// Tarn_Server without a window: what its headless build and its build with
// windows share. Needs QtCore and QtNetwork only.
//
// Main thread only.
#pragma once

#include <QCoreApplication>
#include <optional>

namespace tarn {

// The program's description above the options in its usage.
extern const char* const kServerDescription;

// The commands that run without the relay: "Tarn_Server users [--config
// FILE] ..." (the user command on the store that the settings name),
// "Tarn_Server console ..." (the browser console's accounts) and
// "Tarn_Server --check-store [--config FILE]" (whether that store can
// serve); returns their exit status. For any other command line, names the
// settings the server reads (UseSettingsProgram) and returns nothing: the
// caller starts the relay.
std::optional<int> RunServerCommand(int argc, char** argv);

// Runs the remote-control relay without a window until SIGINT or SIGTERM,
// its log lines on stdout, its logins checked against the store that the
// settings name, its metrics where they say; returns the exit status
// (RunHeadlessService; 1 when the relay cannot be made).
int RunHeadlessServer(QCoreApplication& app);

}  // namespace tarn
