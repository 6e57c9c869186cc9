/*
 * Keeps audit rows in a PostgreSQL table over one blocking libpq connection. Insert, PruneBefore
 * and Query each start with Connect, which replaces a connection known to be broken, and then send
 * their SQL (a rollback apart) through Run, which turns a bad result into an AuditStoreError.
 * Parameters travel as text made by Text and Hex, and Query turns the returned text back into
 * rows. The table is made by UpgradeAuditSchema alone, so that has to run on a new database before
 * the first Insert.
 */
#include "audit/PostgresAuditStore.h"

#include <libpq-fe.h>

#include <memory>

#include "audit/AuditSql.h"

namespace tarn {
namespace {

using audit_sql::Value;

// In seconds, and a string because libpq takes its connection options as text.
constexpr char kConnectTimeout[] = "5";
constexpr char kStatementTimeout[] = "SET statement_timeout = '30s'";
// At most this many rows in one INSERT (17 parameters each, within
// PostgreSQL's 65,535).
constexpr std::size_t kRowsPerStatement = 1000;

struct ResultCloser {
  void operator()(PGresult* result) const { PQclear(result); }
};
using Result = std::unique_ptr<PGresult, ResultCloser>;

// "postgresql://HOST:PORT/DATABASE" out of `uri`, without user or password.
std::string Where(const std::string& uri) {
  // libpq's own message is dropped because it can quote parts of the URI. Callers put the returned
  // text into errors and Describe, so it must not carry the password.
  char* error = nullptr;
  PQconninfoOption* options = PQconninfoParse(uri.c_str(), &error);
  if (!options) {
    PQfreemem(error);
    return "a PostgreSQL URI that cannot be read";
  }
  std::string host, port, database;
  for (PQconninfoOption* option = options; option->keyword; ++option) {
    const std::string keyword = option->keyword;
    const std::string value = option->val ? option->val : "";
    if (keyword == "host") host = value;
    if (keyword == "port") port = value;
    if (keyword == "dbname") database = value;
  }
  PQconninfoFree(options);
  return "postgresql://" + host + (port.empty() ? "" : ":" + port) + "/" + database;
}

// Writes bytes in PostgreSQL's hex form for BYTEA: the bytes 0x0a 0xff become \x0aff. The loop
// variable is unsigned so that a byte above 127 cannot give a negative index into kDigits.
std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text = "\\x";
  for (const unsigned char byte : bytes) {
    text += kDigits[byte >> 4];
    text += kDigits[byte & 15];
  }
  return text;
}

// Parameters are handed over as zero-terminated strings, so a blob goes as hex: raw bytes would
// end at their first zero.
std::string Text(const Value& value) {
  if (const auto* number = std::get_if<std::int64_t>(&value)) return std::to_string(*number);
  if (const auto* text = std::get_if<std::string>(&value)) return *text;
  return Hex(std::get<audit_sql::Blob>(value).bytes);
}

// Runs `sql` with `values` on `connection`; throws AuditStoreError with
// `where` and `what` unless the result is one of the two good statuses.
Result Run(PGconn* connection, const std::string& where, const char* what, const std::string& sql,
           const std::vector<Value>& values = {}) {
  std::vector<std::string> texts;
  // All texts are in place before the first c_str() is taken. Adding to `texts` afterwards could
  // move the strings and leave the pointers dangling.
  texts.reserve(values.size());
  for (const Value& value : values) texts.push_back(Text(value));
  std::vector<const char*> pointers;
  for (const std::string& text : texts) pointers.push_back(text.c_str());
  Result result(PQexecParams(connection, sql.c_str(), static_cast<int>(pointers.size()), nullptr, pointers.data(),
                             nullptr, nullptr, 0));
  // libpq returns a null result when it could not send the command or ran out of memory. That
  // counts as a fatal error, and its message is then found on the connection instead.
  const ExecStatusType status = result ? PQresultStatus(result.get()) : PGRES_FATAL_ERROR;
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
    const char* message = result ? PQresultErrorMessage(result.get()) : PQerrorMessage(connection);
    std::string text = message && *message ? message : PQerrorMessage(connection);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    throw AuditStoreError("audit trail " + where + ": " + what + ": " + text);
  }
  return result;
}

}  // namespace

// `where_` is filled before Connect runs, since Connect names it in its errors. An unreachable
// database therefore makes the constructor throw.
PostgresAuditStore::PostgresAuditStore(const std::string& uri) : uri_(uri), where_(Where(uri)) { Connect(); }

PostgresAuditStore::~PostgresAuditStore() { PQfinish(connection_); }

void PostgresAuditStore::Connect() {
  // PQstatus reads libpq's local state and does not ask the server. A connection lost while idle
  // still looks good here: the next statement fails and throws, and the call after that one
  // connects anew.
  if (connection_ && PQstatus(connection_) == CONNECTION_OK) return;
  PQfinish(connection_);
  // With expand_dbname the URI given as "dbname" is unpacked in place, and later entries win over
  // earlier ones. Keeping it first lets this time-out and application name override any in the
  // URI.
  const char* keywords[] = {"dbname", "connect_timeout", "application_name", nullptr};
  const char* values[] = {uri_.c_str(), kConnectTimeout, "tarn-audit", nullptr};
  connection_ = PQconnectdbParams(keywords, values, /*expand_dbname=*/1);
  if (!connection_ || PQstatus(connection_) != CONNECTION_OK) {
    // Copied before PQfinish, because the message's memory belongs to the connection.
    std::string message = connection_ ? PQerrorMessage(connection_) : "out of memory";
    while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
    PQfinish(connection_);
    // Nulled so that neither the next Connect nor the destructor finishes the same connection
    // twice.
    connection_ = nullptr;
    throw AuditStoreError("audit trail " + where_ + ": cannot connect: " + message);
  }
  // By default libpq prints notices to stderr, such as the one for CREATE TABLE IF NOT EXISTS on a
  // table that exists.
  PQsetNoticeProcessor(connection_, [](void*, const char*) {}, nullptr);
  // The setting lives in the session, so each new connection has to be given it again.
  Run(connection_, where_, "setting the statement time-out", kStatementTimeout);
}

// Writes all rows in one transaction, so a failure in a later statement also undoes the earlier
// ones. Connect is called only before BEGIN: a reconnect between statements would land outside the
// transaction.
void PostgresAuditStore::Insert(const std::vector<AuditRow>& rows) {
  Connect();
  Run(connection_, where_, "starting a batch", "BEGIN");
  try {
    // 2,500 rows make three statements: rows 0 to 999, 1000 to 1999 and 2000 to 2499. An empty
    // batch sends only BEGIN and COMMIT.
    for (std::size_t first = 0; first < rows.size(); first += kRowsPerStatement) {
      const std::size_t end = std::min(rows.size(), first + kRowsPerStatement);
      std::vector<Value> values;
      std::string sql = std::string("INSERT INTO ") + audit_sql::kTable + " (" + audit_sql::kColumns + ") VALUES ";
      for (std::size_t i = first; i < end; ++i) {
        sql += i == first ? "(" : ", (";
        for (Value& value : audit_sql::RowValues(rows[i])) {
          values.push_back(std::move(value));
          // The size after the push is the parameter's number. With 17 columns the first row takes
          // $1 to $17; the second starts at $18, where 18 % 17 is 1, so no comma follows its
          // bracket. This needs RowValues to give exactly kColumnCount values, in the order of
          // kColumns.
          sql += (values.size() % audit_sql::kColumnCount == 1 ? "$" : ", $") + std::to_string(values.size());
        }
        sql += ")";
      }
      Run(connection_, where_, "writing events (run `Tarn_Server schema` when the table is missing)", sql, values);
    }
    Run(connection_, where_, "ending a batch", "COMMIT");
  } catch (...) {
    // A live connection would otherwise stay in the failed transaction and refuse later
    // statements. On a broken one there is nothing to send, as the server drops the open
    // transaction itself. PQexec is used rather than Run so that a failing rollback does not
    // replace the first error.
    if (PQstatus(connection_) == CONNECTION_OK) PQclear(PQexec(connection_, "ROLLBACK"));
    throw;
  }
}

// Deletes the oldest rows first, at most `limit` of them, all strictly earlier than `time_us`.
// PostgreSQL's DELETE has no LIMIT, hence the inner SELECT. A result below `limit` means that no
// older row was left for this statement.
std::size_t PostgresAuditStore::PruneBefore(std::int64_t time_us, std::size_t limit) {
  Connect();
  const Result result = Run(connection_, where_, "pruning old events",
                            std::string("DELETE FROM ") + audit_sql::kTable + " WHERE id IN (SELECT id FROM " +
                                audit_sql::kTable + " WHERE time_us < $1 ORDER BY time_us LIMIT $2)",
                            {Value(time_us), Value(static_cast<std::int64_t>(limit))});
  // The leading "0" keeps stoull from throwing on an empty count; "250" becomes "0250", which
  // still reads as 250.
  return static_cast<std::size_t>(std::stoull(std::string("0") + PQcmdTuples(result.get())));
}

void PostgresAuditStore::Query(const AuditFilter& filter, const std::function<bool(const AuditRow&)>& row) {
  Connect();
  std::vector<Value> values;
  const std::string sql =
      audit_sql::QueryFor(filter, [](int n) { return "$" + std::to_string(n); }, values);
  // The whole result is in memory before the first row is handed over, so a callback that returns
  // false saves only the decoding of the rest.
  const Result result = Run(connection_, where_, "reading events", sql, values);
  PGresult* raw = result.get();
  const int rows = PQntuples(raw);
  for (int r = 0; r < rows; ++r) {
    const auto text = [raw, r](int column) {
      return std::string(PQgetvalue(raw, r, column), static_cast<std::size_t>(PQgetlength(raw, r, column)));
    };
    const auto number = [raw, r](int column) {
      // A null column reads as 0, so a reader cannot tell the two apart. Without the test, stoll
      // would throw on the empty text libpq gives for null.
      return PQgetisnull(raw, r, column) ? std::int64_t{0} : std::stoll(PQgetvalue(raw, r, column));
    };
    if (!row(audit_sql::ReadRow(text, number))) return;
  }
}

std::string UpgradeAuditSchema(const std::string& uri) {
  PostgresAuditStore store(uri);
  const std::string& where = store.where_;
  // Asked before the CREATE, after which the answer would be yes in either case. to_regclass gives
  // null for a missing table instead of an error, and a boolean arrives as "t" or "f".
  const Result present = Run(store.connection_, where, "looking for the table",
                             std::string("SELECT to_regclass('") + audit_sql::kTable + "') IS NOT NULL");
  const bool existed = std::string(PQgetvalue(present.get(), 0, 0)) == "t";
  // An existing table is left as it is: a column added to this list does not reach databases that
  // already have the table.
  Run(store.connection_, where, "making the table",
      std::string("CREATE TABLE IF NOT EXISTS ") + audit_sql::kTable +
          " (id BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY, time_us BIGINT NOT NULL, instance TEXT NOT NULL,"
          " run BIGINT NOT NULL, kind TEXT NOT NULL, address TEXT NOT NULL, address_key BYTEA, port INTEGER,"
          " connection BIGINT, room INTEGER, role TEXT, login_id TEXT, actor TEXT, detail TEXT, duration_us BIGINT,"
          " bytes_in BIGINT, bytes_out BIGINT, count BIGINT)");
  // Also run for a table that was already there, so the statements have to accept indexes that
  // exist.
  for (const std::string& statement : audit_sql::IndexStatements()) {
    Run(store.connection_, where, "making an index", statement);
  }
  return existed ? std::string("audit trail: table audit_events present, indexes checked")
                 : std::string("audit trail: table audit_events created with its indexes");
}

}  // namespace tarn
