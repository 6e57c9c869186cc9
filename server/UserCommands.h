// The user commands of Tarn_Server, for servers without a display:
//   Tarn_Server users list
//   Tarn_Server users schema                creates or upgrades the schema (owner)
//   Tarn_Server users add ID [options]      password from standard input
//   Tarn_Server users change ID [options] [--password]
//   Tarn_Server users delete ID
//   Tarn_Server users check ID              password from standard input
//   Tarn_Server users import FILE           every user of a Remote.db file
//   Tarn_Server users export FILE           every user into a new SQLite file
#pragma once

#include <chrono>
#include <iosfwd>
#include <stop_token>
#include <string>
#include <vector>

#include "UserStore.h"

namespace tarn {

// Exit statuses of the user commands.
inline constexpr int kCommandOk = 0;
inline constexpr int kCommandFailed = 1;  // also: check answered FALSE
inline constexpr int kCommandUsage = 2;

// The usage text of the user commands.
std::string UserCommandsUsage();

// Runs one user command (`args` are the words after "users") on the
// store at `database_path` (a SQLite file or a PostgreSQL URI; `timeout` as
// UserStore::OpenStore). import copies a SQLite file's users into the store
// in one transaction (hashes kept, plain-text passwords hashed, IDs the
// store has already skipped and named on `out`, then the line "imported N,
// skipped M"); export writes every user into a new SQLite file and refuses
// one that exists. Passwords are read from `in`: one line, its
// line end removed; nothing else is read from it. Results go to `out`,
// errors to `err`. Returns the exit status.
int RunUserCommand(const std::vector<std::string>& args, const std::string& database_path, std::istream& in,
                   std::ostream& out, std::ostream& err,
                   std::chrono::seconds timeout = kDefaultDatabaseTimeout);

// What `users import FILE` does (the console's import too): copies every
// user of the SQLite file `file` (a Remote.db) into `store` in one
// transaction, by UserStore::ImportUsers (hashes kept, plain-text passwords
// hashed, IDs the store has already skipped). `file_ids`, when given, gets
// the user ID of each row of the file in the order imported (by idx), which
// ImportResult::skipped_rows counts in. Throws std::runtime_error when
// `file` is no regular file, a UserStoreError when it is no SQLite database
// or a store fails, or when `stop` is asked
// while plain-text passwords are hashed; then nothing is imported. Thread
// safe as the store is.
ImportResult ImportUserFile(UserStore& store, const std::string& file, std::vector<std::string>* file_ids = nullptr,
                            std::stop_token stop = {});

// What `users export FILE` does (the console's export too): writes every
// user of `store` (with a `search`, those FindUsers finds), passwords as
// stored (plain-text ones hashed on the way), into the new SQLite file
// `file`. Refuses a file that exists (std::runtime_error) and removes what
// it made when it fails or `stop` is asked meanwhile. Returns how many users
// it wrote. Thread safe as the store is.
std::size_t ExportUserFile(UserStore& store, const std::string& file, const std::string& search = {},
                           std::stop_token stop = {});

// --check-store: whether the store `database_path` names can serve the
// relays: a SQLite file that is there (or can be made, and is writable), or a
// PostgreSQL database that answers, holds the schema of this program's
// version and grants this role SELECT, INSERT, UPDATE and DELETE on remote;
// one line on `out` when it can (kCommandOk), else one line on `err` saying
// what is missing (kCommandFailed). Names the store without its password.
int RunStoreCheck(const std::string& database_path, std::ostream& out, std::ostream& err,
                  std::chrono::seconds timeout = kDefaultDatabaseTimeout);

}  // namespace tarn
