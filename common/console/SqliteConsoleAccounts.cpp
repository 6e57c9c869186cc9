// The console's accounts in a SQLite file: the user store's Remote.db or a
// file of their own (ConsoleAccountBackend.h).
#include <sqlite3.h>

#include "console/ConsoleAccountBackend.h"
#include "console/ConsoleAccounts.h"

namespace tarn {
namespace {

// Keeps console accounts as rows of name, role text and password hash in one SQLite table, created
// if absent. OpenSqliteConsoleAccounts builds the backend, whose constructor opens the connection
// that later calls share. An operation prepares its own statement, steps it, and lets the
// Statement wrapper finalize it on return or throw. Failed preparations and steps leave as
// ConsoleAccountError.
constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS console_account ("
    "name TEXT PRIMARY KEY NOT NULL, role TEXT NOT NULL, password TEXT NOT NULL)";

// sqlite3_close refuses a connection that still has unfinalized statements, so they must be gone
// before the backend is destroyed.
struct StatementFree {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementFree>;

class SqliteConsoleAccounts final : public ConsoleAccountBackend {
 public:
  explicit SqliteConsoleAccounts(const std::string& path) : path_(path) {
    // The busy timeout comes before the CREATE TABLE, so that this too waits up to 5000 ms for
    // another connection's lock.
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                        nullptr) != SQLITE_OK ||
        sqlite3_busy_timeout(db_, 5000) != SQLITE_OK ||
        sqlite3_exec(db_, kCreateTable, nullptr, nullptr, nullptr) != SQLITE_OK) {
      // Copied before the close, which frees the message along with the handle.
      const std::string why = db_ != nullptr ? sqlite3_errmsg(db_) : "out of memory";
      // A constructor that throws gets no destructor call, so the handle is closed here.
      sqlite3_close(db_);
      throw ConsoleAccountError("console accounts " + path + ": " + why);
    }
  }
  ~SqliteConsoleAccounts() override { sqlite3_close(db_); }
  SqliteConsoleAccounts(const SqliteConsoleAccounts&) = delete;
  SqliteConsoleAccounts& operator=(const SqliteConsoleAccounts&) = delete;

  void Insert(const std::string& name, ConsoleRole role, const std::string& hash) override {
    const std::string what = "adding console account '" + name + "'";
    const Statement statement = Prepare("INSERT INTO console_account (name, role, password) VALUES (?1, ?2, ?3)", what);
    Bind(statement, 1, name);
    Bind(statement, 2, std::string(RoleName(role)));
    Bind(statement, 3, hash);
    const int result = sqlite3_step(statement.get());
    // The name is the primary key: adding "ann" twice ends here and leaves the first row
    // unchanged.
    if (result == SQLITE_CONSTRAINT) throw ConsoleAccountError("console account '" + name + "': exists already");
    if (result != SQLITE_DONE) Fail(what);
  }

  bool Delete(const std::string& name) override {
    const std::string what = "deleting console account '" + name + "'";
    const Statement statement = Prepare("DELETE FROM console_account WHERE name = ?1", what);
    Bind(statement, 1, name);
    if (sqlite3_step(statement.get()) != SQLITE_DONE) Fail(what);
    // Deleting an unknown name also ends in SQLITE_DONE; only the change count tells the two
    // apart.
    return sqlite3_changes(db_) > 0;
  }

  std::vector<ConsoleAccount> All() override {
    const Statement statement = Prepare("SELECT name, role FROM console_account ORDER BY name", "listing console accounts");
    std::vector<ConsoleAccount> accounts;
    int result = SQLITE_ROW;
    while ((result = sqlite3_step(statement.get())) == SQLITE_ROW) {
      // A role text that ParseRole does not know is listed as kViewer, whereas Find reports no
      // account for it.
      accounts.push_back({Column(statement, 0), ParseRole(Column(statement, 1)).value_or(ConsoleRole::kViewer)});
    }
    // The loop also ends on an error, in which case the partial list is dropped.
    if (result != SQLITE_DONE) Fail("listing console accounts");
    return accounts;
  }

  std::optional<StoredConsoleAccount> Find(const std::string& name) override {
    const std::string what = "reading console account '" + name + "'";
    const Statement statement = Prepare("SELECT role, password FROM console_account WHERE name = ?1", what);
    Bind(statement, 1, name);
    const int result = sqlite3_step(statement.get());
    if (result == SQLITE_DONE) return std::nullopt;
    if (result != SQLITE_ROW) Fail(what);
    const std::optional<ConsoleRole> role = ParseRole(Column(statement, 0));
    if (!role) return std::nullopt;
    return StoredConsoleAccount{*role, Column(statement, 1)};
  }

 private:
  Statement Prepare(const char* sql, const std::string& what) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db_, sql, -1, &raw, nullptr) != SQLITE_OK) Fail(what);
    return Statement(raw);
  }
  static void Bind(const Statement& statement, int index, const std::string& text) {
    // SQLITE_TRANSIENT makes SQLite copy the text at once; Insert needs this for its temporary
    // role string.
    sqlite3_bind_text(statement.get(), index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  }
  // The column's text belongs to the statement and lasts only until the next step or finalize,
  // hence the copy.
  static std::string Column(const Statement& statement, int column) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement.get(), column));
    return text != nullptr ? text : "";
  }
  // Throws ConsoleAccountError saying `what` and SQLite's message.
  [[noreturn]] void Fail(const std::string& what) {
    throw ConsoleAccountError(what + ": " + sqlite3_errmsg(db_) + " (" + path_ + ")");
  }

  const std::string path_;
  sqlite3* db_ = nullptr;
};

}  // namespace

std::unique_ptr<ConsoleAccountBackend> OpenSqliteConsoleAccounts(const std::string& path) {
  return std::make_unique<SqliteConsoleAccounts>(path);
}

}  // namespace tarn
