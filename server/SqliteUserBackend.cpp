#include "SqliteUserBackend.h"

#include <sqlite3.h>

#include <set>
#include <string_view>

#include "base/Utf8.h"

namespace tarn {
namespace {

// The statements on the table `remote`. Every "?" is bound; no value ever
// becomes part of a statement's text.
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
// Serves the look-ups by id; not unique: older files may hold an id twice.
constexpr const char* kUserIdIndex = "CREATE INDEX IF NOT EXISTS remote_user_id ON remote(user_id)";
constexpr const char* kListUsers =
    "SELECT idx, user_id, allow_use, untildate, phone, email, company_name, company_code, company_address "
    "FROM remote ORDER BY idx";
// The search of FindUsers: ?1 the text looked for, empty for every row.
#define TARN_FOUND_USERS                                                                                   \
  "(?1 = '' OR instr(user_id, ?1) > 0 OR instr(company_name, ?1) > 0 OR instr(company_code, ?1) > 0 OR "  \
  "instr(phone, ?1) > 0 OR instr(email, ?1) > 0)"
// The page: the scan ends at its last row.
constexpr const char* kFindUsers =
    "SELECT idx, user_id, allow_use, untildate, phone, email, company_name, company_code, company_address "
    "FROM remote WHERE " TARN_FOUND_USERS " ORDER BY idx LIMIT CAST(?2 AS INTEGER) OFFSET CAST(?3 AS INTEGER)";
// The rows found after the page's last (idx ?2): the rest of the one pass.
constexpr const char* kCountFoundUsersAfter =
    "SELECT count(*) FROM remote WHERE idx > CAST(?2 AS INTEGER) AND " TARN_FOUND_USERS;
constexpr const char* kCountFoundUsers = "SELECT count(*) FROM remote WHERE " TARN_FOUND_USERS;
constexpr const char* kExportUsers =
    "SELECT user_id, allow_use, untildate, phone, email, company_name, company_code, company_address, user_pwd "
    "FROM remote WHERE " TARN_FOUND_USERS " ORDER BY idx";
#undef TARN_FOUND_USERS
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
    "SELECT idx, user_pwd, untildate FROM remote WHERE user_id=? AND allow_use=? AND user_pwd IS NOT NULL ORDER BY idx";
constexpr const char* kReplacePassword = "UPDATE remote SET user_pwd=? WHERE idx=? AND user_pwd=?";
constexpr const char* kBegin = "BEGIN IMMEDIATE";
constexpr const char* kCommit = "COMMIT";
constexpr const char* kRollback = "ROLLBACK";

}  // namespace sql

constexpr int kBusyTimeoutMs = 2000;

[[noreturn]] void ThrowError(sqlite3* db) { throw ESQLite3Error(sqlite3_errmsg(db)); }

// One prepared statement for the length of one operation. Prepared from its
// whole text; reset and finalized when it goes out of scope, also on error.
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
  // Binds the next parameter as text, or NULL for std::nullopt.
  Statement& Bind(const std::optional<std::string>& value) {
    if (value) return Bind(std::string_view(*value));
    if (sqlite3_bind_null(statement_, ++bound_) != SQLITE_OK) ThrowError(db_);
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

  bool IsNull(int column) { return sqlite3_column_type(statement_, column) == SQLITE_NULL; }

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

void Run(sqlite3* db, const char* text) {
  Statement statement(db, text);
  while (statement.Step()) {
  }
}

// Binds a user's fields after the id (and password), in the order of the
// columns in kAddUser, kUpdateUser and kUpdateUserAndPassword.
Statement& BindDetails(Statement& statement, const UserFields& user) {
  return statement.Bind(std::string_view(user.allow_use))
      .Bind(std::string_view(user.untildate))
      .Bind(std::string_view(user.phone))
      .Bind(std::string_view(user.email))
      .Bind(std::string_view(user.company_name))
      .Bind(std::string_view(user.company_code))
      .Bind(std::string_view(user.company_address));
}

}  // namespace

SqliteUserBackend::SqliteUserBackend(const std::string& path) {
  sqlite3* db = nullptr;
  const int opened = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  if (opened != SQLITE_OK) {
    const ESQLite3Error error(db ? sqlite3_errmsg(db) : "out of memory");
    sqlite3_close_v2(db);
    throw error;
  }
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  db_ = db;
}

SqliteUserBackend::~SqliteUserBackend() {
  sqlite3_close_v2(db_);  // no statement outlives its operation
}

void SqliteUserBackend::Prepare() {
  if (sqlite3_exec(db_, sql::kSchema, nullptr, nullptr, nullptr) != SQLITE_OK) ThrowError(db_);
  Run(db_, sql::kSecureDelete);
  // A read-only file answers as well without the index.
  sqlite3_exec(db_, sql::kUserIdIndex, nullptr, nullptr, nullptr);
}

std::string SqliteUserBackend::UpgradeSchema() {
  Prepare();
  Run(db_, sql::kUserIdIndex);
  return "the SQLite file needs no schema of its own: the table remote and its index on user_id are there";
}

namespace {

// The current row of a statement that selects idx and the fields, in
// kListUsers' order.
UserRecord ReadUserRecord(Statement& statement) {
  return {{.user_id = statement.Text(1),
           .allow_use = statement.Text(2),
           .untildate = statement.Text(3),
           .phone = statement.Text(4),
           .email = statement.Text(5),
           .company_name = statement.Text(6),
           .company_code = statement.Text(7),
           .company_address = statement.Text(8)},
          statement.Text(0)};
}

}  // namespace

std::vector<UserRecord> SqliteUserBackend::ListUsers() {
  Statement statement(db_, sql::kListUsers);
  std::vector<UserRecord> users;
  while (statement.Step()) users.push_back(ReadUserRecord(statement));
  return users;
}

UserPage SqliteUserBackend::FindUsers(const std::string& search, std::size_t offset, std::size_t count) {
  UserPage page;
  {
    const std::string limit = std::to_string(count), skip = std::to_string(offset);
    Statement statement(db_, sql::kFindUsers);
    statement.Bind(std::string_view(search)).Bind(std::string_view(limit)).Bind(std::string_view(skip));
    while (statement.Step()) page.users.push_back(ReadUserRecord(statement));
  }
  const bool past_the_end = page.users.empty() && offset > 0;
  if (page.users.size() < count && !past_the_end) {  // the scan reached the table's end
    page.total = offset + page.users.size();
    return page;
  }
  // The rows before the page's end are known; those after it are counted
  // from there, so a search reads the table about once.
  Statement counting(db_, past_the_end ? sql::kCountFoundUsers : sql::kCountFoundUsersAfter);
  counting.Bind(std::string_view(search));
  if (!past_the_end) counting.Bind(std::string_view(page.users.back().idx));
  if (counting.Step()) page.total = std::stoull(counting.RawText(0));
  if (!past_the_end) page.total += offset + page.users.size();
  return page;
}

bool SqliteUserBackend::UserExists(const std::string& user_id) {
  Statement statement(db_, sql::kUserExists);
  statement.Bind(std::string_view(user_id));
  return statement.Step();
}

void SqliteUserBackend::AddUser(const UserFields& user, const std::string& stored_password) {
  // The check and the insert in one write transaction: of two processes
  // adding one ID at once, the second finds the first's row.
  InWriteTransaction([&] {
    if (UserExists(user.user_id)) throw EUserExists(user.user_id);
    Statement statement(db_, sql::kAddUser);
    BindDetails(statement.Bind(std::string_view(user.user_id)).Bind(std::string_view(stored_password)), user);
    statement.Step();
  });
}

template <typename Work>
auto SqliteUserBackend::InWriteTransaction(Work work) -> decltype(work()) {
  Run(db_, sql::kBegin);
  try {
    if constexpr (std::is_void_v<decltype(work())>) {
      work();
      Run(db_, sql::kCommit);
    } else {
      auto result = work();
      Run(db_, sql::kCommit);
      return result;
    }
  } catch (const UserStoreError&) {
    sqlite3_exec(db_, sql::kRollback, nullptr, nullptr, nullptr);
    throw;
  }
}

void SqliteUserBackend::UpdateUser(const UserFields& user, const std::optional<std::string>& stored_password) {
  Statement statement(db_, stored_password ? sql::kUpdateUserAndPassword : sql::kUpdateUser);
  if (stored_password) statement.Bind(std::string_view(*stored_password));
  BindDetails(statement, user).Bind(std::string_view(user.user_id));
  statement.Step();
}

void SqliteUserBackend::DeleteUser(const std::string& user_id) {
  Statement statement(db_, sql::kDeleteUser);
  statement.Bind(std::string_view(user_id));
  statement.Step();
}

std::vector<LoginCandidate> SqliteUserBackend::LoginCandidates(const std::string& user_id,
                                                               const std::string& allowed) {
  Statement statement(db_, sql::kLoginCandidates);
  statement.Bind(std::string_view(user_id)).Bind(std::string_view(allowed));
  std::vector<LoginCandidate> candidates;
  // The password as stored, bytes unchecked: a legacy value that is not
  // well-formed UTF-8 must not turn into an empty password.
  while (statement.Step()) candidates.push_back({statement.Text(0), statement.RawText(1), statement.Text(2)});
  return candidates;
}

void SqliteUserBackend::ReplacePasswordIfUnchanged(const std::string& idx, const std::string& old_value,
                                                   const std::string& stored_password) {
  Statement statement(db_, sql::kReplacePassword);
  statement.Bind(std::string_view(stored_password)).Bind(std::string_view(idx)).Bind(std::string_view(old_value));
  statement.Step();
}

std::vector<std::string> SqliteUserBackend::MissingRights() {
  if (sqlite3_db_readonly(db_, "main") == 1) return {"writing the file (it is open read-only)"};
  return {};
}

ImportResult SqliteUserBackend::ImportUsers(const std::vector<StoredUser>& users) {
  return InWriteTransaction([&] {
    ImportResult result;
    std::set<std::string> skipped;
    for (std::size_t row = 0; row < users.size(); ++row) {
      const StoredUser& user = users[row];
      const std::string& id = user.fields.user_id;
      if (UserExists(id)) {  // the store had it, or an earlier row
        if (skipped.insert(id).second) result.skipped_ids.push_back(id);
        result.skipped_rows.push_back(row);
        continue;
      }
      Statement statement(db_, sql::kAddUser);
      BindDetails(statement.Bind(std::string_view(id)).Bind(user.stored_password), user.fields);
      statement.Step();
      ++result.imported;
    }
    return result;
  });
}

std::vector<StoredUser> SqliteUserBackend::ExportUsers(const std::string& search) {
  Statement statement(db_, sql::kExportUsers);
  statement.Bind(std::string_view(search));
  std::vector<StoredUser> users;
  while (statement.Step()) {
    StoredUser user{{.user_id = statement.RawText(0),
                     .allow_use = statement.RawText(1),
                     .untildate = statement.RawText(2),
                     .phone = statement.RawText(3),
                     .email = statement.RawText(4),
                     .company_name = statement.RawText(5),
                     .company_code = statement.RawText(6),
                     .company_address = statement.RawText(7)},
                    std::nullopt};
    if (!statement.IsNull(8)) user.stored_password = statement.RawText(8);
    users.push_back(std::move(user));
  }
  return users;
}

}  // namespace tarn
