// Tarn_Server: the remote-control relay.
//   Tarn_Server                        the operator's window
//   Tarn_Server --headless             no window: log lines on stdout, SIGINT/SIGTERM stop it
//   Tarn_Server --config FILE ...      the settings from FILE
//   Tarn_Server users [--config FILE] list|add|change|delete|check|import|export ...
//   Tarn_Server --check-store [--config FILE]   whether the user store can serve
//   Tarn_Server schema [--config FILE]  (users schema: the registry's and the audit trail's tables)
//   Tarn_Server audit [sessions] [--config FILE] [filters] [--format ...] [--follow]
#include <QApplication>
#include <algorithm>
#include <QFileInfo>
#include <QMessageBox>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>

#include "base/SystemLimits.h"
#include "ControlRelay.h"
#include "log/LogSink.h"
#include "metrics/RelayMetrics.h"
#include "audit/PostgresAuditStore.h"
#include "qt/AuditSettings.h"
#include "qt/Program.h"
#include "qt/Settings.h"
#include "ServerSettings.h"
#include "StoreHealth.h"
#include "StoreLocation.h"
#include "uConfig.h"
#include "uLog.h"
#include "UserCommands.h"
#include "UserStore.h"
#include "uServer.h"

namespace {

// The setting that names Tarn_Server's own audit trail before AUDIT_DATABASE,
// and the installed service's state folder (its unit's StateDirectory).
const QString kAuditSetting = QStringLiteral("SERVER_AUDIT_DATABASE");
const std::string kServiceFolder = "/var/lib/tarn";

int RunHeadlessServer(QCoreApplication& app) {
  tarn::StreamLogSink log(stdout);
  tarn::UserStore store;
  try {
    tarn::OpenNamedStore(store, tarn::ReadDatabasePath(), tarn::ReadDatabaseTimeout());  // errors name the store
  } catch (const std::exception& error) {
    // As under the window: the error is shown and the server runs on; each
    // login check then fails with its own error.
    std::fprintf(stderr, "error: %s\n", error.what());
  }

  const auto audit = tarn::OpenAuditTrail(
      kAuditSetting, "Tarn_Server",
      tarn::ReadPortSetting(tarn::ControlRelay::kPortSetting, tarn::ControlRelay::kDefaultPort), &log);
  std::unique_ptr<tarn::ControlRelay> relay;
  const tarn::RelayLimits limits = tarn::ReadRelayLimits();
  try {
    relay = std::make_unique<tarn::ControlRelay>(
        log, [&store](const std::string& id, const std::string& password) { return store.CheckLogin(id, password); },
        limits, tarn::ReadCodePageSetting(), tarn::ReadLoginPolicy(), audit.get());
  } catch (const std::exception& error) {
    std::fprintf(stderr, "error: %s\n", error.what());
    return 1;
  }
  const tarn::StoreReadiness readiness(store);
  const auto metrics = tarn::StartMetrics(tarn::ReadMetricsAddress(QStringLiteral("SERVER_METRICS_ADDRESS")),
                                          tarn::WithStore(tarn::RelayMetricsSource(*relay, tarn::MetricsProgram::kServer),
                                                          store, readiness),
                                          std::cerr);
  tarn::ReportLimitsInForce(limits);
  // As closing the window: connections that the stop ends run no leave
  // processing.
  return tarn::RunHeadlessService(app, log, relay->FServer(), tarn::ControlRelay::kPortSetting,
                                  tarn::ControlRelay::kDefaultPort, /*detach_disconnect=*/true,
                                  tarn::ServerReloadPlan(*relay));
}

int RunWindowedServer(QApplication& app) {
  std::unique_ptr<tarn::TFrmTarnServer> frame;
  std::string database;
  try {
    frame = std::make_unique<tarn::TFrmTarnServer>();
    database = tarn::ReadDatabasePath();
  } catch (const std::exception& error) {
    QMessageBox::critical(nullptr, QStringLiteral("원격서버"), QString::fromUtf8(error.what()));
    return 1;
  }
  frame->show();
  auto* frmLog = new tarn::TfrmLog;
  frame->AddChild(frmLog);
  frame->SetLogWindow(frmLog);
  auto* frmConfig = new tarn::TfrmConfig(QString::fromStdString(database));
  frame->AddChild(frmConfig);
  frame->SetConfigWindow(frmConfig);
  frame->SetUserStore(&frmConfig->store());
  auto readiness = std::make_unique<tarn::StoreReadiness>(frmConfig->store());
  auto metrics = tarn::StartMetrics(tarn::ReadMetricsAddress(QStringLiteral("SERVER_METRICS_ADDRESS")),
                                    tarn::WithStore(tarn::RelayMetricsSource(frame->relay(), tarn::MetricsProgram::kServer),
                                                    frmConfig->store(), *readiness),
                                    std::cerr);

  const int status = app.exec();
  if (!frame->StoppedCleanly()) std::_Exit(status);  // a connection thread would not end
  metrics.reset();  // before the relay and the store that it reads
  readiness.reset();
  frame.reset();
  return status;
}

// Takes --config FILE (or --config=FILE) out of argv[first...] and uses that
// file for the settings; the other arguments, in order. Nothing when the
// file cannot be read (said on stderr).
std::optional<std::vector<std::string>> TakeConfigOption(int argc, char** argv, int first) {
  std::vector<std::string> args;
  std::optional<std::string> config;
  for (int i = first; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--config" && i + 1 < argc) {
      config = argv[++i];
    } else if (arg.starts_with("--config=")) {
      config = arg.substr(std::strlen("--config="));
    } else {
      args.push_back(arg);
    }
  }
  if (config) {
    if (!QFileInfo(QString::fromStdString(*config)).isReadable()) {
      std::cerr << "error: --config " << *config << ": not a readable file\n";
      return std::nullopt;
    }
    tarn::UseSettingsFile(QString::fromStdString(*config));
  }
  return args;
}

// Records a user command that changes the registry as an operator's action,
// with the Unix user who ran it: the command, the id or file, the names of
// the options given (never their values, never a password), the outcome.
void RecordUserCommand(const std::vector<std::string>& args, int status) {
  static const std::vector<std::string> kChanges{"add", "change", "delete", "import", "export", "schema"};
  if (args.empty() || std::find(kChanges.begin(), kChanges.end(), args[0]) == kChanges.end()) return;
  if (status == tarn::kCommandUsage) return;  // nothing was tried
  std::string detail = "users " + args[0];
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (i == 1 && !args[i].starts_with("--")) {
      detail += " " + tarn::AuditText(args[i]);
    } else if (args[i].starts_with("--")) {
      detail += " " + tarn::AuditText(args[i].substr(0, args[i].find('=')));
    }
  }
  detail += status == tarn::kCommandOk ? ": done" : ": failed";
  try {
    tarn::AuditOptions options = tarn::ReadAuditOptions(
        kAuditSetting, "Tarn_Server users",
        tarn::ReadPortSetting(tarn::ControlRelay::kPortSetting, tarn::ControlRelay::kDefaultPort));
    options.location = tarn::ReadCommandAuditDatabase(kAuditSetting, kServiceFolder);
    if (options.location.empty()) return;  // the trail is off
    options.record_lifecycle = false;
    options.spool_file.clear();  // the program's spool is its own
    tarn::AuditTrail trail(std::move(options), nullptr);
    tarn::AuditEvent event(tarn::AuditKind::kOperator);
    event.actor = "cli:" + tarn::CurrentUnixUser();
    event.login_id = args.size() > 1 && !args[1].starts_with("--") && args[0] != "import" && args[0] != "export"
                         ? tarn::AuditText(args[1])
                         : std::string();
    event.detail = detail;
    trail.Record(std::move(event));
  } catch (const std::exception& error) {
    std::cerr << "warning: the audit trail did not take the action: " << error.what() << '\n';
  }
}

// A PostgreSQL audit trail gets its table with the registry's schema: the
// same command, run by the database's owner, makes both.
int UpgradeAuditSchemaToo(int status) {
  if (status != tarn::kCommandOk) return status;
  const std::string location = tarn::ReadAuditDatabase(kAuditSetting);
  if (!tarn::IsPostgresLocation(location)) return status;
  try {
    std::cout << tarn::UpgradeAuditSchema(location) << '\n';
  } catch (const std::exception& error) {
    std::cerr << "error: " << error.what() << '\n';
    return tarn::kCommandFailed;
  }
  return status;
}

// "Tarn_Server users ...": the user command on the store that the settings
// name (`verb`, when given, comes first: "Tarn_Server schema" is "users
// schema"); "Tarn_Server --check-store": whether that store can serve.
int RunStoreCommand(int argc, char** argv, bool check_store, const char* verb = nullptr) {
  auto args = TakeConfigOption(argc, argv, check_store ? 1 : 2);
  if (!args) {
    if (!check_store) std::cerr << tarn::UserCommandsUsage();
    return tarn::kCommandUsage;
  }
  if (verb) args->insert(args->begin(), verb);
  QCoreApplication app(argc, argv);  // for the executable's folder
  std::string database;
  std::chrono::seconds timeout{};
  try {
    database = tarn::ReadDatabasePath();
    timeout = tarn::ReadDatabaseTimeout();
  } catch (const std::exception& error) {
    std::cerr << "error: " << error.what() << '\n';
    return tarn::kCommandFailed;
  }
  if (check_store) {
    if (args->size() != 1 || args->front() != "--check-store") {
      std::cerr << "usage: Tarn_Server --check-store [--config FILE]\n";
      return tarn::kCommandUsage;
    }
    return tarn::RunStoreCheck(database, std::cout, std::cerr, timeout);
  }
  int status = tarn::RunUserCommand(*args, database, std::cin, std::cout, std::cerr, timeout);
  if (!args->empty() && args->front() == "schema") status = UpgradeAuditSchemaToo(status);
  RecordUserCommand(*args, status);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  tarn::RaiseDescriptorLimit();  // before MAX_CONNECTIONS takes its default from it
  if (argc > 1 && std::strcmp(argv[1], "users") == 0) return RunStoreCommand(argc, argv, /*check_store=*/false);
  if (argc > 1 && std::strcmp(argv[1], "schema") == 0) {
    return RunStoreCommand(argc, argv, /*check_store=*/false, "schema");
  }
  if (argc > 1 && std::strcmp(argv[1], "audit") == 0) {
    return tarn::RunAuditSubcommand(argc, argv, "Tarn_Server", kAuditSetting, kServiceFolder);
  }
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--check-store") == 0) return RunStoreCommand(argc, argv, /*check_store=*/true);
  }
  tarn::UseSettingsProgram(tarn::SettingsProgram::kServer,
                           {{QStringLiteral("DATABASE"), &tarn::DatabaseSettingProblem}});

  const tarn::CommandLine command_line = tarn::ReadCommandLine(
      argc, argv, "Tarn_Server",
      "Tarn remote-control relay: hosts and viewers meet in rooms 1 to 100.\n"
      "Settings: $XDG_CONFIG_HOME/Tarnwick.conf, or the --config file (SERVER_PORT, default 7777;\n"
      "DATABASE, the user store: a file, default Remote.db beside the executable, or a PostgreSQL URI;\n"
      "README lists the rest).\n"
      "Users: see 'Tarn_Server users' to manage them; --check-store [--config FILE] checks their store;\n"
      "the audit trail: 'Tarn_Server audit'.");
  if (!command_line.config_file.isEmpty()) tarn::UseSettingsFile(command_line.config_file);
  const auto app = tarn::MakeApplication(argc, argv, command_line.window, "Tarn_Server");

  if (command_line.window) return RunWindowedServer(static_cast<QApplication&>(*app));
  return RunHeadlessServer(*app);
}
