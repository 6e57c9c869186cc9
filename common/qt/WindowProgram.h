// What a program with windows adds to Program.h: the choice between the
// window and the headless mode, and the window's application.
//
// Main thread only.
#pragma once

#include <QCoreApplication>
#include <QString>
#include <memory>

#include "qt/Program.h"

namespace tarn {

// ReadCommandLine, and then, without --headless, when no window can be
// opened, says so in one line on stderr and answers headless.
CommandLine ReadWindowCommandLine(int argc, char** argv, const QString& name, const QString& description);

// A QApplication when a window is wanted, MakeHeadlessApplication's
// otherwise, with the program's name and version set; a window's
// application also gets the project's icon and Qt's own texts (standard
// buttons, context menus) in Korean where the translations are installed.
// The settings file is checked (RefuseToStartOnBadSettings; under a window
// its errors are also shown in an error box). `argc` must outlive the
// application.
std::unique_ptr<QCoreApplication> MakeApplication(int& argc, char** argv, bool window, const QString& name);

}  // namespace tarn
