#include "UserCommands.h"

#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <ostream>
#include <stdexcept>

#include "PostgresUserBackend.h"
#include "StoreLocation.h"
#include "UserStore.h"

namespace tarn {
namespace {

// A mistake in the command line: reported with the usage, status 2.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A command that could not be done: status 1.
class CommandFailed : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The options that set a column, and where each one goes.
const std::map<std::string, std::string UserFields::*> kColumnOptions = {
    {"--phone", &UserFields::phone},
    {"--email", &UserFields::email},
    {"--company-name", &UserFields::company_name},
    {"--company-code", &UserFields::company_code},
    {"--company-address", &UserFields::company_address},
};

// For import and export user_id holds the file's path instead of an ID. After Parse, the value of
// --allowed is already in its stored form, 1 or 0.
struct ParsedCommand {
  std::string verb;
  std::string user_id;
  std::map<std::string, std::string> values;  // option -> value
  bool new_password = false;                  // change: --password
};

bool IsValidDate(const std::string& text) {
  if (text.size() != 8 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  // mktime carries impossible days over into real ones, so a date is valid only if it comes back
  // unchanged: 20250230 returns as 2 March, and its month no longer matches. Noon keeps a one-hour
  // clock change from moving the day.
  std::tm parts{};
  parts.tm_year = std::stoi(text.substr(0, 4)) - 1900;
  parts.tm_mon = std::stoi(text.substr(4, 2)) - 1;
  parts.tm_mday = std::stoi(text.substr(6, 2));
  parts.tm_hour = 12;
  const std::tm wanted = parts;
  std::mktime(&parts);
  return parts.tm_year == wanted.tm_year && parts.tm_mon == wanted.tm_mon && parts.tm_mday == wanted.tm_mday;
}

ParsedCommand Parse(const std::vector<std::string>& args) {
  if (args.empty()) throw UsageError("a command is needed");
  ParsedCommand command;
  command.verb = args[0];
  const bool takes_id = command.verb != "list" && command.verb != "schema";
  const bool takes_columns = command.verb == "add" || command.verb == "change";
  const bool takes_file = command.verb == "import" || command.verb == "export";
  if (command.verb != "list" && command.verb != "schema" && command.verb != "add" && command.verb != "change" && command.verb != "delete" &&
      command.verb != "check" && !takes_file) {
    throw UsageError("unknown command '" + command.verb + "'");
  }

  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& word = args[i];
    if (word.rfind("--", 0) != 0) {
      if (!takes_id || !command.user_id.empty()) throw UsageError("unexpected argument '" + word + "'");
      command.user_id = word;
      continue;
    }
    // Handled before the column options because it takes no value: the password comes from the
    // input, and the next word is parsed on its own. With add, the word falls through and is
    // refused as unknown.
    if (word == "--password" && command.verb == "change") {
      command.new_password = true;
      continue;
    }
    const bool known = kColumnOptions.count(word) || word == "--allowed" || word == "--until";
    if (!takes_columns || !known) throw UsageError("unknown option '" + word + "' for '" + command.verb + "'");
    if (i + 1 >= args.size()) throw UsageError("option '" + word + "' needs a value");
    // The next word is taken as the value even if it starts with two dashes, and a repeated option
    // keeps its last value.
    command.values[word] = args[++i];
  }
  if (takes_id && command.user_id.empty())
    throw UsageError("'" + command.verb + "' needs " + (takes_file ? "a file" : "a user ID"));
  if (!takes_id && args.size() > 1) throw UsageError("'" + command.verb + "' takes no arguments");

  // Rewritten in place to what the column stores; UserStore::CheckLogin asks only for rows whose
  // allow_use is 1.
  if (auto allowed = command.values.find("--allowed"); allowed != command.values.end()) {
    if (allowed->second == "yes") {
      allowed->second = "1";
    } else if (allowed->second == "no") {
      allowed->second = "0";
    } else {
      throw UsageError("--allowed takes yes or no");
    }
  }
  if (auto until = command.values.find("--until"); until != command.values.end() && !IsValidDate(until->second)) {
    throw UsageError("--until takes a date as yyyymmdd, not '" + until->second + "'");
  }
  return command;
}

// Overwrites only the columns whose options were given, so the caller's defaults or current values
// stay in the others. The lookup with at() cannot fail, because Parse lets no other option into
// values.
void ApplyColumns(const ParsedCommand& command, UserFields& user) {
  for (const auto& [option, value] : command.values) {
    if (option == "--allowed") {
      user.allow_use = value;
    } else if (option == "--until") {
      user.untildate = value;
    } else {
      user.*kColumnOptions.at(option) = value;
    }
  }
}

// Turns the terminal's echo off while a password is typed at it.
class HiddenTyping {
 public:
  HiddenTyping() : active_(::isatty(STDIN_FILENO) && ::tcgetattr(STDIN_FILENO, &saved_) == 0) {
    if (!active_) return;
    termios quiet = saved_;
    quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
    ::tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
    // The prompt goes to stderr, so redirected standard output holds results only.
    std::fputs("Password: ", stderr);
  }
  ~HiddenTyping() {
    if (!active_) return;
    ::tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
    // The user's Enter was not echoed either, so the cursor is moved to a new line here.
    std::fputs("\n", stderr);
  }
  HiddenTyping(const HiddenTyping&) = delete;
  HiddenTyping& operator=(const HiddenTyping&) = delete;

 private:
  // Must stay declared before active_: members are initialised in this order, and the initialiser
  // of active_ has tcgetattr fill saved_, which a later initialisation would wipe.
  termios saved_{};
  bool active_;
};

// One line of `in`, without its line end. At a terminal (`in` being the
// program's standard input) the typing is not echoed.
std::string ReadPassword(std::istream& in) {
  // Being a local object, it restores the echo on each way out of the function, including the
  // throw below.
  std::optional<HiddenTyping> hidden;
  if (&in == &std::cin) hidden.emplace();
  std::string password;
  // Fails only when the input ends before any character; an empty line is accepted as an empty
  // password, and a last line without a line end still counts.
  if (!std::getline(in, password)) throw CommandFailed("no password on standard input");
  if (!password.empty() && password.back() == '\r') password.pop_back();
  return password;
}

// Reads the whole list and returns the first match, which is the row with the lowest idx if an ID
// occurs more than once.
std::optional<UserRecord> FindUser(UserStore& store, const std::string& user_id) {
  for (UserRecord& user : store.ListUsers()) {
    if (user.user_id == user_id) return std::move(user);
  }
  return std::nullopt;
}

int Execute(const ParsedCommand& command, UserStore& store, std::istream& in, std::ostream& out) {
  if (command.verb == "schema") {
    out << store.UpgradeSchema() << '\n';
    return kCommandOk;
  }
  if (command.verb == "list") {
    const std::vector<UserRecord> users = store.ListUsers();  // an error before any line
    out << "idx\tuser_id\tallow_use\tuntildate\tphone\temail\tcompany_name\tcompany_code\tcompany_address\n";
    for (const UserRecord& user : users) {
      out << user.idx << '\t' << user.user_id << '\t' << user.allow_use << '\t' << user.untildate << '\t'
          << user.phone << '\t' << user.email << '\t' << user.company_name << '\t' << user.company_code << '\t'
          << user.company_address << '\n';
    }
    return kCommandOk;
  }
  if (command.verb == "add") {
    if (store.UserExists(command.user_id)) throw CommandFailed("user '" + command.user_id + "' exists already");
    UserFields user{.user_id = command.user_id, .allow_use = "1", .untildate = "29991231"};
    ApplyColumns(command, user);
    store.AddUser(user, ReadPassword(in));
    return kCommandOk;
  }
  if (command.verb == "change") {
    const std::optional<UserRecord> current = FindUser(store, command.user_id);
    if (!current) throw CommandFailed("no user '" + command.user_id + "'");
    UserFields user = *current;
    ApplyColumns(command, user);
    std::optional<std::string> password;
    if (command.new_password) password = ReadPassword(in);
    store.UpdateUser(user, password);
    return kCommandOk;
  }
  if (command.verb == "delete") {
    if (!store.UserExists(command.user_id)) throw CommandFailed("no user '" + command.user_id + "'");
    store.DeleteUser(command.user_id);
    return kCommandOk;
  }
  if (command.verb == "import") {
    // command.user_id holds the file: a Remote.db of SQLite.
    const ImportResult result = ImportUserFile(store, command.user_id);
    for (const std::string& id : result.skipped_ids) out << "skipped '" << id << "': exists already\n";
    out << "imported " << result.imported << ", skipped " << result.skipped_ids.size() << '\n';
    return kCommandOk;
  }
  if (command.verb == "export") {
    out << "exported " << ExportUserFile(store, command.user_id) << '\n';
    return kCommandOk;
  }
  // check
  const bool allowed = store.CheckLogin(command.user_id, ReadPassword(in));
  out << (allowed ? "TRUE" : "FALSE") << '\n';
  return allowed ? kCommandOk : kCommandFailed;
}

}  // namespace

ImportResult ImportUserFile(UserStore& store, const std::string& file, std::vector<std::string>* file_ids,
                            std::stop_token stop) {
  if (IsPostgresLocation(file) || !std::filesystem::is_regular_file(file))
    throw CommandFailed("'" + file + "' is not a SQLite file");
  UserStore source;
  OpenNamedStore(source, file);
  const std::vector<StoredUser> users = source.ExportUsers();
  if (file_ids) {
    file_ids->clear();
    for (const StoredUser& user : users) file_ids->push_back(user.fields.user_id);
  }
  return store.ImportUsers(users, stop);
}

std::size_t ExportUserFile(UserStore& store, const std::string& file, const std::string& search,
                           std::stop_token stop) {
  if (IsPostgresLocation(file)) throw CommandFailed("'" + file + "' is not a file's path");
  if (std::filesystem::exists(file)) throw CommandFailed("'" + file + "' exists already: export writes a new file");
  const std::vector<StoredUser> users = store.ExportUsers(search);
  try {
    UserStore target;
    OpenNamedStore(target, file);
    target.ImportUsers(users, stop);
  } catch (const std::exception&) {
    std::error_code ignored;
    std::filesystem::remove(file, ignored);
    throw;
  }
  return users.size();
}

std::string UserCommandsUsage() {
  return "Usage: Tarn_Server users list\n"
         "       Tarn_Server users schema                      (creates or upgrades a PostgreSQL registry's\n"
         "                                                      schema, and a PostgreSQL audit trail's table;\n"
         "                                                      run once, as the database's owner; also\n"
         "                                                      'Tarn_Server schema')\n"
         "       Tarn_Server users add ID [OPTIONS]            (password on standard input)\n"
         "       Tarn_Server users change ID [OPTIONS] [--password]  (--password: new one on standard input)\n"
         "       Tarn_Server users delete ID\n"
         "       Tarn_Server users check ID                    (password on standard input; prints TRUE or FALSE)\n"
         "       Tarn_Server users import FILE                 (every user of a Remote.db file, in one go;\n"
         "                                                      IDs the store has already are skipped)\n"
         "       Tarn_Server users export FILE                 (every user into a NEW SQLite file)\n"
         "Options for add and change:\n"
         "  --allowed yes|no        whether the user may log in (add: yes)\n"
         "  --until yyyymmdd        last day of use (add: 29991231)\n"
         "  --phone TEXT  --email TEXT\n"
         "  --company-name TEXT  --company-code TEXT  --company-address TEXT\n"
         "  --config FILE           the settings file that names the store (DATABASE)\n"
         "Exit status: 0 done (check: TRUE), 1 failed (check: FALSE), 2 bad usage.\n";
}

int RunUserCommand(const std::vector<std::string>& args, const std::string& database_path, std::istream& in,
                   std::ostream& out, std::ostream& err, std::chrono::seconds timeout) {
  ParsedCommand command;
  try {
    command = Parse(args);
  } catch (const UsageError& error) {
    err << "error: " << error.what() << "\n" << UserCommandsUsage();
    return kCommandUsage;
  }
  try {
    UserStore store;
    OpenNamedStore(store, database_path, timeout);  // a new file: the folder's owner, never a system folder
    return Execute(command, store, in, out);
  } catch (const UserStoreError& error) {
    // Errors from OpenNamedStore name their store already and pass unchanged, so a failed open of
    // an import's source still shows that file; a bare SQLite3 error gets database_path put in
    // front.
    err << "error: " << NameStoreInError(database_path, error.what()) << '\n';
    return kCommandFailed;
  } catch (const std::exception& error) {
    err << "error: " << error.what() << '\n';
    return kCommandFailed;
  }
}

int RunStoreCheck(const std::string& database_path, std::ostream& out, std::ostream& err,
                  std::chrono::seconds timeout) {
  const std::string name = StoreName(database_path);
  try {
    if (!IsPostgresLocation(database_path) && !std::filesystem::exists(database_path)) {
      if (const std::optional<NamedStoreError> refusal = StoreFileRefusal(database_path)) throw *refusal;
      out << "user store " << name << ": not there yet; the program makes it at its start\n";
      return kCommandOk;
    }
    UserStore store;
    store.OpenStore(database_path, timeout);
    store.UserExists(std::string());  // as a login check: the connection, the schema's version, the table
    const std::vector<std::string> missing = store.MissingRights();
    if (!missing.empty()) {
      std::string list;
      for (const std::string& right : missing) list += (list.empty() ? "" : ", ") + right;
      err << "error: user store " << name << ": this program may not use: " << list
          << (IsPostgresLocation(database_path)
                  ? "; as the database's owner, GRANT SELECT, INSERT, UPDATE, DELETE ON remote and SELECT, INSERT, "
                    "DELETE ON console_account to this role"
                  : "")
          << '\n';
      return kCommandFailed;
    }
    out << "user store " << name << ": good (it answers, its schema is the one this program reads, and it may "
        << "select, insert, update and delete users"
        << (IsPostgresLocation(database_path) ? ", and select, add and delete the console's accounts" : "") << ")\n";
    return kCommandOk;
  } catch (const std::exception& error) {
    err << "error: " << NameStoreInError(database_path, error.what()) << '\n';
    return kCommandFailed;
  }
}

}  // namespace tarn
