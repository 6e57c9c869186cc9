#include "UserStore.h"

#include <sqlite3.h>

#include <ctime>
#include <string_view>

#include "PasswordHash.h"
#include "Utf8.h"

namespace tarn {
namespace {

// The statements the store runs, on the table `remote`. Every "?" is bound
// as text; no value ever becomes part of a statement's text.
namespace sql {

// The schema script every version of the program has run; its text must not
// change.
constexpr const char* kSchema =
    "PRAGMA auto_vacuum=1; create table IF NOT EXISTS remote(idx INTEGER PRIMARY KEY, user_id TEXT, "
    "user_pwd TEXT, allow_use TEXT, untildate TEXT, phone TEXT, email TEXT, company_name TEXT, "
    "company_code TEXT, company_address TEXT);";
// A setting of the connection, not of the file: freed space is zeroed, so a
// replaced password does not stay behind in a free block of its page.
constexpr const char* kSecureDelete = "PRAGMA secure_delete=ON";
constexpr const char* kListUsers =
    "SELECT idx, user_id, allow_use, untildate, phone, email, company_name, company_code, company_address "
    "FROM remote ORDER BY idx";
constexpr const char* kUserExists = "SELECT 1 FROM remote WHERE user_id=? LIMIT 1";
constexpr const char* kAddUser =
    "INSERT INTO remote(user_id, user_pwd, allow_use, untildate, phone, email, company_name, company_code, "
    "company_address) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?)";
constexpr const char* kUpdateUser =
    "UPDATE remote SET allow_use=?, untildate=?, phone=?, email=?, company_name=?, company_code=?, "
    "company_address=? WHERE user_id=?";
constexpr const char* kUpdateUserAndPassword =
    "UPDATE remote SET user_pwd=?, allow_use=?, untildate=?, phone=?, email=?, company_name=?, "
    "company_code=?, company_address=? WHERE user_id=?";
constexpr const char* kDeleteUser = "DELETE FROM remote WHERE user_id=?";
constexpr const char* kLoginCandidates =
    "SELECT idx, user_pwd FROM remote WHERE user_id=? AND allow_use=? AND untildate>=? AND user_pwd IS NOT NULL "
    "ORDER BY idx";
constexpr const char* kReplacePassword = "UPDATE remote SET user_pwd=? WHERE idx=? AND user_pwd=?";

}  // namespace sql

constexpr const char* kAllowed = "1";  // allow_use of a user who may log in
constexpr int kBusyTimeoutMs = 2000;
constexpr const char* kNotConnected = "database is not connected.";

[[noreturn]] void ThrowError(sqlite3* db) { throw ESQLite3Error(sqlite3_errmsg(db)); }

// One prepared statement for the length of one operation. Prepared from its
// whole text; reset and finalized when it goes out of scope, also on error.
// Use only under the store's lock.
class Statement {
 public:
  Statement(sqlite3* db, const char* sql) : db_(db) {
    if (sqlite3_prepare_v2(db_, sql, -1, &statement_, nullptr) != SQLITE_OK) ThrowError(db_);
  }
  ~Statement() {
    sqlite3_reset(statement_);
    sqlite3_finalize(statement_);
  }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Binds the next parameter (1, 2, ... in call order) as UTF-8 text.
  Statement& Bind(std::string_view value) {
    if (sqlite3_bind_text64(statement_, ++bound_, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8) !=
        SQLITE_OK)
      ThrowError(db_);
    return *this;
  }

  // True when a row is available, false when the statement has completed.
  // Any other result (busy, read-only, full disk...) raises ESQLite3Error.
  bool Step() {
    const int result = sqlite3_step(statement_);
    if (result == SQLITE_ROW) return true;
    if (result == SQLITE_DONE) return false;
    ThrowError(db_);
  }

  // The column's bytes as stored; NULL gives the empty string.
  std::string RawText(int column) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement_, column));
    if (text == nullptr) return {};
    return std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(statement_, column)));
  }

  // The column as UTF-8 text; NULL and ill-formed bytes give the empty string.
  std::string Text(int column) {
    std::string text = RawText(column);
    if (!IsWellFormedUtf8(text)) text.clear();
    return text;
  }

 private:
  sqlite3* const db_;
  sqlite3_stmt* statement_ = nullptr;
  int bound_ = 0;
};

// Binds a user's fields after the id (and password), in the order of the
// columns in kAddUser, kUpdateUser and kUpdateUserAndPassword.
Statement& BindDetails(Statement& statement, const UserFields& user) {
  return statement.Bind(user.allow_use)
      .Bind(user.untildate)
      .Bind(user.phone)
      .Bind(user.email)
      .Bind(user.company_name)
      .Bind(user.company_code)
      .Bind(user.company_address);
}

// Today's local date as "yyyymmdd".
std::string TodayLocal() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[16];
  const std::size_t length = std::strftime(text, sizeof text, "%Y%m%d", &local);
  return std::string(text, length);
}

// Holds one of CheckLogin's verification slots.
class SlotHold {
 public:
  using Semaphore = std::counting_semaphore<UserStore::kMaxConcurrentVerifications>;
  explicit SlotHold(Semaphore& slots) : slots_(slots) { slots_.acquire(); }
  ~SlotHold() { slots_.release(); }
  SlotHold(const SlotHold&) = delete;
  SlotHold& operator=(const SlotHold&) = delete;

 private:
  Semaphore& slots_;
};

}  // namespace

UserStore::~UserStore() {
  MutexLock lock(mutex_);
  CloseLocked();
}

sqlite3* UserStore::ConnectionLocked() {
  if (db_ == nullptr) throw ESQLite3Error(kNotConnected);
  return db_;
}

void UserStore::CloseLocked() {
  if (db_ == nullptr) return;
  sqlite3_close_v2(db_);  // no statement outlives its operation
  db_ = nullptr;
}

void UserStore::OpenStore(const std::string& path) {
  MutexLock lock(mutex_);
  CloseLocked();
  sqlite3* db = nullptr;
  const int opened = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  if (opened != SQLITE_OK) {
    const ESQLite3Error error(db ? sqlite3_errmsg(db) : "out of memory");
    sqlite3_close_v2(db);
    throw error;
  }
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  // Once the file is open the store stays open, even when the script below
  // fails: a read-only file still answers lists and logins, and every other
  // operation fails with its own error.
  db_ = db;
  if (sqlite3_exec(db, sql::kSchema, nullptr, nullptr, nullptr) != SQLITE_OK) ThrowError(db);
  Statement secure_delete(db, sql::kSecureDelete);
  while (secure_delete.Step()) {
  }
}

void UserStore::CloseStore() {
  MutexLock lock(mutex_);
  CloseLocked();
}

bool UserStore::IsOpen() const {
  MutexLock lock(mutex_);
  return db_ != nullptr;
}

std::vector<UserRecord> UserStore::ListUsers() {
  MutexLock lock(mutex_);
  Statement statement(ConnectionLocked(), sql::kListUsers);
  std::vector<UserRecord> users;
  while (statement.Step()) {
    users.push_back({{.user_id = statement.Text(1),
                      .allow_use = statement.Text(2),
                      .untildate = statement.Text(3),
                      .phone = statement.Text(4),
                      .email = statement.Text(5),
                      .company_name = statement.Text(6),
                      .company_code = statement.Text(7),
                      .company_address = statement.Text(8)},
                     statement.Text(0)});
  }
  return users;
}

bool UserStore::UserExists(const std::string& user_id) {
  MutexLock lock(mutex_);
  Statement statement(ConnectionLocked(), sql::kUserExists);
  statement.Bind(user_id);
  return statement.Step();
}

void UserStore::AddUser(const UserFields& user, const std::string& password) {
  const std::string hash = HashPassword(password);  // slow: before the lock
  MutexLock lock(mutex_);
  Statement statement(ConnectionLocked(), sql::kAddUser);
  BindDetails(statement.Bind(user.user_id).Bind(hash), user);
  statement.Step();
}

void UserStore::UpdateUser(const UserFields& user, const std::optional<std::string>& password) {
  const std::optional<std::string> hash =
      password ? std::optional<std::string>(HashPassword(*password)) : std::nullopt;  // before the lock
  MutexLock lock(mutex_);
  Statement statement(ConnectionLocked(), hash ? sql::kUpdateUserAndPassword : sql::kUpdateUser);
  if (hash) statement.Bind(*hash);
  BindDetails(statement, user).Bind(user.user_id);
  statement.Step();
}

void UserStore::DeleteUser(const std::string& user_id) {
  MutexLock lock(mutex_);
  Statement statement(ConnectionLocked(), sql::kDeleteUser);
  statement.Bind(user_id);
  statement.Step();
}

bool UserStore::CheckLogin(const std::string& user_id, const std::string& password) {
  struct Candidate {
    std::string idx, stored_password;
  };
  std::vector<Candidate> candidates;
  {
    MutexLock lock(mutex_);
    Statement statement(ConnectionLocked(), sql::kLoginCandidates);
    statement.Bind(user_id).Bind(kAllowed).Bind(TodayLocal());
    // The password as stored, bytes unchecked: a legacy value that is not
    // well-formed UTF-8 must not turn into an empty password.
    while (statement.Step()) candidates.push_back({statement.Text(0), statement.RawText(1)});
  }

  std::optional<std::string> rehash;
  const Candidate* match = nullptr;
  {
    SlotHold slot(verification_slots_);
    if (candidates.empty()) {
      // An unknown, barred or expired id costs one verification too, so
      // that the time of the answer does not tell which ids exist.
      static const std::string dummy_hash(kDummyPasswordHash);
      VerifyPassword(dummy_hash, password);
      return false;
    }
    for (const Candidate& candidate : candidates) {
      if (VerifyPassword(candidate.stored_password, password)) {
        match = &candidate;
        break;
      }
    }
    if (match == nullptr) return false;
    if (!IsPasswordHash(match->stored_password)) {
      try {
        rehash = HashPassword(password);
      } catch (const std::runtime_error&) {
        // Keeps the plain-text row; the next login tries again.
      }
    }
  }
  if (rehash) {
    try {
      ReplacePasswordIfUnchanged(match->idx, match->stored_password, *rehash);
    } catch (const ESQLite3Error&) {
      // The login stands; the row keeps its plain text until the next one.
    }
  }
  return true;
}

void UserStore::ReplacePasswordIfUnchanged(const std::string& idx, const std::string& old_value,
                                           const std::string& hash) {
  MutexLock lock(mutex_);
  Statement statement(ConnectionLocked(), sql::kReplacePassword);
  statement.Bind(hash).Bind(idx).Bind(old_value);
  statement.Step();
}

}  // namespace tarn
