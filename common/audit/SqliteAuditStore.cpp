/*
 * Keeps audit rows in a SQLite file through one connection and one prepared INSERT, both held for
 * the life of the store. The constructor does the whole set-up, from the folder to the prepared
 * statement, so the other methods can rely on the table being there. Insert reuses that statement
 * for each row inside a transaction, while PruneBefore and Query prepare their own and release it
 * on return. Errors raised through Fail carry SQLite's latest message for the connection.
 */
#include "audit/SqliteAuditStore.h"

#include <filesystem>
#include <memory>
#include <system_error>

#include "audit/AuditSql.h"

namespace tarn {
namespace {

using audit_sql::Value;

struct StatementCloser {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementCloser>;

// `index` counts from 1, as SQLite does. SQLITE_TRANSIENT makes SQLite copy the bytes, so `value`
// may go away before the statement runs. Lengths are passed explicitly, so zero bytes do not cut a
// value short, and an empty string is stored as empty text, not as NULL.
void Bind(sqlite3_stmt* statement, int index, const Value& value) {
  if (const auto* number = std::get_if<std::int64_t>(&value)) {
    sqlite3_bind_int64(statement, index, *number);
  } else if (const auto* text = std::get_if<std::string>(&value)) {
    sqlite3_bind_text(statement, index, text->data(), static_cast<int>(text->size()), SQLITE_TRANSIENT);
  } else {
    const std::string& bytes = std::get<audit_sql::Blob>(value).bytes;
    sqlite3_bind_blob(statement, index, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
  }
}

}  // namespace

SqliteAuditStore::SqliteAuditStore(const std::string& path) : path_(path) {
  const std::filesystem::path folder = std::filesystem::path(path).parent_path();
  std::error_code ignored;  // a folder that cannot be made shows in the open's error
  // A bare file name has no parent path, and then there is no folder to make.
  if (!folder.empty()) std::filesystem::create_directories(folder, ignored);
  // NOMUTEX opens the connection without SQLite's own lock on it, so the rule of one thread at a
  // time is what protects it.
  if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                      nullptr) != SQLITE_OK) {
    // A failed open usually still yields a handle, which holds the message and has to be closed.
    // It is null only when there was no memory for it.
    const std::string message = db_ ? sqlite3_errmsg(db_) : "out of memory";
    sqlite3_close(db_);
    db_ = nullptr;
    throw AuditStoreError("audit trail " + path + ": " + message);
  }
  // The destructor does not run when a constructor throws, so this block has to release the
  // handles itself.
  try {
    // In milliseconds, and set first so that the steps below also wait for another process's lock.
    sqlite3_busy_timeout(db_, 5000);
    Execute("PRAGMA journal_mode=WAL", "setting WAL mode");
    // In WAL mode this syncs less often than FULL: a power cut may lose the last commits but does
    // not damage the file.
    Execute("PRAGMA synchronous=NORMAL", "setting synchronous");
    Execute(std::string("CREATE TABLE IF NOT EXISTS ") + audit_sql::kTable +
                " (id INTEGER PRIMARY KEY, time_us INTEGER NOT NULL, instance TEXT NOT NULL, run INTEGER NOT NULL,"
                " kind TEXT NOT NULL, address TEXT NOT NULL, address_key BLOB, port INTEGER, connection INTEGER,"
                " room INTEGER, role TEXT, login_id TEXT, actor TEXT, detail TEXT, duration_us INTEGER,"
                " bytes_in INTEGER, bytes_out INTEGER, count INTEGER)",
            "making the table");
    for (const std::string& statement : audit_sql::IndexStatements()) Execute(statement, "making an index");
    std::string placeholders;
    // Three columns would give "?, ?, ?".
    for (int i = 0; i < audit_sql::kColumnCount; ++i) placeholders += i ? ", ?" : "?";
    const std::string insert = std::string("INSERT INTO ") + audit_sql::kTable + " (" + audit_sql::kColumns +
                               ") VALUES (" + placeholders + ")";
    // Comes after the CREATE, since preparing fails on a table that does not exist.
    if (sqlite3_prepare_v2(db_, insert.c_str(), -1, &insert_, nullptr) != SQLITE_OK) Fail("preparing the insert");
  } catch (...) {
    // Finalized before the close, because sqlite3_close refuses while a statement is open. A null
    // statement does no harm here.
    sqlite3_finalize(insert_);
    sqlite3_close(db_);
    throw;
  }
}

SqliteAuditStore::~SqliteAuditStore() {
  sqlite3_finalize(insert_);
  sqlite3_close(db_);
}

// Reads the connection's latest error, so it must be called right after the call that failed,
// before another one on `db_` changes the message.
void SqliteAuditStore::Fail(const char* what) const {
  throw AuditStoreError("audit trail " + path_ + ": " + what + ": " + sqlite3_errmsg(db_));
}

void SqliteAuditStore::Execute(const std::string& sql, const char* what) {
  if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) Fail(what);
}

void SqliteAuditStore::Insert(const std::vector<AuditRow>& rows) {
  // IMMEDIATE takes the write lock at once, so any wait for another writer happens here and not
  // halfway through the rows. It stands outside the try because a failed BEGIN leaves nothing to
  // roll back.
  Execute("BEGIN IMMEDIATE", "starting a batch");
  try {
    for (const AuditRow& row : rows) {
      const std::vector<Value> values = audit_sql::RowValues(row);
      // SQLite refuses new values on a statement that has been stepped and not reset. A reset
      // keeps the old values, so each row has to bind every column again.
      sqlite3_reset(insert_);
      for (std::size_t i = 0; i < values.size(); ++i) Bind(insert_, static_cast<int>(i + 1), values[i]);
      if (sqlite3_step(insert_) != SQLITE_DONE) Fail("writing an event");
    }
    sqlite3_reset(insert_);
    Execute("COMMIT", "ending a batch");
  } catch (...) {
    sqlite3_reset(insert_);
    // Run without Execute so that its failure is ignored: SQLite may already have rolled back by
    // itself, for instance on a full disk, and the first error is the one to report.
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
}

std::size_t SqliteAuditStore::PruneBefore(std::int64_t time_us, std::size_t limit) {
  // DELETE with its own LIMIT is a build option of SQLite, so the inner SELECT picks the oldest
  // rows, strictly before `time_us`.
  const std::string sql = std::string("DELETE FROM ") + audit_sql::kTable + " WHERE id IN (SELECT id FROM " +
                          audit_sql::kTable + " WHERE time_us < ? ORDER BY time_us LIMIT ?)";
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &raw, nullptr) != SQLITE_OK) Fail("preparing the pruning");
  // Takes ownership only after the check, which leaks nothing: a failed prepare leaves `raw` null.
  const Statement statement(raw);
  sqlite3_bind_int64(raw, 1, time_us);
  sqlite3_bind_int64(raw, 2, static_cast<std::int64_t>(limit));
  if (sqlite3_step(raw) != SQLITE_DONE) Fail("pruning old events");
  return static_cast<std::size_t>(sqlite3_changes(db_));
}

void SqliteAuditStore::Query(const AuditFilter& filter, const std::function<bool(const AuditRow&)>& row) {
  std::vector<Value> values;
  // The placeholders carry no number, so `values` has to be in the order in which they appear in
  // the SQL.
  const std::string sql = audit_sql::QueryFor(filter, [](int) { return std::string("?"); }, values);
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &raw, nullptr) != SQLITE_OK) Fail("preparing the query");
  // Finalizes the statement on every way out: the last row, a callback that returns false, or an
  // exception.
  const Statement statement(raw);
  for (std::size_t i = 0; i < values.size(); ++i) Bind(raw, static_cast<int>(i + 1), values[i]);
  const auto text = [raw](int column) {
    // The text is fetched before its length, because fetching may convert the value and so change
    // the byte count. NULL becomes an empty string.
    const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(raw, column));
    return bytes ? std::string(bytes, static_cast<std::size_t>(sqlite3_column_bytes(raw, column))) : std::string();
  };
  // SQLite gives 0 for a NULL column, the same as the PostgreSQL store.
  const auto number = [raw](int column) { return static_cast<std::int64_t>(sqlite3_column_int64(raw, column)); };
  for (;;) {
    // Rows are read one at a time, so stopping early also spares reading the rest, and a slow
    // callback keeps the read open.
    const int step = sqlite3_step(raw);
    if (step == SQLITE_DONE) return;
    if (step != SQLITE_ROW) Fail("reading events");
    if (!row(audit_sql::ReadRow(text, number))) return;
  }
}

}  // namespace tarn
