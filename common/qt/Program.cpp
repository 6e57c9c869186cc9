#include "Program.h"

#include <QApplication>
#include <QCommandLineParser>
#include <cstdlib>
#include <cstring>

#include "Headless.h"
#include "ServiceControl.h"

namespace tarn {

bool WantsWindow(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    for (const char* option : {"--headless", "-h", "--help", "--help-all", "-v", "--version"}) {
      if (std::strcmp(argv[i], option) == 0) return false;
    }
  }
  return true;
}

std::unique_ptr<QCoreApplication> MakeApplication(int& argc, char** argv, bool window, const QString& name) {
  std::unique_ptr<QCoreApplication> app;
  if (window) {
    app = std::make_unique<QApplication>(argc, argv);
  } else {
    app = std::make_unique<QCoreApplication>(argc, argv);
  }
  QCoreApplication::setApplicationName(name);
  QCoreApplication::setApplicationVersion(TARN_VERSION);
  return app;
}

void ParseCommandLine(QCoreApplication& app, const QString& description) {
  QCommandLineParser parser;
  parser.setApplicationDescription(description);
  parser.addHelpOption();
  parser.addVersionOption();
  parser.addOption(QCommandLineOption("headless", "Run without a window; log lines go to stdout."));
  parser.process(app);
}

int RunHeadlessService(QCoreApplication& app, StreamLogSink& log, ConnectionServer& server,
                       const QString& port_setting, std::int32_t default_port, bool detach_disconnect) {
  bool stopped_cleanly = true;
  const int status = RunHeadless(
      app,
      [&] {
        StartService(server, port_setting, default_port, [&log](const std::string& line) { log.AddLogLine(line); });
      },
      [&] {
        if (detach_disconnect) server.SetDisconnectHandlerAttached(false);
        try {
          server.SetActive(false);
        } catch (const std::exception&) {
          stopped_cleanly = false;
        }
      });
  if (!stopped_cleanly) {
    // A connection thread would not end: leave without waiting for it.
    log.Flush();
    std::_Exit(status);
  }
  return status;
}

}  // namespace tarn
