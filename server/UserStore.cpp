#include "UserStore.h"

#include <sqlite3.h>

#include <array>
#include <ctime>
#include <string_view>

#include "PasswordHash.h"

namespace tarn {
namespace {

// The table and its columns. The schema script below is the one every
// version of the program has run; its text must not change.
constexpr const char* kTable = "remote";
constexpr const char* kIdx = "idx";
constexpr const char* kUserId = "user_id";
constexpr const char* kUserPwd = "user_pwd";
constexpr const char* kAllowUse = "allow_use";
constexpr const char* kUntilDate = "untildate";
constexpr const char* kPhone = "phone";
constexpr const char* kEmail = "email";
constexpr const char* kCompanyName = "company_name";
constexpr const char* kCompanyCode = "company_code";
constexpr const char* kCompanyAddress = "company_address";

// The TEXT columns in table order, after idx.
constexpr std::array<const char*, 9> kTextColumns = {
    kUserId, kUserPwd, kAllowUse, kUntilDate, kPhone, kEmail, kCompanyName, kCompanyCode, kCompanyAddress};

constexpr const char* kAllowed = "1";  // allow_use of a user who may log in
constexpr int kBusyTimeoutMs = 2000;
constexpr const char* kNotConnected = "database is not connected.";

std::string Join(const std::vector<std::string>& parts, std::string_view separator = ", ") {
  std::string joined;
  for (const std::string& part : parts) {
    if (!joined.empty()) joined += separator;
    joined += part;
  }
  return joined;
}

// "a=?, b=?" for columns a and b.
std::string Assignments(const std::vector<std::string>& columns) {
  std::vector<std::string> assignments;
  for (const std::string& column : columns) assignments.push_back(column + "=?");
  return Join(assignments);
}

// The statements the store runs, built once from the names above; the
// comment beside each shows its text. Every "?" is bound as text.
struct StatementTexts {
  StatementTexts() {
    const std::string table = kTable;
    const std::string idx = kIdx;
    const std::string user_id = kUserId;
    const std::string user_pwd = kUserPwd;
    const std::vector<std::string> text_columns(kTextColumns.begin(), kTextColumns.end());
    // Everything UpdateUser sets apart from the password.
    const std::vector<std::string> fields = {kAllowUse,    kUntilDate,   kPhone,         kEmail,
                                             kCompanyName, kCompanyCode, kCompanyAddress};

    std::vector<std::string> definitions = {idx + " INTEGER PRIMARY KEY"};
    for (const std::string& column : text_columns) definitions.push_back(column + " TEXT");
    schema = "PRAGMA auto_vacuum=1; create table IF NOT EXISTS " + table + "(" + Join(definitions) + ");";

    std::vector<std::string> listed = {idx, user_id};
    listed.insert(listed.end(), fields.begin(), fields.end());
    list_users = "SELECT " + Join(listed) + " FROM " + table + " ORDER BY " + idx;

    user_exists = "SELECT 1 FROM " + table + " WHERE " + user_id + "=? LIMIT 1";

    add_user = "INSERT INTO " + table + "(" + Join(text_columns) + ") VALUES(" +
               Join(std::vector<std::string>(text_columns.size(), "?")) + ")";

    update_user = "UPDATE " + table + " SET " + Assignments(fields) + " WHERE " + user_id + "=?";
    std::vector<std::string> fields_and_password = {user_pwd};
    fields_and_password.insert(fields_and_password.end(), fields.begin(), fields.end());
    update_user_and_password =
        "UPDATE " + table + " SET " + Assignments(fields_and_password) + " WHERE " + user_id + "=?";

    delete_user = "DELETE FROM " + table + " WHERE " + user_id + "=?";

    login_candidates = "SELECT " + idx + ", " + user_pwd + " FROM " + table + " WHERE " + user_id + "=? AND " +
                       kAllowUse + "=? AND " + kUntilDate + ">=? AND " + user_pwd + " IS NOT NULL ORDER BY " + idx;

    replace_password =
        "UPDATE " + table + " SET " + user_pwd + "=? WHERE " + idx + "=? AND " + user_pwd + "=?";
  }

  // PRAGMA auto_vacuum=1; create table IF NOT EXISTS remote(idx INTEGER
  // PRIMARY KEY, user_id TEXT, user_pwd TEXT, ..., company_address TEXT);
  std::string schema;
  // SELECT idx, user_id, allow_use, untildate, phone, email, company_name,
  // company_code, company_address FROM remote ORDER BY idx
  std::string list_users;
  // SELECT 1 FROM remote WHERE user_id=? LIMIT 1
  std::string user_exists;
  // INSERT INTO remote(user_id, user_pwd, ..., company_address) VALUES(?, ..., ?)
  std::string add_user;
  // UPDATE remote SET allow_use=?, untildate=?, phone=?, email=?,
  // company_name=?, company_code=?, company_address=? WHERE user_id=?
  std::string update_user;
  // UPDATE remote SET user_pwd=?, allow_use=?, ..., company_address=? WHERE user_id=?
  std::string update_user_and_password;
  // DELETE FROM remote WHERE user_id=?
  std::string delete_user;
  // SELECT idx, user_pwd FROM remote WHERE user_id=? AND allow_use=? AND
  // untildate>=? AND user_pwd IS NOT NULL ORDER BY idx
  std::string login_candidates;
  // UPDATE remote SET user_pwd=? WHERE idx=? AND user_pwd=?
  std::string replace_password;
  // A setting of the connection, not of the file: freed space is zeroed, so
  // a replaced password does not stay behind in a free block of its page.
  std::string secure_delete = "PRAGMA secure_delete=ON";
};

const StatementTexts& Sql() {
  static const StatementTexts texts;
  return texts;
}

// True when `text` is well-formed UTF-8: no stray or missing continuation
// bytes, no overlong forms, no surrogates, nothing above U+10FFFF.
bool IsWellFormedUtf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) {
      ++i;
      continue;
    }
    std::size_t trailing = 0;
    unsigned char low = 0x80, high = 0xBF;  // allowed range of the first trailing byte
    if (lead >= 0xC2 && lead <= 0xDF) {
      trailing = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      trailing = 2;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      trailing = 3;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    if (text.size() - i - 1 < trailing) return false;
    const auto first = static_cast<unsigned char>(text[i + 1]);
    if (first < low || first > high) return false;
    for (std::size_t k = 2; k <= trailing; ++k)
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
    i += 1 + trailing;
  }
  return true;
}

[[noreturn]] void ThrowError(sqlite3* db) { throw ESQLite3Error(sqlite3_errmsg(db)); }

// One prepared statement for the length of one operation. Prepared from its
// whole text; reset and finalized when it goes out of scope, also on error.
// Use only under the store's lock.
class Statement {
 public:
  Statement(sqlite3* db, const std::string& sql) : db_(db) {
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement_, nullptr) != SQLITE_OK) ThrowError(db_);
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
  if (sqlite3_exec(db, Sql().schema.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) ThrowError(db);
  Statement secure_delete(db, Sql().secure_delete);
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
  Statement statement(ConnectionLocked(), Sql().list_users);
  std::vector<UserRecord> users;
  while (statement.Step()) {
    users.push_back({.idx = statement.Text(0),
                     .user_id = statement.Text(1),
                     .allow_use = statement.Text(2),
                     .untildate = statement.Text(3),
                     .phone = statement.Text(4),
                     .email = statement.Text(5),
                     .company_name = statement.Text(6),
                     .company_code = statement.Text(7),
                     .company_address = statement.Text(8)});
  }
  return users;
}

bool UserStore::UserExists(const std::string& user_id) {
  MutexLock lock(mutex_);
  Statement statement(ConnectionLocked(), Sql().user_exists);
  statement.Bind(user_id);
  return statement.Step();
}

void UserStore::AddUser(const UserFields& user, const std::string& password) {
  const std::string hash = HashPassword(password);  // slow: before the lock
  MutexLock lock(mutex_);
  Statement statement(ConnectionLocked(), Sql().add_user);
  statement.Bind(user.user_id)
      .Bind(hash)
      .Bind(user.allow_use)
      .Bind(user.untildate)
      .Bind(user.phone)
      .Bind(user.email)
      .Bind(user.company_name)
      .Bind(user.company_code)
      .Bind(user.company_address);
  statement.Step();
}

void UserStore::UpdateUser(const UserFields& user, const std::optional<std::string>& password) {
  const std::optional<std::string> hash =
      password ? std::optional<std::string>(HashPassword(*password)) : std::nullopt;  // before the lock
  MutexLock lock(mutex_);
  Statement statement(ConnectionLocked(), hash ? Sql().update_user_and_password : Sql().update_user);
  if (hash) statement.Bind(*hash);
  statement.Bind(user.allow_use)
      .Bind(user.untildate)
      .Bind(user.phone)
      .Bind(user.email)
      .Bind(user.company_name)
      .Bind(user.company_code)
      .Bind(user.company_address)
      .Bind(user.user_id);
  statement.Step();
}

void UserStore::DeleteUser(const std::string& user_id) {
  MutexLock lock(mutex_);
  Statement statement(ConnectionLocked(), Sql().delete_user);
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
    Statement statement(ConnectionLocked(), Sql().login_candidates);
    statement.Bind(user_id).Bind(kAllowed).Bind(TodayLocal());
    // The password as stored, bytes unchecked: a legacy value that is not
    // well-formed UTF-8 must not turn into an empty password.
    while (statement.Step()) candidates.push_back({statement.Text(0), statement.RawText(1)});
  }
  if (candidates.empty()) return false;

  std::optional<std::string> rehash;
  const Candidate* match = nullptr;
  {
    SlotHold slot(verification_slots_);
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
  Statement statement(ConnectionLocked(), Sql().replace_password);
  statement.Bind(hash).Bind(idx).Bind(old_value);
  statement.Step();
}

}  // namespace tarn
