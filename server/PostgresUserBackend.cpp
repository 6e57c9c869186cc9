/*
 * Keeps the user registry in PostgreSQL through libpq, over a pool of non-blocking connections
 * shared by the calling threads. An operation hands its Statements to Transaction, which adds
 * BEGIN, a time-out and COMMIT, borrows a Session with Take, sends everything in one pipeline and
 * returns the connection with Give or Drop. Inside, errors travel as Failure; callers see
 * EPostgresError or EUserExists. mutex_ guards the idle list, the count open_ and the fail-fast
 * state, while a background thread closes connections left idle. UpgradeSchema has to have run
 * first, since Take refuses a registry without a known schema version.
 */
#include "PostgresUserBackend.h"

#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <initializer_list>
#include <cerrno>
#include <set>
#include <thread>
#include <utility>

#include "base/Utf8.h"

namespace tarn {
namespace {

// The statements on the table `remote`. Every "$n" is a parameter sent as
// text apart from the statement; no value ever becomes part of its text.
namespace sql {

// The schema, created or upgraded by UpgradeSchema only.
constexpr const char* kSchemaLock = "SELECT pg_advisory_xact_lock(7372610)";
// to_regclass gives NULL for a missing table instead of an error, so one row answers for all three
// and the transaction stays usable.
constexpr const char* kTablesPresent =
    "SELECT to_regclass('remote') IS NOT NULL, to_regclass('tarn_schema_version') IS NOT NULL, "
    "to_regclass('console_account') IS NOT NULL";
// The browser console's accounts (common/console reads and writes its rows):
// a name, a role and an argon2id hash. Version 2 of the schema added it.
constexpr const char* kCreateConsoleAccounts =
    "CREATE TABLE console_account(name TEXT PRIMARY KEY, role TEXT NOT NULL CHECK (role IN ('viewer', 'admin')), "
    "password TEXT NOT NULL)";
constexpr const char* kVersionTablePresent = "SELECT to_regclass('tarn_schema_version') IS NOT NULL";
// On an empty table max() still gives one row, holding NULL; the readers test it with IsNull.
constexpr const char* kVersion = "SELECT max(version)::text FROM tarn_schema_version";
// Used both in the table's constraint and in the search for offending rows, so the two agree. A
// NULL allow_use passes the CHECK and is not listed either, since NOT (NULL) is NULL.
constexpr const char* kAllowUseRule = "allow_use IN ('', '0', '1')";
// Checks the shape only: 20240231 passes although there is no such day, while 2024-2-31 does not.
// It is a bare chain of ORs, so each use must put it in parentheses.
constexpr const char* kUntilDateRule =
    "untildate = '' OR untildate ~ '^[0-9]{8}$' OR untildate ~ '^[0-9]{4}-[0-9]{2}-[0-9]{2}$'";
constexpr const char* kColumns =
    "SELECT column_name::text FROM information_schema.columns WHERE table_schema = current_schema() "
    "AND table_name = 'remote'";
constexpr const char* kDuplicateIds =
    "SELECT user_id, string_agg(idx::text, ', ' ORDER BY idx) FROM remote GROUP BY user_id "
    "HAVING count(*) > 1 ORDER BY user_id";
constexpr const char* kCreateVersionTable =
    "CREATE TABLE tarn_schema_version(version INTEGER NOT NULL)";
constexpr const char* kSetVersion = "INSERT INTO tarn_schema_version(version) VALUES($1)";
constexpr const char* kUpdateVersion = "UPDATE tarn_schema_version SET version=$1";
// Every role that may use the table must be able to read the version.
constexpr const char* kShareVersion = "GRANT SELECT ON tarn_schema_version TO PUBLIC";
// 0 switches the limit off, and the last argument, true, confines the setting to the current
// transaction, so it does not follow the connection.
constexpr const char* kSchemaTimeout = "SELECT set_config('statement_timeout', '0', true)";

// Each operation is one transaction with the server's time-out of its own.
constexpr const char* kTransactionTimeout = "SELECT set_config('statement_timeout', $1, true)";
constexpr const char* kListUsers =
    "SELECT idx, user_id, allow_use, untildate, phone, email, company_name, company_code, company_address "
    "FROM remote ORDER BY idx";
// The search of FindUsers: $1 the text looked for, empty for every row.
#define TARN_FOUND_USERS                                                                                   \
  " FROM remote WHERE $1 = '' OR strpos(user_id, $1) > 0 OR strpos(company_name, $1) > 0 OR "             \
  "strpos(company_code, $1) > 0 OR strpos(phone, $1) > 0 OR strpos(email, $1) > 0"
// The count and the page share one WHERE, so they filter alike. strpos takes the text literally: %
// and _ are no wildcards, and case matters. A NULL column does not hide a row that matches in
// another, as NULL OR true is true.
constexpr const char* kCountFoundUsers = "SELECT count(*)" TARN_FOUND_USERS;
constexpr const char* kFindUsers =
    "SELECT idx, user_id, allow_use, untildate, phone, email, company_name, company_code, company_address"
    TARN_FOUND_USERS " ORDER BY idx LIMIT $2::bigint OFFSET $3::bigint";
constexpr const char* kExportUsers =
    "SELECT user_id, allow_use, untildate, phone, email, company_name, company_code, company_address, user_pwd"
    TARN_FOUND_USERS " ORDER BY idx";
#undef TARN_FOUND_USERS
constexpr const char* kUserExists = "SELECT 1 FROM remote WHERE user_id=$1 LIMIT 1";
constexpr const char* kAddUser =
    "INSERT INTO remote(user_id, user_pwd, allow_use, untildate, phone, email, company_name, company_code, "
    "company_address) VALUES($1, $2, $3, $4, $5, $6, $7, $8, $9)";
// A conflict changes no row and does not abort the transaction; ImportUsers sees it as a change
// count of 0. The clause needs the unique constraint on user_id to exist.
constexpr const char* kImportUser =
    "INSERT INTO remote(user_id, user_pwd, allow_use, untildate, phone, email, company_name, company_code, "
    "company_address) VALUES($1, $2, $3, $4, $5, $6, $7, $8, $9) ON CONFLICT (user_id) DO NOTHING";
// The numbers follow the list that UpdateUser builds: the password if there is one, the seven
// details of WithDetails, then user_id. With a password each number moves up by one, which is why
// there are two statements.
constexpr const char* kUpdateUser =
    "UPDATE remote SET allow_use=$1, untildate=$2, phone=$3, email=$4, company_name=$5, company_code=$6, "
    "company_address=$7 WHERE user_id=$8";
constexpr const char* kUpdateUserAndPassword =
    "UPDATE remote SET user_pwd=$1, allow_use=$2, untildate=$3, phone=$4, email=$5, company_name=$6, "
    "company_code=$7, company_address=$8 WHERE user_id=$9";
constexpr const char* kDeleteUser = "DELETE FROM remote WHERE user_id=$1";
// Rows without a password are left out here, so the code that reads the reply needs no NULL test
// for user_pwd.
constexpr const char* kLoginCandidates =
    "SELECT idx, user_pwd, untildate FROM remote WHERE user_id=$1 AND allow_use=$2 AND user_pwd IS NOT NULL "
    "ORDER BY idx";
// Comparing the old value makes this a compare-and-set: if the password was changed meanwhile, no
// row matches and the newer one stays.
constexpr const char* kReplacePassword = "UPDATE remote SET user_pwd=$1 WHERE idx=$2 AND user_pwd=$3";
constexpr const char* kBegin = "BEGIN";
// The cast to text gives 'true' or 'false', whereas a plain boolean arrives as 't' or 'f'.
// MissingRights therefore compares with "true", and the schema checks with "t".
constexpr const char* kRights =
    "SELECT has_table_privilege('remote', 'SELECT')::text, has_table_privilege('remote', 'INSERT')::text, "
    "has_table_privilege('remote', 'UPDATE')::text, has_table_privilege('remote', 'DELETE')::text";
// The console's accounts: NULL when the table is missing (a registry of
// version 1).
constexpr const char* kConsoleRights =
    "SELECT CASE WHEN to_regclass('console_account') IS NOT NULL THEN "
    "has_table_privilege('console_account', 'SELECT')::text END, CASE WHEN to_regclass('console_account') IS NOT "
    "NULL THEN has_table_privilege('console_account', 'INSERT')::text END, CASE WHEN "
    "to_regclass('console_account') IS NOT NULL THEN has_table_privilege('console_account', 'DELETE')::text END";
constexpr const char* kCommit = "COMMIT";
constexpr const char* kRollback = "ROLLBACK";

}  // namespace sql

// The columns of `remote`, in the order the table is made with.
constexpr const char* kColumnNames[] = {"idx",   "user_id",      "user_pwd",     "allow_use",      "untildate",
                                        "phone", "email", "company_name", "company_code", "company_address"};

// Carries the same constraint names and rules as UpgradeTableStatement, so a new table and an
// upgraded one accept the same rows. A change to one belongs in the other too.
std::string CreateTableStatement() {
  return std::string(
             "CREATE TABLE remote(idx BIGINT GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY, user_id TEXT, "
             "user_pwd TEXT, allow_use TEXT, untildate TEXT, phone TEXT, email TEXT, company_name TEXT, "
             "company_code TEXT, company_address TEXT, CONSTRAINT remote_user_id_key UNIQUE (user_id), "
             "CONSTRAINT remote_allow_use_check CHECK (") +
         sql::kAllowUseRule + "), CONSTRAINT remote_untildate_check CHECK (" + sql::kUntilDateRule + "))";
}

// The unique index on user_id is also the one each login check is served by.
std::string UpgradeTableStatement() {
  // One ALTER TABLE for the three constraints: they are added together or not at all.
  return std::string("ALTER TABLE remote ADD CONSTRAINT remote_user_id_key UNIQUE (user_id), ") +
         "ADD CONSTRAINT remote_allow_use_check CHECK (" + sql::kAllowUseRule + "), " +
         "ADD CONSTRAINT remote_untildate_check CHECK (" + sql::kUntilDateRule + ")";
}

constexpr const char* kRunSchema = "run `Tarn_Server users schema` as the database's owner";
constexpr const char* kGrantRights =
    "as the database's owner, GRANT SELECT, INSERT, UPDATE, DELETE ON remote (and SELECT ON tarn_schema_version, "
    "SELECT, INSERT, DELETE ON console_account) to this role";

using Parameters = std::vector<std::optional<std::string>>;

// The passwords of `uri` (LocationSecrets); EPostgresError when libpq
// cannot read it.
std::vector<std::string> SecretsOf(const std::string& uri) {
  // Runs in the constructor's initialiser list, so a location that cannot be read is reported
  // before the closer thread exists.
  try {
    return LocationSecrets(uri);
  } catch (const PostgresLocationError& error) {
    throw EPostgresError(error.what());
  }
}

using Clock = std::chrono::steady_clock;

// Why a session's work failed.
struct Failure {
  std::string message;
  bool broken = false;     // the connection is unusable (closed by the server, reset, ...)
  bool timed_out = false;  // the deadline passed
  // Decides whether Transaction may send the request again: once a statement was answered, the
  // work had begun and is not repeated.
  bool answered = false;   // the server had answered a statement of the request
  bool schema = false;     // the table is not what this program needs
  std::string sqlstate{};
};

// Waits until `fd` is ready for `events` or `deadline` passes (false).
bool WaitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    // Rounded up, so that with 0.4 ms left it still polls for 1 ms instead of giving up early.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd ready{fd, events, 0};
    // A signal or a poll that ran out goes round again with the time left worked out anew, so
    // interruptions cannot stretch the deadline.
    const int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
    if (polled > 0) return true;
    if (polled < 0 && errno != EINTR) return true;  // the next libpq call reports the error
  }
}

std::string PrimaryMessage(const PGresult* result) {
  const char* primary = PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY);
  if (primary != nullptr) return primary;
  // An error raised by libpq itself has no primary field; its whole message is taken then, or the
  // name of the status, so that a refusal is not reported without text.
  const std::string message = PQresultErrorMessage(result);
  return message.empty() ? PQresStatus(PQresultStatus(result)) : message;
}

}  // namespace

// The reply to one statement; cleared when it goes out of scope.
class PostgresUserBackend::Result {
 public:
  // Takes ownership. Null is allowed and stands for a statement without a reply: libpq counts no
  // rows in it and PQclear ignores it.
  explicit Result(PGresult* result) : result_(result) {}
  ~Result() { PQclear(result_); }
  Result(Result&& other) noexcept : result_(std::exchange(other.result_, nullptr)) {}
  Result(const Result&) = delete;
  Result& operator=(const Result&) = delete;
  Result& operator=(Result&& other) noexcept {
    // After the swap the old reply belongs to `other` and is cleared with it.
    std::swap(result_, other.result_);
    return *this;
  }

  int Rows() const { return PQntuples(result_); }
  // The rows a command changed.
  std::string Changed() const { return PQcmdTuples(result_); }
  bool IsNull(int row, int column) const { return PQgetisnull(result_, row, column) != 0; }
  std::string RawText(int row, int column) const {
    // libpq gives an empty string for NULL, so a caller that must tell the two apart asks IsNull
    // first. The length is passed along so the value need not be measured up to a zero byte.
    return std::string(PQgetvalue(result_, row, column), static_cast<std::size_t>(PQgetlength(result_, row, column)));
  }
  // NULL and ill-formed bytes give the empty string.
  std::string Text(int row, int column) const {
    std::string text = RawText(row, column);
    // One damaged field turns up empty instead of making the whole list fail; where the exact
    // bytes matter, RawText is used.
    if (!IsWellFormedUtf8(text)) text.clear();
    return text;
  }

 private:
  PGresult* result_;
};

struct PostgresUserBackend::Statement {
  std::string sql;
  Parameters parameters{};
};

// One connection to the server, used by one thread at a time.
class PostgresUserBackend::Session {
 public:
  explicit Session(PGconn* connection) : connection_(connection) {}
  // PQfinish is needed even for a connection that never opened, so Connect wraps the handle as
  // soon as it has it and may then simply throw.
  ~Session() { PQfinish(connection_); }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  PGconn* connection() const { return connection_; }
  // Renewed by Give; the idle time of a pooled connection counts from here.
  Clock::time_point last_used = Clock::now();

  // True when open and idle with nothing from the server waiting: a server
  // that ends a session says so, then closes it.
  bool LooksUsable() {
    // A server ending a session leaves a message and then the end of the stream. The first round
    // takes in the message, the second meets the end, where PQconsumeInput fails. After a mere
    // notice the second round finds nothing waiting and the connection passes.
    for (int round = 0; round < 2; ++round) {
      if (PQstatus(connection_) != CONNECTION_OK || PQtransactionStatus(connection_) != PQTRANS_IDLE) return false;
      pollfd ready{PQsocket(connection_), POLLIN, 0};
      // A time-out of 0 only looks and does not wait.
      if (::poll(&ready, 1, 0) <= 0) return true;
      if (!PQconsumeInput(connection_)) return false;
    }
    return PQstatus(connection_) == CONNECTION_OK;
  }

  // Ends a transaction that a refused statement left open; true when the
  // connection is then fit for the next use.
  bool RollBack(Clock::time_point deadline) {
    if (PQstatus(connection_) != CONNECTION_OK) return false;
    // Idle means no transaction is open, so there is nothing to undo. After a refusal inside BEGIN
    // the server rejects further statements until it gets the ROLLBACK below.
    if (PQtransactionStatus(connection_) == PQTRANS_IDLE) return true;
    try {
      Run({{sql::kRollback}}, deadline);
    } catch (const Failure&) {
      return false;
    }
    return IsIdle();
  }

  bool IsIdle() const {
    return PQstatus(connection_) == CONNECTION_OK && PQtransactionStatus(connection_) == PQTRANS_IDLE;
  }

  // Sends `statements` at once (a pipeline: one round trip) and reads every
  // reply by `deadline`; a reply per statement. Throws Failure: the first
  // statement refused (those after it are skipped), a broken connection, or
  // the deadline.
  std::vector<Result> Run(const std::vector<Statement>& statements, Clock::time_point deadline) {
    bool answered = false;
    // `answered` is captured by reference, so the Failure carries its value at the moment of the
    // throw, not its value here.
    const auto broken = [&](std::string message) {
      if (message.empty()) message = PQerrorMessage(connection_);
      return Failure{.message = message, .broken = true, .answered = answered};
    };
    // Without pipeline mode libpq refuses a second query before the first one's replies have been
    // read.
    if (PQpipelineStatus(connection_) == PQ_PIPELINE_OFF && !PQenterPipelineMode(connection_)) throw broken("");
    for (const Statement& statement : statements) {
      std::vector<const char*> values;
      // A missing parameter goes as a null pointer, which means SQL NULL; an empty string stays an
      // empty string. The pointers borrow from `statements` and are needed only until the send
      // call copies them into libpq's buffer.
      for (const auto& parameter : statement.parameters) values.push_back(parameter ? parameter->c_str() : nullptr);
      if (!PQsendQueryParams(connection_, statement.sql.c_str(), static_cast<int>(values.size()), nullptr,
                             values.data(), nullptr, nullptr, 0))
        throw broken("");
    }
    // After an error the server skips everything up to this sync, then answers again; this is what
    // lets RollBack reuse the connection.
    if (!PQpipelineSync(connection_)) throw broken("");
    for (;;) {  // everything out, taking in replies meanwhile so the server never stalls
      const int flushed = PQflush(connection_);
      if (flushed == 0) break;
      if (flushed < 0) throw broken("");
      if (!WaitFor(PQsocket(connection_), POLLIN | POLLOUT, deadline)) throw TimedOut(answered);
      if (!PQconsumeInput(connection_)) throw broken("");
    }
    std::vector<Result> replies;
    std::optional<Failure> refused;
    // Two statements take three rounds: rounds 0 and 1 each end at the null from PQgetResult, and
    // round 2 ends at the sync result, which has no null after it.
    for (std::size_t i = 0; i <= statements.size(); ++i) {  // the last one: the sync
      std::optional<Result> reply;
      for (;;) {
        // PQgetResult would block on an incomplete reply with no regard for the deadline, so it is
        // called only when libpq is no longer busy.
        while (PQisBusy(connection_)) {
          if (!WaitFor(PQsocket(connection_), POLLIN, deadline)) throw TimedOut(answered);
          if (!PQconsumeInput(connection_)) throw broken("");
        }
        PGresult* next = PQgetResult(connection_);
        if (next == nullptr) break;
        const ExecStatusType status = PQresultStatus(next);
        if (status == PGRES_PIPELINE_SYNC) {
          PQclear(next);
          break;
        }
        if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) {
          answered = true;
          if (!reply) {
            reply.emplace(next);
          } else {
            PQclear(next);
          }
          continue;
        }
        // Only the first refusal tells the cause; later statements come back as aborted. When an
        // INSERT breaks a unique constraint, BEGIN and the time-out succeed, the INSERT is kept as
        // the refusal with its sqlstate, `answered` is true, and COMMIT is skipped.
        if (status != PGRES_PIPELINE_ABORTED && !refused) {
          const char* state = PQresultErrorField(next, PG_DIAG_SQLSTATE);
          refused = Failure{.message = PrimaryMessage(next), .answered = answered, .sqlstate = state ? state : ""};
        }
        PQclear(next);
        if (PQstatus(connection_) == CONNECTION_BAD) throw broken(refused ? refused->message : "");
      }
      // A refused or skipped statement gets an empty Result, so that replies[i] keeps belonging to
      // statements[i].
      if (i < statements.size()) replies.push_back(reply ? std::move(*reply) : Result(nullptr));
    }
    // Leaving pipeline mode works only once every reply and the sync have been read, so a refusal
    // is kept until here and thrown afterwards, with the connection ready for a ROLLBACK.
    PQexitPipelineMode(connection_);
    if (refused) throw *refused;
    return replies;
  }

 private:
  // Marked broken although the server may be alive: late replies could still arrive and be taken
  // for those of the next request, so the connection must not be reused.
  Failure TimedOut(bool answered) const {
    return Failure{.message = "no answer from the server in time", .broken = true, .timed_out = true,
                   .answered = answered};
  }

  PGconn* const connection_;
};

// Opens no connection; the first operation does. A time-out below one second or a pool size below
// one is raised to 1.
PostgresUserBackend::PostgresUserBackend(const std::string& uri, std::chrono::seconds timeout, int pool_size,
                                         std::chrono::milliseconds idle_time)
    : uri_(uri),
      secrets_(SecretsOf(uri)),
      timeout_(std::max(timeout, std::chrono::seconds(1))),
      pool_size_(std::max(pool_size, 1)),
      idle_time_(idle_time) {
  // Started in the body, when all the members exist, since the thread uses the mutex, the idle
  // list and the condition variable.
  closer_ = std::thread([this] { CloseIdleConnections(); });
}

PostgresUserBackend::~PostgresUserBackend() {
  {
    MutexLock lock(mutex_);
    // Set under the lock, because the closer tests it under the same lock before it sleeps;
    // otherwise the wake-up could fall between its test and its wait, and join would hang.
    stopping_ = true;
  }
  idle_changed_.notify_all();
  closer_.join();
  MutexLock lock(mutex_);
  idle_.clear();
}

std::vector<std::unique_ptr<PostgresUserBackend::Session>> PostgresUserBackend::TakeStaleLocked(Clock::time_point now) {
  std::vector<std::unique_ptr<Session>> stale;
  // Give adds at the back and Take removes from the back, so the longest unused connection is at
  // the front and the loop may stop at the first fresh one. They are returned, not closed here,
  // because closing talks to the network and the caller holds the lock.
  while (!idle_.empty() && now - idle_.front()->last_used >= idle_time_) {
    stale.push_back(std::move(idle_.front()));
    idle_.erase(idle_.begin());
    --open_;
  }
  return stale;
}

void PostgresUserBackend::CloseIdleConnections() {
  std::unique_lock lock(mutex_.native());
  while (!stopping_) {
    if (idle_.empty()) {
      idle_changed_.wait(lock);
      continue;
    }
    const auto expires = idle_.front()->last_used + idle_time_;
    // A wake-up before the expiry means the list or stopping_ may have changed, so everything is
    // worked out again. At the expiry the front may have been borrowed meanwhile; TakeStaleLocked
    // therefore tests the age once more and may find nothing.
    if (idle_changed_.wait_until(lock, expires) == std::cv_status::no_timeout) continue;
    std::vector<std::unique_ptr<Session>> stale = TakeStaleLocked(Clock::now());
    if (stale.empty()) continue;
    lock.unlock();
    stale.clear();  // closed outside the lock
    freed_.notify_all();  // room for a new connection
    lock.lock();
  }
}

void PostgresUserBackend::Probe(std::chrono::milliseconds within) {
  // The rows found are ignored: what counts is that a whole transaction reading `remote` succeeds,
  // otherwise this throws. When `within` is shorter than the usual time-out, running out of it
  // does not start the fail-fast period.
  Transaction({{sql::kUserExists, {std::string()}}}, nullptr, within);
}

std::vector<std::string> PostgresUserBackend::MissingRights() {
  const std::vector<Result> replies = Transaction({{sql::kRights}, {sql::kConsoleRights}});
  std::vector<std::string> missing;
  const char* const rights[] = {"SELECT", "INSERT", "UPDATE", "DELETE"};
  for (int column = 0; column < 4; ++column) {
    if (replies[0].RawText(0, column) != "true") missing.push_back(std::string(rights[column]) + " on remote");
  }
  // NULL in the first column means the table is missing, and then the other two are NULL as well;
  // returning here names the table once instead of listing three rights.
  if (replies[1].IsNull(0, 0)) {
    missing.push_back(std::string("the table console_account (the console's accounts): ") + kRunSchema);
    return missing;
  }
  const char* const console_rights[] = {"SELECT", "INSERT", "DELETE"};
  for (int column = 0; column < 3; ++column) {
    if (replies[1].RawText(0, column) != "true") {
      missing.push_back(std::string(console_rights[column]) + " on console_account");
    }
  }
  return missing;
}

std::optional<PoolCounts> PostgresUserBackend::Pool() {
  MutexLock lock(mutex_);
  // Both numbers come from one moment under the lock, and `open` includes `idle`: 5 open and 3
  // idle means 2 are lent out or still connecting.
  return PoolCounts{.open = open_, .idle = static_cast<int>(idle_.size())};
}

// Redacts on the way out, so callers may pass libpq's text as it is. It must not return: the loop
// in Transaction relies on the throw to end.
void PostgresUserBackend::Fail(const std::string& message) const { throw EPostgresError(RedactSecrets(message, secrets_)); }

// Throws Failure rather than EPostgresError, so that Take can first give back the place it
// reserved. It does not touch open_ itself; counting is the caller's part.
std::unique_ptr<PostgresUserBackend::Session> PostgresUserBackend::Connect(Clock::time_point deadline) const {
  const std::string connect_timeout = std::to_string(timeout_.count());
  // The URI first; the keywords after it take precedence over its own, but
  // an application_name in it is kept.
  const char* const keywords[] = {"dbname", "connect_timeout", "client_encoding", "fallback_application_name",
                                  nullptr};
  const char* const values[] = {uri_.c_str(), connect_timeout.c_str(), "UTF8", "Tarn_Server", nullptr};
  // expand_dbname lets the value of dbname be a whole connection URI, which is how uri_ gets in.
  PGconn* connection = PQconnectStartParams(keywords, values, /*expand_dbname=*/1);
  if (connection == nullptr) throw Failure{.message = "out of memory", .broken = true};
  auto session = std::make_unique<Session>(connection);
  // libpq wants a new connection treated as if it had asked to write, so the first wait is for a
  // writable socket.
  PostgresPollingStatusType polling = PGRES_POLLING_WRITING;
  while (PQstatus(connection) != CONNECTION_BAD && polling != PGRES_POLLING_OK && polling != PGRES_POLLING_FAILED) {
    // The socket is asked for in each round, since libpq may open another one while connecting,
    // for example for the host's next address.
    if (!WaitFor(PQsocket(connection), polling == PGRES_POLLING_READING ? POLLIN : POLLOUT, deadline)) {
      throw Failure{.message = "could not connect within " + std::to_string(timeout_.count()) + " s",
                    .broken = true, .timed_out = true};
    }
    polling = PQconnectPoll(connection);
  }
  if (PQstatus(connection) != CONNECTION_OK) throw Failure{.message = PQerrorMessage(connection), .broken = true};
  PQsetNoticeProcessor(connection, [](void*, const char*) {}, nullptr);  // not for the log
  // Sends then fill libpq's buffer instead of blocking, and Run waits for the socket itself within
  // its deadline.
  PQsetnonblocking(connection, 1);
  return session;
}

void PostgresUserBackend::CheckFailFast() {
  MutexLock lock(mutex_);
  // fail_until_ is not cleared after a success; once its time has passed, the comparison alone
  // lets operations through again. Take repeats the test for threads that were already waiting for
  // a connection.
  if (fail_until_ && Clock::now() < *fail_until_) {
    Fail("not tried: the server failed a moment ago (" + last_failure_ + ")");
  }
}

void PostgresUserBackend::NoteUnreachable(const std::string& message) {
  {
    MutexLock lock(mutex_);
    fail_until_ = Clock::now() + kFailFastPeriod;
    // Redacted before it is stored, since later errors of other operations quote it.
    last_failure_ = RedactSecrets(message, secrets_);
  }
  freed_.notify_all();  // those waiting for a connection fail at once too
}

// Lends an idle connection or opens one, at most pool_size_ in all, and throws when it can do
// neither by the deadline. The caller owns the session and must end with Give or Drop, or its
// place in open_ is lost. `pooled` tells whether the connection lay in the pool, which decides on
// the retry in Transaction.
std::unique_ptr<PostgresUserBackend::Session> PostgresUserBackend::Take(Clock::time_point deadline, bool& pooled,
                                                                       bool whole_time) {
  pooled = false;
  std::unique_ptr<Session> session;
  std::vector<std::unique_ptr<Session>> stale;  // closed outside the lock
  {
    std::unique_lock lock(mutex_.native());
    // Expired connections go first, so they are not lent out, and their places in open_ come free
    // for this thread.
    stale = TakeStaleLocked(Clock::now());
    const auto failing = [&] { return fail_until_ && Clock::now() < *fail_until_; };
    // With a pool of 4 and all 4 lent out, the thread sleeps until Give, Drop or the closer frees
    // something, NoteUnreachable starts the fail-fast period, or the deadline passes.
    if (!freed_.wait_until(lock, deadline, [&] { return !idle_.empty() || open_ < pool_size_ || failing(); })) {
      lock.unlock();
      Fail("no connection to the server free within " + std::to_string(timeout_.count()) + " s");
    }
    if (failing()) {
      // Copied under the lock, because another thread may replace last_failure_ as soon as it is
      // released.
      const std::string reason = last_failure_;
      lock.unlock();
      Fail("not tried: the server failed a moment ago (" + reason + ")");
    }
    if (!idle_.empty()) {
      // Taking the one used last lets the others age at the front, so a pool grown in a busy spell
      // shrinks again.
      session = std::move(idle_.back());
      idle_.pop_back();
      pooled = true;
    } else {
      // Reserves the place before the lock is released. Connecting is slow and happens without the
      // lock, and other threads must count this connection meanwhile.
      ++open_;
    }
  }
  stale.clear();
  if (session && session->LooksUsable()) return session;
  pooled = false;
  session.reset();  // broken while it waited: replaced, keeping its place
  try {
    // The version is read once per connection, right after it opens; one lent from the pool skips
    // this.
    session = Connect(deadline);
    // Only a table of the version this program knows is used.
    std::vector<Result> present = session->Run({{sql::kVersionTablePresent}}, deadline);
    if (present[0].RawText(0, 0) != "t") {
      throw Failure{.message = std::string("the registry has no schema version (table tarn_schema_version): ") +
                               kRunSchema,
                    .schema = true};
    }
    std::vector<Result> version = session->Run({{sql::kVersion}}, deadline);
    const std::string found = version[0].IsNull(0, 0) ? "none" : version[0].RawText(0, 0);
    bool readable = false;
    for (int known = kOldestUserSchemaVersion; known <= kPostgresSchemaVersion; ++known) {
      // Compared as text, so "none" and any value outside the known range fail alike.
      readable = readable || found == std::to_string(known);
    }
    if (!readable) {
      throw Failure{.message = "the registry's schema is version " + found + ", this program needs version " +
                               std::to_string(kPostgresSchemaVersion) + ": " + kRunSchema,
                    .schema = true};
    }
    return session;
  } catch (const Failure& failure) {
    session.reset();
    {
      MutexLock lock(mutex_);
      // Gives back the place reserved above, or the one held by the broken pooled connection.
      --open_;
    }
    // One place came free, so one waiting thread is enough.
    freed_.notify_one();
    std::string message = failure.message;
    // SQLSTATE 42501 means the role lacks a privilege; the message then tells which rights to
    // grant.
    if (!failure.schema && failure.sqlstate == "42501") message += ": " + std::string(kGrantRights);
    // Out of a shorter time than an operation has, the server may only be slow.
    if (failure.broken && (whole_time || !failure.timed_out)) NoteUnreachable(message);
    Fail(message);
  }
}

void PostgresUserBackend::Give(std::unique_ptr<Session> session) {
  // A connection still inside a transaction would pass it on to the next borrower, so it is closed
  // instead.
  if (!session->IsIdle()) return Drop(std::move(session));
  session->last_used = Clock::now();
  {
    MutexLock lock(mutex_);
    idle_.push_back(std::move(session));
  }
  freed_.notify_one();
  idle_changed_.notify_one();  // the closer's next expiry
}

void PostgresUserBackend::Drop(std::unique_ptr<Session> session) {
  // Closed before open_ falls, so that a thread woken to connect does not overlap with this
  // connection on the server.
  session.reset();
  {
    MutexLock lock(mutex_);
    --open_;
  }
  freed_.notify_one();
}

// Runs `statements` as one transaction and returns one reply for each. `adding`, when set, is the
// user ID to name in EUserExists if a unique constraint is broken. It throws on any failure, after
// the connection has been given back or closed.
std::vector<PostgresUserBackend::Result> PostgresUserBackend::Transaction(const std::vector<Statement>& statements,
                                                                           const std::string* adding,
                                                                           std::chrono::milliseconds within) {
  CheckFailFast();
  // With a time-out of 10 s, a `within` of 0 or 15 s means the full 10 s. A `within` of 2 s gives
  // a 2 s deadline, and missing it says only that the server was slow.
  const bool whole_time = within.count() <= 0 || within >= timeout_;
  const auto deadline = Clock::now() + (whole_time ? std::chrono::milliseconds(timeout_) : within);
  std::vector<Statement> whole;
  whole.push_back({sql::kBegin});
  // PostgreSQL reads the number as milliseconds: 10 s becomes "10000". It limits each statement on
  // the server, while the deadline limits the whole exchange on this side.
  whole.push_back({sql::kTransactionTimeout, {std::to_string(timeout_.count() * 1000)}});
  whole.insert(whole.end(), statements.begin(), statements.end());
  whole.push_back({sql::kCommit});
  for (int attempt = 0;; ++attempt) {
    bool pooled = false;
    std::unique_ptr<Session> session = Take(deadline, pooled, whole_time);
    try {
      std::vector<Result> replies = session->Run(whole, deadline);
      // Given back before the replies are used, which is fine because a PGresult does not depend
      // on its connection.
      Give(std::move(session));
      // Drops the replies to BEGIN, the time-out and COMMIT, so that replies[0] answers the
      // caller's first statement.
      replies.erase(replies.begin(), replies.begin() + 2);
      replies.pop_back();
      return replies;
    } catch (const Failure& failure) {
      // RollBack is tried only on a connection that still works; if it fails too, the connection
      // is closed and the server ends the transaction with it.
      if (!failure.broken && session->RollBack(deadline)) {
        Give(std::move(session));  // a refused statement: the connection is fine
      } else {
        Drop(std::move(session));
      }
      // A connection that the server closed while it lay in the pool: the
      // request never began, so it is sent once more on a new one.
      if (failure.broken && !failure.timed_out && !failure.answered && pooled && attempt == 0) continue;
      // A short deadline that ran out is not held against the server; any other break starts the
      // fail-fast period for all threads.
      if (failure.broken && (whole_time || !failure.timed_out)) NoteUnreachable(failure.message);
      // SQLSTATE 23505 is a broken unique constraint. Only AddUser passes `adding`, so only there
      // does it become EUserExists.
      if (failure.sqlstate == "23505" && adding != nullptr) throw EUserExists(*adding);
      if (failure.sqlstate == "23505") Fail("a user with this ID exists already");
      if (failure.sqlstate == "42501") Fail(failure.message + ": " + kGrantRights);
      Fail(failure.message);
    }
  }
}

// Creates or upgrades the tables in one transaction, so a failure at any step leaves the database
// as it was. It uses a connection of its own, outside the pool and its count, because Take would
// refuse a registry without a version. With a time-out of 3 s the deadline is 60 s, with 10 s it
// is 120 s.
std::string PostgresUserBackend::UpgradeSchema() {
  CheckFailFast();
  // Adding the constraints reads the whole table: a generous deadline.
  const auto deadline = Clock::now() + std::max<std::chrono::seconds>(timeout_ * 12, std::chrono::seconds(60));
  std::unique_ptr<Session> session;
  try {
    session = Connect(deadline);
    // Sends one statement at a time, because each answer decides what follows.
    const auto run = [&](const std::string& text, Parameters parameters = {}) {
      return std::move(session->Run({{text, std::move(parameters)}}, deadline)[0]);
    };
    run(sql::kBegin);
    run(sql::kSchemaTimeout);
    // Held until the transaction ends. A second run at the same time waits here and then sees what
    // the first one committed, instead of creating the tables twice.
    run(sql::kSchemaLock);
    const Result present = run(sql::kTablesPresent);
    const bool has_table = present.RawText(0, 0) == "t";
    const bool has_version = present.RawText(0, 1) == "t";
    const bool has_accounts = present.RawText(0, 2) == "t";
    const std::string version = std::to_string(kPostgresSchemaVersion);
    std::string done;
    bool remote_done = false;  // the table remote has had its constraints (version 1)
    if (has_version) {
      const Result found = run(sql::kVersion);
      const std::string current = found.IsNull(0, 0) ? "" : found.RawText(0, 0);
      // A recorded version of at least 1 means the constraints are on the table already. Such a
      // registry skips the checks below and gets only what it lacks, for example console_account.
      remote_done = has_table && !current.empty() && std::stoi(current) >= 1;
      if (current == version && has_table && has_accounts) {
        // Nothing was changed up to here; the rollback merely ends the transaction and frees the
        // lock.
        run(sql::kRollback);
        return "the schema is at version " + version + " already; nothing to do";
      }
      if (!current.empty() && std::stoi(current) > kPostgresSchemaVersion) {
        throw Failure{.message = "the registry's schema is version " + current +
                                 ", newer than this program's (" + version + "): use a newer Tarn_Server"};
      }
    }
    if (!has_table) {
      run(CreateTableStatement());
      done = "created the table remote";
    } else if (!remote_done) {
      // What stands in the way of the constraints, listed for the operator.
      std::vector<std::string> problems;
      std::set<std::string> columns;
      const Result column_rows = run(sql::kColumns);
      for (int row = 0; row < column_rows.Rows(); ++row) columns.insert(column_rows.RawText(row, 0));
      for (const char* column : kColumnNames) {
        if (!columns.count(column)) problems.push_back("the column " + std::string(column) + " is missing");
      }
      // The next queries name some of these columns. On a missing one they would fail and abort
      // the transaction, and the operator would get a bare SQL error instead of the list.
      if (problems.empty()) {
        const Result duplicates = run(sql::kDuplicateIds);
        for (int row = 0; row < duplicates.Rows(); ++row) {
          problems.push_back("user_id '" + duplicates.Text(row, 0) + "' is in several rows (idx " +
                             duplicates.RawText(row, 1) + "): merge them into one");
        }
        // A row with idx 7, user_id 'u1' and allow_use 'Y' is listed as: idx 7 ('u1'): allow_use
        // 'Y' is not 0 or 1.
        const Result flags = run(std::string("SELECT idx::text, user_id, allow_use FROM remote WHERE NOT (") +
                                 sql::kAllowUseRule + ") ORDER BY idx");
        for (int row = 0; row < flags.Rows(); ++row) {
          problems.push_back("idx " + flags.RawText(row, 0) + " ('" + flags.Text(row, 1) + "'): allow_use '" +
                             flags.Text(row, 2) + "' is not 0 or 1");
        }
        const Result dates = run(std::string("SELECT idx::text, user_id, untildate FROM remote WHERE NOT (") +
                                 sql::kUntilDateRule + ") ORDER BY idx");
        for (int row = 0; row < dates.Rows(); ++row) {
          problems.push_back("idx " + dates.RawText(row, 0) + " ('" + dates.Text(row, 1) + "'): untildate '" +
                             dates.Text(row, 2) + "' is not yyyymmdd nor yyyy-mm-dd");
        }
      }
      // All problems go into one message, so the operator can correct them in one pass. The schema
      // flag makes the handler below throw the text as it is, without Fail.
      if (!problems.empty()) {
        std::string message = "the table remote cannot take the schema; nothing was changed. Put right:";
        for (const std::string& problem : problems) message += "\n  " + problem;
        message += "\nthen run `Tarn_Server users schema` again";
        throw Failure{.message = message, .schema = true};
      }
      run(UpgradeTableStatement());
      done = "upgraded the table remote (user_id unique and indexed, checks on allow_use and untildate)";
    }
    // Independent of what was done to `remote`: `done` may be empty here, hence the test before
    // the comma.
    if (!has_accounts) {
      run(sql::kCreateConsoleAccounts);
      done += (done.empty() ? "" : ", ") + std::string("created the table console_account (the console's accounts)");
    }
    if (has_version) {
      run(sql::kUpdateVersion, {version});
    } else {
      run(sql::kCreateVersionTable);
      run(sql::kSetVersion, {version});
      run(sql::kShareVersion);
    }
    // Only now do the changes last, and the lock is released with them.
    run(sql::kCommit);
    return (done.empty() ? "" : done + "; ") + "schema version " + version;
  } catch (const Failure& failure) {
    session.reset();  // the server rolls the transaction back with the connection
    if (failure.broken) NoteUnreachable(failure.message);
    if (failure.schema) throw EPostgresError(failure.message);  // the list, a line each: ids and values only
    Fail(failure.message);
  }
}

namespace {

// The rows of a reply that selects idx and the fields, in kListUsers' order.
std::vector<UserRecord> UserRecords(const PostgresUserBackend::Result& result) {
  // Column 0, idx, goes last into the record, after the eight fields. kFindUsers selects in the
  // same order; a column added to either statement moves these numbers.
  std::vector<UserRecord> users;
  for (int row = 0; row < result.Rows(); ++row) {
    users.push_back({{.user_id = result.Text(row, 1),
                      .allow_use = result.Text(row, 2),
                      .untildate = result.Text(row, 3),
                      .phone = result.Text(row, 4),
                      .email = result.Text(row, 5),
                      .company_name = result.Text(row, 6),
                      .company_code = result.Text(row, 7),
                      .company_address = result.Text(row, 8)},
                     result.Text(row, 0)});
  }
  return users;
}

}  // namespace

std::vector<UserRecord> PostgresUserBackend::ListUsers() {
  const std::vector<Result> replies = Transaction({{sql::kListUsers}});
  return UserRecords(replies[0]);
}

UserPage PostgresUserBackend::FindUsers(const std::string& search, std::size_t offset, std::size_t count) {
  // The statement takes the limit before the offset, the reverse of this method's parameters. The
  // total counts every match, not the page: with 25 matches, offset 20 and count 10 the reply
  // holds 5 users and a total of 25.
  const std::vector<Result> replies = Transaction(
      {{sql::kCountFoundUsers, {search}}, {sql::kFindUsers, {search, std::to_string(count), std::to_string(offset)}}});
  return {UserRecords(replies[1]), static_cast<std::size_t>(std::stoull(replies[0].RawText(0, 0)))};
}

bool PostgresUserBackend::UserExists(const std::string& user_id) {
  return Transaction({{sql::kUserExists, {user_id}}})[0].Rows() > 0;
}

namespace {
// Appends the seven details in the order that the INSERT and UPDATE statements number them. All
// are sent as text, so swapping two would raise no type error and store values in the wrong
// columns.
Parameters WithDetails(Parameters parameters, const UserFields& user) {
  for (const std::string* field : {&user.allow_use, &user.untildate, &user.phone, &user.email, &user.company_name,
                                   &user.company_code, &user.company_address})
    parameters.push_back(*field);
  return parameters;
}
}  // namespace

void PostgresUserBackend::AddUser(const UserFields& user, const std::string& stored_password) {
  // No lookup comes first: the unique constraint decides, so of two threads adding the same ID at
  // once only one succeeds and the other gets EUserExists.
  Transaction({{sql::kAddUser, WithDetails({user.user_id, stored_password}, user)}}, &user.user_id);
}

void PostgresUserBackend::UpdateUser(const UserFields& user, const std::optional<std::string>& stored_password) {
  Parameters parameters;
  // Without a password the shorter statement is used and the stored one stays. The reply is not
  // looked at, so an unknown user_id changes nothing and raises no error.
  if (stored_password) parameters.push_back(*stored_password);
  parameters = WithDetails(std::move(parameters), user);
  parameters.push_back(user.user_id);
  Transaction({{stored_password ? sql::kUpdateUserAndPassword : sql::kUpdateUser, parameters}});
}

// Deleting an ID that does not exist also returns normally.
void PostgresUserBackend::DeleteUser(const std::string& user_id) { Transaction({{sql::kDeleteUser, {user_id}}}); }

std::vector<LoginCandidate> PostgresUserBackend::LoginCandidates(const std::string& user_id,
                                                                 const std::string& allowed) {
  const std::vector<Result> replies = Transaction({{sql::kLoginCandidates, {user_id, allowed}}});
  const Result& result = replies[0];
  std::vector<LoginCandidate> candidates;
  // The password is read with RawText, byte for byte, since Text would empty a value that is not
  // well-formed UTF-8.
  for (int row = 0; row < result.Rows(); ++row)
    candidates.push_back({result.Text(row, 0), result.RawText(row, 1), result.Text(row, 2)});
  return candidates;
}

void PostgresUserBackend::ReplacePasswordIfUnchanged(const std::string& idx, const std::string& old_value,
                                                     const std::string& stored_password) {
  // The number of changed rows is not read, so a password that was changed meanwhile is left alone
  // without any sign to the caller.
  Transaction({{sql::kReplacePassword, {stored_password, idx, old_value}}});
}

// Imports all rows in one transaction, skipping IDs that are already there; on a failure none are
// kept. It does not use Transaction, because the batches need several calls of Run between one
// BEGIN and one COMMIT.
ImportResult PostgresUserBackend::ImportUsers(const std::vector<StoredUser>& users) {
  // 2,500 rows go out as 1000, 1000 and 500. With a time-out of 10 s they get 1 + 2 time-outs, 30
  // s, for the whole import.
  constexpr std::size_t kBatch = 1000;  // rows sent at once: a bound on what waits in memory
  CheckFailFast();
  // One transaction, however long; each thousand rows adds a time-out to its deadline.
  const auto deadline = Clock::now() + timeout_ * static_cast<long>(1 + users.size() / kBatch);
  bool pooled = false;
  std::unique_ptr<Session> session = Take(deadline, pooled, /*whole_time=*/true);
  try {
    // The explicit BEGIN keeps the transaction open across the sync that ends each Run.
    session->Run({{sql::kBegin}, {sql::kTransactionTimeout, {std::to_string(timeout_.count() * 1000)}}}, deadline);
    ImportResult result;
    std::set<std::string> skipped;
    for (std::size_t first = 0; first < users.size(); first += kBatch) {
      const std::size_t end = std::min(users.size(), first + kBatch);
      std::vector<Statement> inserts;
      for (std::size_t i = first; i < end; ++i) {
        inserts.push_back(
            {sql::kImportUser, WithDetails({users[i].fields.user_id, users[i].stored_password}, users[i].fields)});
      }
      const std::vector<Result> replies = session->Run(inserts, deadline);
      for (std::size_t i = first; i < end; ++i) {
        // The replies count from the start of the batch: row 1500 is in the one that begins at
        // 1000, so its reply is number 500.
        if (replies[i - first].Changed() == "1") {
          ++result.imported;
        } else {
          // Each ID is listed once but each row separately: if 'u1' is in the store and stands in
          // rows 3 and 7, skipped_ids gets it once and skipped_rows gets 3 and 7.
          if (skipped.insert(users[i].fields.user_id).second) {
            result.skipped_ids.push_back(users[i].fields.user_id);  // the store had it, or an earlier row
          }
          result.skipped_rows.push_back(i);
        }
      }
    }
    session->Run({{sql::kCommit}}, deadline);
    Give(std::move(session));
    return result;
  } catch (const Failure& failure) {
    Drop(std::move(session));  // the server rolls the transaction back with the connection
    if (failure.broken) NoteUnreachable(failure.message);
    Fail(failure.message);
  }
}

std::vector<StoredUser> PostgresUserBackend::ExportUsers(const std::string& search) {
  const std::vector<Result> replies = Transaction({{sql::kExportUsers, {search}}});
  const Result& result = replies[0];
  std::vector<StoredUser> users;
  for (int row = 0; row < result.Rows(); ++row) {
    // Uses RawText where the lists use Text, so an export holds the stored bytes even when they
    // are not well-formed UTF-8. A NULL detail comes out as an empty string.
    StoredUser user{{.user_id = result.RawText(row, 0),
                     .allow_use = result.RawText(row, 1),
                     .untildate = result.RawText(row, 2),
                     .phone = result.RawText(row, 3),
                     .email = result.RawText(row, 4),
                     .company_name = result.RawText(row, 5),
                     .company_code = result.RawText(row, 6),
                     .company_address = result.RawText(row, 7)},
                    std::nullopt};
    // A NULL password stays absent, so it can be told from an empty one.
    if (!result.IsNull(row, 8)) user.stored_password = result.RawText(row, 8);
    users.push_back(std::move(user));
  }
  return users;
}

}  // namespace tarn
