// The console's accounts: who may sign in to the browser console and with
// which role. They are not relay users: a name, a role and an argon2id hash
// of the password, in the table `console_account` of a SQLite file (the user
// store's file by default, CONSOLE_ACCOUNTS otherwise), made when missing.
//
// Thread safety: safe for concurrent use. One lock guards the database
// handle; a password is hashed and verified outside it. Nothing here logs or
// returns a password or a hash.
#pragma once

#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/Mutex.h"

struct sqlite3;

namespace tarn {

enum class ConsoleRole { kViewer, kAdmin };

// "viewer" or "admin".
std::string_view RoleName(ConsoleRole role);
// The role named `name` ("viewer", "admin"); nothing for any other text.
std::optional<ConsoleRole> ParseRole(std::string_view name);

struct ConsoleAccount {
  std::string name;
  ConsoleRole role = ConsoleRole::kViewer;
};

// What went wrong with the accounts' file or an account; what() says it with
// the file or the name ("console account 'kim': exists already").
class ConsoleAccountError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class ConsoleAccounts {
 public:
  // The longest name and password taken.
  static constexpr std::size_t kMaxNameBytes = 64;
  static constexpr std::size_t kMaxPasswordBytes = 1024;
  static constexpr std::size_t kMinPasswordBytes = 8;

  // Opens (or makes) the SQLite file at `path` and its table. Throws
  // ConsoleAccountError naming the file when it cannot.
  explicit ConsoleAccounts(const std::string& path);
  ~ConsoleAccounts();
  ConsoleAccounts(const ConsoleAccounts&) = delete;
  ConsoleAccounts& operator=(const ConsoleAccounts&) = delete;

  // Adds an account. Throws ConsoleAccountError when the name is taken, is
  // empty, too long or not printable, or the password is shorter than
  // kMinPasswordBytes or longer than kMaxPasswordBytes; nothing is changed then.
  void Add(const std::string& name, ConsoleRole role, const std::string& password);
  // Removes an account; false when there was none of that name.
  bool Remove(const std::string& name);
  // Every account, by name.
  std::vector<ConsoleAccount> List();
  // The account when `password` is its password; nothing otherwise. Costs one
  // argon2id verification whether or not the name exists.
  std::optional<ConsoleAccount> Verify(const std::string& name, const std::string& password);

 private:
  // Throws ConsoleAccountError saying `what` and SQLite's message.
  [[noreturn]] void Fail(const std::string& what) REQUIRES(mutex_);

  const std::string path_;
  Mutex mutex_;
  sqlite3* db_ GUARDED_BY(mutex_) = nullptr;
};

}  // namespace tarn
