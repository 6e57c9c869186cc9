// What both programs give their browser console: its settings, the relay's
// state and rooms, the settings in force and their reload, the sign-in's
// penalty; and "PROGRAM console ..." from a terminal. Tarn_Server adds its
// users (server/ServerConsole.cpp).
//
// Thread safety: read the settings and make the hooks on the main thread;
// the hooks then run on the console's thread and use only what is thread
// safe (the relay's copies under its locks, its atomics, SIGHUP, the
// settings file read anew).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "console/ConsoleSite.h"
#include "console/ConsoleStart.h"
#include <QString>
#include <QStringList>

#include "qt/Settings.h"
#include "stats/RelayStats.h"

namespace tarn {

// `program_setting` (SERVER_CONSOLE_ADDRESS or FILE_CONSOLE_ADDRESS) or else
// CONSOLE_ADDRESS, CONSOLE_CERT, CONSOLE_KEY, CONSOLE_PLAIN_HTTP,
// CONSOLE_SESSION_IDLE_SECONDS and CONSOLE_ACCOUNTS (a SQLite file or a
// PostgreSQL URI or keyword=value string; default `default_accounts`; a
// relative path is taken from the executable's folder). A value that cannot be read gives its default, with a line on
// stderr. Needs the application object.
ConsoleSettings ReadConsoleSettings(const QString& program_setting, const std::string& default_accounts);

// The console's settings that a program reads at start only (their change
// waits for a restart): `program_setting` and the CONSOLE_ ones.
QStringList ConsoleSettingNames(const QString& program_setting);

// `file` beside the executable ("Console.db"). Needs the application object.
std::string BesideExecutable(const std::string& file);

// Failed sign-ins from one block of addresses (an IPv4 /24, an IPv6 /48)
// within 15 minutes before the whole block is penalised, as
// LOGIN_BLOCK_FAILURE_LIMIT's default is for relay logins.
inline constexpr std::uint32_t kSignInBlockFailureLimit = 50;

// The hooks every program fills alike: the settings in force (every known
// setting; every PostgreSQL location hidden: DATABASE, CONSOLE_ACCOUNTS,
// AUDIT_DATABASE, ...), the reload (SIGHUP, so that it runs where the
// signal's does and says what it did in the log; refused
// while nothing watches for the signal yet, which would end the program) and the
// sign-in's penalties (LoginThrottles of the console's own: five failures
// per address, kSignInBlockFailureLimit per block).
void AddProgramHooks(ConsoleHooks& hooks);

// The bytes a relay had received and sent at the last look, for the rates
// of 상태. Thread safety: the console's thread only.
struct RateSince {
  std::chrono::steady_clock::time_point at{};
  std::uint64_t in = 0, out = 0;
};

// What 상태 shows live of a relay, from its counters and its copies:
// service and port, connections, rooms, viewers, rates since the last look
// (`last`, updated), bytes held, and the login checks when there are any.
ConsoleTexts RelayStatusTexts(bool active, std::int32_t port, std::size_t connections,
                              const std::vector<RoomStatus>& rooms, const RelayStats& stats,
                              std::uint64_t reserved, RateSince& last);

// The hooks for `relay` (ControlRelay or FileRelay) named `program`.
template <class Relay>
ConsoleHooks RelayConsoleHooks(Relay& relay, const std::string& program) {
  ConsoleHooks hooks;
  hooks.program = program;
  hooks.version = TARN_VERSION;
  hooks.status_fields = {{"한도", LimitsInForceLine(relay.Limits())}};
  hooks.status = [&relay, last = std::make_shared<RateSince>()] {
    return RelayStatusTexts(relay.FServer().IsActive(), relay.FServer().BindingPort(), relay.FServer().Connections(),
                            relay.RoomsInUse(), relay.FServer().Stats(), relay.Budget().Reserved(), *last);
  };
  hooks.rooms = [&relay] { return relay.RoomsInUse(); };
  hooks.audit = [&relay](const std::string& actor, const std::string& detail, const std::string& address) {
    relay.RecordOperatorAction(actor, detail, address);
  };
  AddProgramHooks(hooks);
  return hooks;
}

// "PROGRAM console [--config FILE] ...": takes --config out of the
// arguments after argv[1], then runs RunConsoleCommand on the accounts that
// CONSOLE_ACCOUNTS or else default_accounts() names. Returns its exit status.
int RunConsoleCommandLine(int argc, char** argv, const std::function<std::string()>& default_accounts);

}  // namespace tarn
