#include "qt/WindowProgram.h"

#include <QApplication>
#include <QMessageBox>
#include <cstdio>

#include "qt/AppIcon.h"
#include "qt/DisplayProbe.h"

namespace tarn {

CommandLine ReadWindowCommandLine(int argc, char** argv, const QString& name, const QString& description) {
  CommandLine command_line = ReadCommandLine(argc, argv, name, description);
  if (command_line.window && !DisplayAvailable(command_line.platform, command_line.display)) {
    std::fputs("no display: running headless; use --headless to say so\n", stderr);
    command_line.window = false;
  }
  return command_line;
}

std::unique_ptr<QCoreApplication> MakeApplication(int& argc, char** argv, bool window, const QString& name) {
  if (!window) return MakeHeadlessApplication(argc, argv, name);
  auto app = std::make_unique<QApplication>(argc, argv);
  QCoreApplication::setApplicationName(name);
  QCoreApplication::setApplicationVersion(TARN_VERSION);
  RefuseToStartOnBadSettings([&name](const QString& text) { QMessageBox::critical(nullptr, name, text); });
  if (!InstallQtKorean(*app)) std::fputs("Qt's Korean translations are not installed\n", stderr);
  QApplication::setWindowIcon(TarnIcon());  // every window and child window shows it
  return app;
}

}  // namespace tarn
