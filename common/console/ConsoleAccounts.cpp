#include "console/ConsoleAccounts.h"

#include <sodium.h>
#include <sqlite3.h>

#include <memory>

#include "base/Utf8.h"

namespace tarn {
namespace {

// The cost of a hash: argon2id, two passes over 19 MiB, as the user store's.
constexpr unsigned long long kOpsLimit = 2;
constexpr std::size_t kMemLimit = 19 * 1024 * 1024;
// A hash of random bytes thrown away, of the same cost: an unknown name is
// verified against it, so that its answer takes as long as a known one's.
constexpr const char* kDummyHash =
    "$argon2id$v=19$m=19456,t=2,p=1$ZRDeAYAXbjif72w2t1izeA$ckDYQzvomQ4wyOAHFaWIPfiYraNSoNrwwKtZWWFZcOc";

constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS console_account ("
    "name TEXT PRIMARY KEY NOT NULL, role TEXT NOT NULL, password TEXT NOT NULL)";

struct StatementFree {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementFree>;

bool IsPrintableName(const std::string& name) {
  if (name.empty() || name.size() > ConsoleAccounts::kMaxNameBytes) return false;
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x21 || byte == 0x7f) return false;
  }
  return IsWellFormedUtf8(name);
}

}  // namespace

std::string_view RoleName(ConsoleRole role) { return role == ConsoleRole::kAdmin ? "admin" : "viewer"; }

std::optional<ConsoleRole> ParseRole(std::string_view name) {
  if (name == "admin") return ConsoleRole::kAdmin;
  if (name == "viewer") return ConsoleRole::kViewer;
  return std::nullopt;
}

ConsoleAccounts::ConsoleAccounts(const std::string& path) : path_(path) {
  if (sodium_init() < 0) throw ConsoleAccountError("console accounts: libsodium cannot start");
  MutexLock lock(mutex_);
  if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                      nullptr) != SQLITE_OK) {
    const std::string why = db_ != nullptr ? sqlite3_errmsg(db_) : "out of memory";
    sqlite3_close(db_);
    db_ = nullptr;
    throw ConsoleAccountError("console accounts " + path + ": " + why);
  }
  sqlite3_busy_timeout(db_, 5000);
  if (sqlite3_exec(db_, kCreateTable, nullptr, nullptr, nullptr) != SQLITE_OK) {
    const std::string why = sqlite3_errmsg(db_);
    sqlite3_close(db_);
    db_ = nullptr;
    throw ConsoleAccountError("console accounts " + path + ": " + why);
  }
}

ConsoleAccounts::~ConsoleAccounts() {
  MutexLock lock(mutex_);
  sqlite3_close(db_);
}

void ConsoleAccounts::Fail(const std::string& what) {
  throw ConsoleAccountError(what + ": " + sqlite3_errmsg(db_) + " (" + path_ + ")");
}

void ConsoleAccounts::Add(const std::string& name, ConsoleRole role, const std::string& password) {
  if (!IsPrintableName(name)) {
    throw ConsoleAccountError("console account name: 1 to 64 printable characters without spaces");
  }
  if (password.size() < kMinPasswordBytes || password.size() > kMaxPasswordBytes) {
    throw ConsoleAccountError("console account '" + name + "': the password needs 8 to 1024 bytes");
  }
  char hash[crypto_pwhash_STRBYTES];
  if (crypto_pwhash_str_alg(hash, password.data(), password.size(), kOpsLimit, kMemLimit,
                            crypto_pwhash_ALG_ARGON2ID13) != 0) {
    throw ConsoleAccountError("console account '" + name + "': no memory to hash the password");
  }
  MutexLock lock(mutex_);
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db_, "INSERT INTO console_account (name, role, password) VALUES (?1, ?2, ?3)", -1, &raw,
                         nullptr) != SQLITE_OK) {
    Fail("adding console account '" + name + "'");
  }
  const Statement statement(raw);
  const std::string_view role_name = RoleName(role);
  sqlite3_bind_text(raw, 1, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
  sqlite3_bind_text(raw, 2, role_name.data(), static_cast<int>(role_name.size()), SQLITE_TRANSIENT);
  sqlite3_bind_text(raw, 3, hash, -1, SQLITE_TRANSIENT);
  const int result = sqlite3_step(raw);
  if (result == SQLITE_CONSTRAINT) throw ConsoleAccountError("console account '" + name + "': exists already");
  if (result != SQLITE_DONE) Fail("adding console account '" + name + "'");
}

bool ConsoleAccounts::Remove(const std::string& name) {
  MutexLock lock(mutex_);
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db_, "DELETE FROM console_account WHERE name = ?1", -1, &raw, nullptr) != SQLITE_OK) {
    Fail("deleting console account '" + name + "'");
  }
  const Statement statement(raw);
  sqlite3_bind_text(raw, 1, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
  if (sqlite3_step(raw) != SQLITE_DONE) Fail("deleting console account '" + name + "'");
  return sqlite3_changes(db_) > 0;
}

std::vector<ConsoleAccount> ConsoleAccounts::List() {
  MutexLock lock(mutex_);
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db_, "SELECT name, role FROM console_account ORDER BY name", -1, &raw, nullptr) !=
      SQLITE_OK) {
    Fail("listing console accounts");
  }
  const Statement statement(raw);
  std::vector<ConsoleAccount> accounts;
  int result = SQLITE_ROW;
  while ((result = sqlite3_step(raw)) == SQLITE_ROW) {
    const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(raw, 0));
    const auto* role = reinterpret_cast<const char*>(sqlite3_column_text(raw, 1));
    accounts.push_back({name != nullptr ? name : "",
                        ParseRole(role != nullptr ? role : "").value_or(ConsoleRole::kViewer)});
  }
  if (result != SQLITE_DONE) Fail("listing console accounts");
  return accounts;
}

std::optional<ConsoleAccount> ConsoleAccounts::Verify(const std::string& name, const std::string& password) {
  std::string stored = kDummyHash;
  std::optional<ConsoleAccount> account;
  {
    MutexLock lock(mutex_);
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db_, "SELECT role, password FROM console_account WHERE name = ?1", -1, &raw, nullptr) !=
        SQLITE_OK) {
      Fail("reading console account '" + name + "'");
    }
    const Statement statement(raw);
    sqlite3_bind_text(raw, 1, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
    if (sqlite3_step(raw) == SQLITE_ROW) {
      const auto* role = reinterpret_cast<const char*>(sqlite3_column_text(raw, 0));
      const auto* hash = reinterpret_cast<const char*>(sqlite3_column_text(raw, 1));
      const std::optional<ConsoleRole> parsed = ParseRole(role != nullptr ? role : "");
      if (parsed && hash != nullptr && std::string_view(hash).size() < crypto_pwhash_STRBYTES) {
        stored = hash;
        account = ConsoleAccount{name, *parsed};
      }
    }
  }
  const bool matches = password.size() <= kMaxPasswordBytes &&
                       crypto_pwhash_str_verify(stored.c_str(), password.data(), password.size()) == 0;
  if (!matches) return std::nullopt;
  return account;
}

}  // namespace tarn
