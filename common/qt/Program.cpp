#include "qt/Program.h"

#include <QCommandLineParser>
#include <QFileInfo>
#include <QLibraryInfo>
#include <QTranslator>
#include <QStringList>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/JournalStream.h"
#include "base/SystemdNotify.h"
#include "qt/Headless.h"
#include "qt/ServiceControl.h"
#include "qt/Settings.h"

namespace tarn {

namespace {

constexpr int kUsageStatus = 2;

// The usage text comes in ready made, since the parser that builds it is local to ReadCommandLine.
// Status 2 keeps a bad command line apart from the 1 that CheckConfig returns for a bad settings
// file.
[[noreturn]] void ExitWithUsage(const QString& name, const QString& reason, const QString& usage) {
  std::fprintf(stderr, "%s: %s\n\n%s", qPrintable(name), qPrintable(reason), qPrintable(usage));
  std::exit(kUsageStatus);
}

}  // namespace

int CheckConfig(const QString& config_file) {
  UseSettingsFile(config_file);
  const QString path = SettingsFilePath();
  const SettingsProblems problems = CheckSettingsFile();
  ReportSettingsProblems(problems);
  if (problems.errors.empty()) {
    const std::string warned =
        problems.warnings.empty() ? "" : ", " + std::to_string(problems.warnings.size()) + " warning(s)";
    std::printf("%s: %s%s\n", qPrintable(path), QFileInfo::exists(path) ? "good" : "missing: every default holds",
                warned.c_str());
    return 0;
  }
  std::fprintf(stderr, "%s: %zu problem(s) that stop the start\n", qPrintable(path), problems.errors.size());
  return 1;
}

void ReportSettingsProblems(const SettingsProblems& problems) {
  const QString path = SettingsFilePath();
  for (const std::string& warning : problems.warnings) {
    std::fprintf(stderr, "%s%s: warning: %s\n", JournalPrefix(stderr, JournalLevel::kWarning), qPrintable(path),
                 warning.c_str());
  }
  for (const std::string& error : problems.errors) {
    std::fprintf(stderr, "%s%s: %s\n", JournalPrefix(stderr, JournalLevel::kError), qPrintable(path), error.c_str());
  }
}

void RefuseToStartOnBadSettings(const std::function<void(const QString& text)>& show) {
  const SettingsProblems problems = CheckSettingsFile();
  ReportSettingsProblems(problems);
  if (problems.errors.empty()) return;
  const std::string first = SettingsFilePath().toStdString() + ": " + problems.errors.front();
  NotifyServiceManager(FailedStartState(first, EINVAL));
  if (show) {
    QString text = SettingsFilePath() + ":\n";
    for (const std::string& error : problems.errors) text += QString::fromStdString(error) + '\n';
    show(text);
  }
  std::exit(kUsageStatus);
}

CommandLine ReadCommandLine(int argc, char** argv, const QString& name, const QString& description) {
  QStringList arguments;
  for (int i = 0; i < argc; ++i) arguments << QString::fromLocal8Bit(argv[i]);

  QCommandLineParser parser;
  parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);  // Qt's -platform
  parser.setApplicationDescription(description);
  const QCommandLineOption help = parser.addHelpOption();
  const QCommandLineOption version = parser.addVersionOption();
  const QCommandLineOption headless("headless", "Run without a window; log lines go to stdout.");
  const QCommandLineOption config("config", "Read the settings from FILE instead of $XDG_CONFIG_HOME/Tarnwick.conf.",
                                  "FILE");
  const QCommandLineOption check_config(
      "check-config", "Check the settings file (--config FILE, or the default one) and exit: 0 good, 1 not.");
  parser.addOption(headless);
  parser.addOption(config);
  parser.addOption(check_config);
  // Qt's own options, which the window's application takes out of the
  // command line itself.
  QCommandLineOption platform("platform", "Qt display platform.", "name");
  QCommandLineOption display("display", "X display.", "name");
  QCommandLineOption style("style", "Qt widget style.", "name");
  for (QCommandLineOption* qt_option : {&platform, &display, &style}) {
    qt_option->setFlags(QCommandLineOption::HiddenFromHelp);
    parser.addOption(*qt_option);
  }

  const QString usage = parser.helpText().replace("<executable_name>", name);
  if (!parser.parse(arguments)) ExitWithUsage(name, parser.errorText(), usage);
  if (!parser.positionalArguments().isEmpty()) {
    ExitWithUsage(name, "unexpected argument '" + parser.positionalArguments().first() + "'", usage);
  }
  if (parser.isSet(help) || parser.isSet("help-all")) {
    std::fputs(qPrintable(usage), stdout);
    std::exit(0);
  }
  if (parser.isSet(version)) {
    std::printf("%s %s\n", qPrintable(name), TARN_VERSION);
    std::exit(0);
  }

  CommandLine command_line;
  command_line.window = !parser.isSet(headless);
  command_line.config_file = parser.value(config);
  if (parser.isSet(config)) {
    const QFileInfo file(command_line.config_file);
    if (!file.isFile() || !file.isReadable()) {
      ExitWithUsage(name, "--config " + command_line.config_file + ": not a readable file", usage);
    }
  }
  if (parser.isSet(check_config)) std::exit(CheckConfig(command_line.config_file));
  command_line.platform = parser.value(platform);
  command_line.display = parser.value(display);
  return command_line;
}

std::unique_ptr<QCoreApplication> MakeHeadlessApplication(int& argc, char** argv, const QString& name) {
  auto app = std::make_unique<QCoreApplication>(argc, argv);
  QCoreApplication::setApplicationName(name);
  QCoreApplication::setApplicationVersion(TARN_VERSION);
  RefuseToStartOnBadSettings();
  return app;
}

bool InstallQtKorean(QCoreApplication& app) {
  // installTranslator does not take ownership, and Qt keeps using the translator after this
  // returns, so the application is made its parent and deletes it.
  auto* translator = new QTranslator(&app);
  if (!translator->load(QStringLiteral("qtbase_ko"), QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
    delete translator;
    return false;
  }
  return QCoreApplication::installTranslator(translator);
}

int RunHeadlessService(QCoreApplication& app, StreamLogSink& log, ConnectionServer& server,
                       const QString& port_setting, std::int32_t default_port, bool detach_disconnect,
                       ReloadPlan reload, LogSink* lines) {
  LogSink& line_sink = lines != nullptr ? *lines : log;
  bool stopped_cleanly = true;
  reload.port_setting = port_setting;
  reload.default_port = default_port;
  SettingsReload settings_reload(
      std::move(reload), [&server] { return server.BindingPort(); },
      [&line_sink](const std::string& line) { line_sink.AddLogLine(line); });
  const int status = RunHeadless(
      app,
      [&] {
        StartListeningService(server, port_setting, default_port,
                              [&line_sink](const std::string& line) { line_sink.AddLogLine(line); });
      },
      [&] {
        if (detach_disconnect) server.SetDisconnectHandlerAttached(false);
        try {
          server.SetActive(false);
        } catch (const std::exception&) {
          stopped_cleanly = false;
        }
      },
      [&settings_reload] { settings_reload.Reload(); });
  if (!stopped_cleanly) {
    // A connection thread would not end: leave without waiting for it.
    log.Flush();
    std::_Exit(status);
  }
  return status;
}

SubcommandLine ReadSubcommandLine(int argc, char** argv, int first) {
  SubcommandLine line;
  for (int i = first; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--config" && i + 1 < argc) {
      line.config = argv[++i];
    } else if (arg.starts_with("--config=")) {
      line.config = arg.substr(std::strlen("--config="));
    } else {
      line.args.push_back(arg);
    }
  }
  return line;
}

bool UseConfigArgument(const std::optional<std::string>& config, const std::string& usage) {
  if (!config) return true;
  if (!QFileInfo(QString::fromStdString(*config)).isReadable()) {
    std::fprintf(stderr, "error: --config %s: not a readable file\n%s", config->c_str(), usage.c_str());
    return false;
  }
  UseSettingsFile(QString::fromStdString(*config));
  return true;
}

}  // namespace tarn
