#include "ServerProgram.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audit/PostgresAuditStore.h"
#include "console/LogTail.h"
#include "ControlRelay.h"
#include "log/LogSink.h"
#include "metrics/RelayMetrics.h"
#include "qt/AuditSettings.h"
#include "qt/Program.h"
#include "qt/ProgramConsole.h"
#include "qt/Settings.h"
#include "ServerConsole.h"
#include "store/PostgresLocation.h"
#include "ServerSettings.h"
#include "StoreHealth.h"
#include "StoreLocation.h"
#include "UserCommands.h"
#include "UserStore.h"

namespace tarn {
namespace {

// The setting that names Tarn_Server's own audit trail before AUDIT_DATABASE,
// and the installed service's state folder (its unit's StateDirectory).
const QString kAuditSetting = QStringLiteral("SERVER_AUDIT_DATABASE");
const std::string kServiceFolder = "/var/lib/tarn";

// Records a user command that changes the registry as an operator's action,
// with the Unix user who ran it: the command, the id or file, the names of
// the options given (never their values, never a password), the outcome.
void RecordUserCommand(const std::vector<std::string>& args, int status) {
  static const std::vector<std::string> kChanges{"add", "change", "delete", "import", "export", "schema"};
  if (args.empty() || std::find(kChanges.begin(), kChanges.end(), args[0]) == kChanges.end()) return;
  if (status == kCommandUsage) return;  // nothing was tried
  std::string detail = "users " + args[0];
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (i == 1 && !args[i].starts_with("--")) {
      detail += " " + AuditText(args[i]);
    } else if (args[i].starts_with("--")) {
      detail += " " + AuditText(args[i].substr(0, args[i].find('=')));
    }
  }
  detail += status == kCommandOk ? ": done" : ": failed";
  try {
    AuditOptions options = ReadAuditOptions(
        kAuditSetting, "Tarn_Server users",
        ReadPortSetting(ControlRelay::kPortSetting, ControlRelay::kDefaultPort));
    options.location = ReadCommandAuditDatabase(kAuditSetting, kServiceFolder);
    if (options.location.empty()) return;  // the trail is off
    options.record_lifecycle = false;
    options.spool_file.clear();  // the program's spool is its own
    AuditTrail trail(std::move(options), nullptr);
    AuditEvent event(AuditKind::kOperator);
    event.actor = "cli:" + CurrentUnixUser();
    event.login_id = args.size() > 1 && !args[1].starts_with("--") && args[0] != "import" && args[0] != "export"
                         ? AuditText(args[1])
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
  if (status != kCommandOk) return status;
  const std::string location = ReadAuditDatabase(kAuditSetting);
  if (!IsPostgresLocation(location)) return status;
  try {
    std::cout << UpgradeAuditSchema(location) << '\n';
  } catch (const std::exception& error) {
    std::cerr << "error: " << error.what() << '\n';
    return kCommandFailed;
  }
  return status;
}

// "Tarn_Server users ...": the user command on the store that the settings
// name (`verb`, when given, comes first: "Tarn_Server schema" is "users
// schema"); "Tarn_Server --check-store": whether that store can serve.
int RunStoreCommand(int argc, char** argv, bool check_store, const char* verb = nullptr) {
  SubcommandLine line = ReadSubcommandLine(argc, argv, check_store ? 1 : 2);
  QCoreApplication app(argc, argv);  // for the executable's folder
  if (!UseConfigArgument(line.config, check_store ? std::string() : UserCommandsUsage())) {
    return kCommandUsage;
  }
  std::vector<std::string>& args = line.args;
  if (verb) args.insert(args.begin(), verb);
  std::string database;
  std::chrono::seconds timeout{};
  try {
    database = ReadDatabasePath();
    timeout = ReadDatabaseTimeout();
  } catch (const std::exception& error) {
    std::cerr << "error: " << error.what() << '\n';
    return kCommandFailed;
  }
  if (check_store) {
    if (args.size() != 1 || args.front() != "--check-store") {
      std::cerr << "usage: Tarn_Server --check-store [--config FILE]\n";
      return kCommandUsage;
    }
    return RunStoreCheck(database, std::cout, std::cerr, timeout);
  }
  int status = RunUserCommand(args, database, std::cin, std::cout, std::cerr, timeout);
  if (!args.empty() && args.front() == "schema") status = UpgradeAuditSchemaToo(status);
  RecordUserCommand(args, status);
  return status;
}

}  // namespace

const char* const kServerDescription =
    "Tarn remote-control relay: hosts and viewers meet in rooms 1 to 100.\n"
    "Settings: $XDG_CONFIG_HOME/Tarnwick.conf, or the --config file (SERVER_PORT, default 7777;\n"
    "DATABASE, the user store: a file, default Remote.db beside the executable, or a PostgreSQL URI;\n"
    "README lists the rest).\n"
    "Users: see 'Tarn_Server users' to manage them; --check-store [--config FILE] checks their store;\n"
    "the audit trail: 'Tarn_Server audit'.";

std::optional<int> RunServerCommand(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "users") == 0) return RunStoreCommand(argc, argv, /*check_store=*/false);
  if (argc > 1 && std::strcmp(argv[1], "schema") == 0) {
    return RunStoreCommand(argc, argv, /*check_store=*/false, "schema");
  }
  if (argc > 1 && std::strcmp(argv[1], "console") == 0) {
    return RunConsoleCommandLine(argc, argv, [] { return ServerConsoleAccounts(ReadDatabasePath()); });
  }
  if (argc > 1 && std::strcmp(argv[1], "audit") == 0) {
    return RunAuditSubcommand(argc, argv, "Tarn_Server", kAuditSetting, kServiceFolder);
  }
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--check-store") == 0) return RunStoreCommand(argc, argv, /*check_store=*/true);
  }
  UseSettingsProgram(SettingsProgram::kServer, {{QStringLiteral("DATABASE"), &DatabaseSettingProblem}});
  return std::nullopt;
}

int RunHeadlessServer(QCoreApplication& app) {
  StreamLogSink out(stdout);
  LogTail log(out);  // the console's 로그 page reads the last lines
  UserStore store;
  std::string database;
  try {
    database = ReadDatabasePath();
    OpenNamedStore(store, database, ReadDatabaseTimeout());  // errors name the store
  } catch (const std::exception& error) {
    // As under the window: the error is shown and the server runs on; each
    // login check then fails with its own error.
    std::fprintf(stderr, "error: %s\n", error.what());
  }

  const auto audit = OpenAuditTrail(
      kAuditSetting, "Tarn_Server", ReadPortSetting(ControlRelay::kPortSetting, ControlRelay::kDefaultPort), &log);
  std::unique_ptr<ControlRelay> relay;
  const RelayLimits limits = ReadRelayLimits();
  try {
    relay = std::make_unique<ControlRelay>(
        log, [&store](const std::string& id, const std::string& password) { return store.CheckLogin(id, password); },
        limits, ReadCodePageSetting(), ReadLoginPolicy(), audit.get());
  } catch (const std::exception& error) {
    std::fprintf(stderr, "error: %s\n", error.what());
    return 1;
  }
  const StoreReadiness readiness(store);
  const auto metrics = StartMetrics(ReadMetricsAddress(QStringLiteral("SERVER_METRICS_ADDRESS")),
                                    WithStore(RelayMetricsSource(*relay, MetricsProgram::kServer), store, readiness),
                                    std::cerr);
  const auto console = StartServerConsole(*relay, store, log, database, audit.get(), std::cerr);
  ReportLimitsInForce(limits);
  // As closing the window: connections that the stop ends run no leave
  // processing.
  return RunHeadlessService(app, out, relay->FServer(), ControlRelay::kPortSetting, ControlRelay::kDefaultPort,
                            /*detach_disconnect=*/true, ServerReloadPlan(*relay), &log);
}

}  // namespace tarn
