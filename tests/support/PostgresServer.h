// A real PostgreSQL server for tests: initdb into a temporary folder, then
// `postgres` on a free loopback port with its unix socket in that folder,
// as the user postgres when the test runs as root. It has a superuser
// "tarn" with a password (TCP logins need it) and a database "tarn_test".
// Stopped and removed when the object goes.
#pragma once

#include <optional>
#include <string>
#include <vector>

typedef struct pg_conn PGconn;

namespace tarn::test {

class PostgresServer {
 public:
  static constexpr const char* kUser = "tarn";
  static constexpr const char* kPassword = "s3cret-Pw";
  static constexpr const char* kDatabase = "tarn_test";

  // Makes the cluster and starts the server; throws std::runtime_error with
  // the server's log when something fails.
  PostgresServer();
  ~PostgresServer();
  PostgresServer(const PostgresServer&) = delete;
  PostgresServer& operator=(const PostgresServer&) = delete;

  // Stops the server (fast shutdown: sessions are ended) and waits for it.
  void Stop();
  // Starts it again on the same port and folder; waits until it accepts
  // connections.
  void Start();

  int port() const { return port_; }
  // "postgresql://tarn:<password>@127.0.0.1:<port>/<database>".
  std::string Uri(const std::string& database = kDatabase) const;

  // Runs `sql` on `database` over the unix socket; every row, each column
  // as text or std::nullopt for NULL. Throws on failure.
  using Row = std::vector<std::optional<std::string>>;
  std::vector<Row> Query(const std::string& sql, const std::vector<std::string>& parameters = {},
                         const std::string& database = kDatabase);
  // As Query, for statements without rows.
  void Exec(const std::string& sql, const std::vector<std::string>& parameters = {},
            const std::string& database = kDatabase) {
    Query(sql, parameters, database);
  }
  // Drops and creates `database` (empty).
  void ResetDatabase(const std::string& database = kDatabase);

 private:
  // Runs a PostgreSQL program (in the version's bin folder) to its end, as
  // postgres when we are root; its output goes to the log. Its exit status.
  int RunTool(const std::vector<std::string>& args);
  std::vector<std::string> AsServerUser(const std::vector<std::string>& args) const;
  PGconn* Connect(const std::string& database);
  std::string Log() const;

  std::string bin_;
  std::string folder_;
  int port_ = 0;
  int postmaster_ = -1;  // the spawned process (runuser or postgres)
};

// One server for the whole test program, started when first needed
// (starting one takes seconds) and stopped once the program's tests have
// run (a GoogleTest environment's tear-down).
PostgresServer& SharedPostgresServer();

}  // namespace tarn::test
