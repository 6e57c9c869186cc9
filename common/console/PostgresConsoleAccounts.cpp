// The console's accounts in the PostgreSQL registry, through libpq: the table
// console_account beside the registry's users, made by `Tarn_Server users
// schema` (the programs only select, insert and delete its rows). One
// connection, made at the first call and again after it broke; every value
// is a parameter sent apart from the statement's text.
#include <libpq-fe.h>

#include "console/ConsoleAccountBackend.h"
#include "console/ConsoleAccounts.h"
#include "store/PostgresLocation.h"

namespace tarn {
namespace {

// Seconds a connect may take, and the server's bound on one statement.
constexpr const char* kConnectTimeout = "5";
constexpr const char* kStatementTimeout = "SET statement_timeout = '10s'";
// Milliseconds unacknowledged data may wait before the kernel gives the
// connection up: a server that vanished does not hold a sign-in for long.
constexpr const char* kTcpUserTimeout = "10000";

constexpr const char* kSqlMissingTable = "42P01";
constexpr const char* kSqlUniqueViolation = "23505";
constexpr const char* kSqlNoRights = "42501";

struct ResultFree {
  void operator()(PGresult* result) const { PQclear(result); }
};
using Result = std::unique_ptr<PGresult, ResultFree>;

class PostgresConsoleAccounts final : public ConsoleAccountBackend {
 public:
  explicit PostgresConsoleAccounts(const std::string& location)
      : location_(location), secrets_(SecretsOf(location)), where_(RedactedLocation(location)) {}
  ~PostgresConsoleAccounts() override { PQfinish(connection_); }
  PostgresConsoleAccounts(const PostgresConsoleAccounts&) = delete;
  PostgresConsoleAccounts& operator=(const PostgresConsoleAccounts&) = delete;

  void Insert(const std::string& name, ConsoleRole role, const std::string& hash) override {
    const std::string role_name(RoleName(role));
    Run("INSERT INTO console_account (name, role, password) VALUES ($1, $2, $3)", {name, role_name, hash},
        "adding console account '" + name + "'", /*read_only=*/false, &name);
  }

  bool Delete(const std::string& name) override {
    const Result result = Run("DELETE FROM console_account WHERE name = $1", {name},
                              "deleting console account '" + name + "'", /*read_only=*/false);
    return std::string(PQcmdTuples(result.get())) != "0";
  }

  std::vector<ConsoleAccount> All() override {
    const Result result =
        Run("SELECT name, role FROM console_account ORDER BY name", {}, "listing console accounts", true);
    std::vector<ConsoleAccount> accounts;
    for (int row = 0; row < PQntuples(result.get()); ++row) {
      accounts.push_back({Text(result, row, 0), ParseRole(Text(result, row, 1)).value_or(ConsoleRole::kViewer)});
    }
    return accounts;
  }

  std::optional<StoredConsoleAccount> Find(const std::string& name) override {
    const Result result = Run("SELECT role, password FROM console_account WHERE name = $1", {name},
                              "reading console account '" + name + "'", true);
    if (PQntuples(result.get()) == 0) return std::nullopt;
    const std::optional<ConsoleRole> role = ParseRole(Text(result, 0, 0));
    if (!role) return std::nullopt;
    return StoredConsoleAccount{*role, Text(result, 0, 1)};
  }

 private:
  static std::vector<std::string> SecretsOf(const std::string& location) {
    try {
      return LocationSecrets(location);
    } catch (const PostgresLocationError& error) {
      throw ConsoleAccountError(std::string("console accounts: ") + error.what());
    }
  }

  static std::string Text(const Result& result, int row, int column) {
    return std::string(PQgetvalue(result.get(), row, column),
                       static_cast<std::size_t>(PQgetlength(result.get(), row, column)));
  }

  // Throws ConsoleAccountError: `what`, then `why` without the password.
  [[noreturn]] void Fail(const std::string& what, const std::string& why) const {
    throw ConsoleAccountError(RedactSecrets(what + ": " + why + " (" + where_ + ")", secrets_));
  }

  // A connection that is up: the one there is, or a new one.
  void Connect() {
    if (connection_ != nullptr && PQstatus(connection_) == CONNECTION_OK) return;
    PQfinish(connection_);
    // The location first; the keywords after it take precedence over its own,
    // but an application_name in it is kept.
    const char* const keywords[] = {"dbname", "connect_timeout", "tcp_user_timeout", "client_encoding",
                                    "fallback_application_name", nullptr};
    const char* const values[] = {location_.c_str(), kConnectTimeout, kTcpUserTimeout, "UTF8", "Tarn console",
                                  nullptr};
    connection_ = PQconnectdbParams(keywords, values, /*expand_dbname=*/1);
    if (connection_ == nullptr || PQstatus(connection_) != CONNECTION_OK) {
      const std::string why = connection_ != nullptr ? PQerrorMessage(connection_) : "out of memory";
      PQfinish(connection_);
      connection_ = nullptr;
      Fail("console accounts: cannot connect", why);
    }
    PQsetNoticeProcessor(connection_, [](void*, const char*) {}, nullptr);  // not for the log
    Result set(PQexec(connection_, kStatementTimeout));
    if (PQresultStatus(set.get()) != PGRES_COMMAND_OK) Fail("console accounts: setting the time-out", PQerrorMessage(connection_));
  }

  // Runs `sql` with `values`. A statement that only reads is sent once more
  // on a new connection when the one it had turns out broken. `adding`
  // names the account being added, for the refusal of a second one.
  Result Run(const char* sql, const std::vector<std::string>& values, const std::string& what, bool read_only,
             const std::string* adding = nullptr) {
    std::vector<const char*> pointers;
    for (const std::string& value : values) pointers.push_back(value.c_str());
    for (int attempt = 0;; ++attempt) {
      const bool had_connection = connection_ != nullptr && PQstatus(connection_) == CONNECTION_OK;
      Connect();
      Result result(PQexecParams(connection_, sql, static_cast<int>(pointers.size()), nullptr, pointers.data(),
                                 nullptr, nullptr, 0));
      const ExecStatusType status = result ? PQresultStatus(result.get()) : PGRES_FATAL_ERROR;
      if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return result;
      if (PQstatus(connection_) != CONNECTION_OK) {
        if (read_only && had_connection && attempt == 0) continue;
        Fail(what, PQerrorMessage(connection_));
      }
      const char* state = result ? PQresultErrorField(result.get(), PG_DIAG_SQLSTATE) : nullptr;
      const std::string sqlstate = state != nullptr ? state : "";
      const char* primary = result ? PQresultErrorField(result.get(), PG_DIAG_MESSAGE_PRIMARY) : nullptr;
      const std::string why = primary != nullptr ? primary : PQerrorMessage(connection_);
      if (sqlstate == kSqlUniqueViolation && adding != nullptr) {
        throw ConsoleAccountError("console account '" + *adding + "': exists already");
      }
      if (sqlstate == kSqlMissingTable) {
        Fail(what, why + ": run `Tarn_Server users schema` as the database's owner");
      }
      if (sqlstate == kSqlNoRights) {
        Fail(what, why + ": as the database's owner, GRANT SELECT, INSERT, DELETE ON console_account to this role");
      }
      Fail(what, why);
    }
  }

  const std::string location_;
  const std::vector<std::string> secrets_;  // the location's password, raw and decoded: kept out of messages
  const std::string where_;                 // the location without its password
  PGconn* connection_ = nullptr;
};

}  // namespace

std::unique_ptr<ConsoleAccountBackend> OpenPostgresConsoleAccounts(const std::string& location) {
  return std::make_unique<PostgresConsoleAccounts>(location);
}

}  // namespace tarn
