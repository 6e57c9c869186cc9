// Tarn_Server's browser console: its settings read, and what the console
// reads and does in this program (the relay's state and rooms, the user
// store, the settings in force and their reload), wired into ConsoleHooks.
//
// Thread safety: Start on the main thread, which owns the relay and the
// store; the hooks run on the console's thread and use only what is thread
// safe in them (the relay's copies under its locks, the store, SIGHUP).
#pragma once

#include <memory>
#include <ostream>
#include <string>

#include "console/ConsoleStart.h"
#include "console/LogTail.h"
#include "ControlRelay.h"
#include "UserStore.h"

namespace tarn {

// Fills the 사용자 page's hooks of `hooks` from `store` (which must outlive
// the console): search, add, change, delete, and import and export of
// Remote.db files with the rules of `users import` and `users export`
// (ImportUserFile, ExportUserFile), a refused row's reason in Korean.
void AddUserHooks(ConsoleHooks& hooks, UserStore& store);

// Where Tarn_Server keeps the console's accounts unless CONSOLE_ACCOUNTS
// says: beside the users, in the user store `database` (its SQLite file, or
// its PostgreSQL registry, whose schema command makes their table).
std::string ServerConsoleAccounts(const std::string& database);

// Starts the console for `relay` and `store` when CONSOLE_ADDRESS is set
// (StartConsole: its lines on `notes`). `log` is the relay's log sink, whose
// lines the 로그 page shows; `audit` (null: off) the trail 감사 기록 reads.
// All must outlive the console.
std::unique_ptr<ConsoleService> StartServerConsole(ControlRelay& relay, UserStore& store, LogTail& log,
                                                   const std::string& database, const AuditTrail* audit,
                                                   std::ostream& notes);

}  // namespace tarn
