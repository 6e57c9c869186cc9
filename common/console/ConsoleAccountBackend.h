// Where the console's accounts are kept: the table console_account of a
// SQLite file (made there when missing) or of the PostgreSQL registry (made
// by `Tarn_Server users schema`, as the registry's other tables). A back end
// holds the SQL and nothing else: ConsoleAccounts checks names, hashes and
// verifies passwords, and chooses the back end by the location's form.
//
// Thread safety: one thread at a time; ConsoleAccounts holds its lock around
// every call. Nothing here logs a password or a hash, and no message names a
// PostgreSQL location's password.
#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tarn {

enum class ConsoleRole { kViewer, kAdmin };

struct ConsoleAccount {
  std::string name;
  ConsoleRole role = ConsoleRole::kViewer;
};

// What went wrong with the accounts' store or an account; what() says it with
// the store or the name ("console account 'kim': exists already").
class ConsoleAccountError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An account as its row holds it: the role and the stored password hash.
struct StoredConsoleAccount {
  ConsoleRole role = ConsoleRole::kViewer;
  std::string hash;
};

class ConsoleAccountBackend {
 public:
  virtual ~ConsoleAccountBackend() = default;
  // Adds a row. Throws ConsoleAccountError ("... exists already") when the
  // name is taken, or naming the store when it fails; nothing is changed then.
  virtual void Insert(const std::string& name, ConsoleRole role, const std::string& hash) = 0;
  // Removes the row of `name`; false when there was none.
  virtual bool Delete(const std::string& name) = 0;
  // Every account, by name.
  virtual std::vector<ConsoleAccount> All() = 0;
  // The row of `name`; nothing when there is none or its role is not known.
  virtual std::optional<StoredConsoleAccount> Find(const std::string& name) = 0;
};

// The accounts in the SQLite file at `path`, opened (or made) at once with
// its table. Throws ConsoleAccountError naming the file when it cannot.
std::unique_ptr<ConsoleAccountBackend> OpenSqliteConsoleAccounts(const std::string& path);

// The accounts in the PostgreSQL database at `location` (a URI or a
// keyword=value string). Connects at the first call, so a program starts
// while the server is away; each call waits at most a few seconds for it.
// Throws ConsoleAccountError when libpq cannot read `location`.
std::unique_ptr<ConsoleAccountBackend> OpenPostgresConsoleAccounts(const std::string& location);

}  // namespace tarn
