// The console's accounts: who may sign in to the browser console and with
// which role. They are not relay users: a name, a role and an argon2id hash
// of the password (PasswordHash), in the table `console_account` beside the
// users: the user store's SQLite file or its PostgreSQL registry by default,
// CONSOLE_ACCOUNTS otherwise (ConsoleAccountBackend.h has both stores).
//
// Thread safety: safe for concurrent use. One lock guards the store; a
// password is hashed and verified outside it. Nothing here logs or returns a
// password or a hash, nor a PostgreSQL location's password.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/Mutex.h"
#include "console/ConsoleAccountBackend.h"

namespace tarn {

// "viewer" or "admin".
std::string_view RoleName(ConsoleRole role);
// The role named `name` ("viewer", "admin"); nothing for any other text.
std::optional<ConsoleRole> ParseRole(std::string_view name);

class ConsoleAccounts {
 public:
  // The longest name and password taken.
  static constexpr std::size_t kMaxNameBytes = 64;
  static constexpr std::size_t kMaxPasswordBytes = 1024;
  static constexpr std::size_t kMinPasswordBytes = 8;

  // The accounts at `location`: a PostgreSQL URI or keyword=value string
  // (IsPostgresLocation; the table is the registry's, connected at the first
  // use), else a SQLite file, opened (or made) at once with its table.
  // Throws ConsoleAccountError naming the store (never its password) when it
  // cannot.
  explicit ConsoleAccounts(const std::string& location);
  ~ConsoleAccounts();
  ConsoleAccounts(const ConsoleAccounts&) = delete;
  ConsoleAccounts& operator=(const ConsoleAccounts&) = delete;

  // Adds an account. Throws ConsoleAccountError when the name is taken, is
  // empty, too long or not printable, the password is shorter than
  // kMinPasswordBytes or longer than kMaxPasswordBytes, or the store fails;
  // nothing is changed then.
  void Add(const std::string& name, ConsoleRole role, const std::string& password);
  // Removes an account; false when there was none of that name.
  bool Remove(const std::string& name);
  // Every account, by name.
  std::vector<ConsoleAccount> List();
  // The account when `password` is its password; nothing otherwise. Costs one
  // argon2id verification whether or not the name exists. Throws
  // ConsoleAccountError when the store cannot be read.
  std::optional<ConsoleAccount> Verify(const std::string& name, const std::string& password);

 private:
  Mutex mutex_;
  const std::unique_ptr<ConsoleAccountBackend> backend_ PT_GUARDED_BY(mutex_);
};

}  // namespace tarn
