// "PROGRAM console ...": the console's accounts from a terminal.
//   console add NAME --role viewer|admin   the password: one line on stdin
//   console list                           NAME ROLE, one a line
//   console delete NAME
//
// Thread safety: a command runs on the caller's thread alone.
#pragma once

#include <istream>
#include <ostream>
#include <string>
#include <vector>

namespace tarn {

// The usage text of the console commands.
std::string ConsoleCommandsUsage();

// Runs the console command `args` (what follows "console") on the accounts
// at `accounts` (a SQLite file or a PostgreSQL location, ConsoleAccounts). Returns 0 on success, 1 when it failed (the reason on
// `err`), 2 for a usage mistake (the usage on `err`). Never prints a password.
int RunConsoleCommand(const std::vector<std::string>& args, const std::string& accounts, std::istream& in,
                      std::ostream& out, std::ostream& err);

}  // namespace tarn
