#include "ServerProgram.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ControlRelay.h"
#include "log/LogSink.h"
#include "metrics/RelayMetrics.h"
#include "qt/Program.h"
#include "qt/Settings.h"
#include "ServerSettings.h"
#include "StoreHealth.h"
#include "StoreLocation.h"
#include "UserCommands.h"
#include "UserStore.h"

namespace tarn {
namespace {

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
    UseSettingsFile(QString::fromStdString(*config));
  }
  return args;
}

// "Tarn_Server users ...": the user command on the store that the settings
// name; "Tarn_Server --check-store": whether that store can serve.
int RunStoreCommand(int argc, char** argv, bool check_store) {
  const auto args = TakeConfigOption(argc, argv, check_store ? 1 : 2);
  if (!args) {
    if (!check_store) std::cerr << UserCommandsUsage();
    return kCommandUsage;
  }
  QCoreApplication app(argc, argv);  // for the executable's folder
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
    if (args->size() != 1 || args->front() != "--check-store") {
      std::cerr << "usage: Tarn_Server --check-store [--config FILE]\n";
      return kCommandUsage;
    }
    return RunStoreCheck(database, std::cout, std::cerr, timeout);
  }
  return RunUserCommand(*args, database, std::cin, std::cout, std::cerr, timeout);
}

}  // namespace

const char* const kServerDescription =
    "Tarn remote-control relay: hosts and viewers meet in rooms 1 to 100.\n"
    "Settings: $XDG_CONFIG_HOME/Tarnwick.conf, or the --config file (SERVER_PORT, default 7777;\n"
    "DATABASE, the user store: a file, default Remote.db beside the executable, or a PostgreSQL URI;\n"
    "README lists the rest).\n"
    "Users: see 'Tarn_Server users' to manage them; --check-store [--config FILE] checks their store.";

std::optional<int> RunServerCommand(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "users") == 0) return RunStoreCommand(argc, argv, /*check_store=*/false);
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--check-store") == 0) return RunStoreCommand(argc, argv, /*check_store=*/true);
  }
  UseSettingsProgram(SettingsProgram::kServer, {{QStringLiteral("DATABASE"), &DatabaseSettingProblem}});
  return std::nullopt;
}

int RunHeadlessServer(QCoreApplication& app) {
  StreamLogSink log(stdout);
  UserStore store;
  try {
    OpenNamedStore(store, ReadDatabasePath(), ReadDatabaseTimeout());  // errors name the store
  } catch (const std::exception& error) {
    // As under the window: the error is shown and the server runs on; each
    // login check then fails with its own error.
    std::fprintf(stderr, "error: %s\n", error.what());
  }

  std::unique_ptr<ControlRelay> relay;
  const RelayLimits limits = ReadRelayLimits();
  try {
    relay = std::make_unique<ControlRelay>(
        log, [&store](const std::string& id, const std::string& password) { return store.CheckLogin(id, password); },
        limits, ReadCodePageSetting(), ReadLoginPolicy());
  } catch (const std::exception& error) {
    std::fprintf(stderr, "error: %s\n", error.what());
    return 1;
  }
  const StoreReadiness readiness(store);
  const auto metrics = StartMetrics(ReadMetricsAddress(QStringLiteral("SERVER_METRICS_ADDRESS")),
                                          WithStore(RelayMetricsSource(*relay, MetricsProgram::kServer),
                                                          store, readiness),
                                          std::cerr);
  ReportLimitsInForce(limits);
  // As closing the window: connections that the stop ends run no leave
  // processing.
  return RunHeadlessService(app, log, relay->FServer(), ControlRelay::kPortSetting,
                                  ControlRelay::kDefaultPort, /*detach_disconnect=*/true,
                                  ServerReloadPlan(*relay));
}

}  // namespace tarn
