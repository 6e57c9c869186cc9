// The user store in a PostgreSQL database, through libpq: the same table
// `remote` (idx an identity column, the other columns TEXT), so that several
// relays can share one registry. See UserBackend.h.
//
// One connection, made when first needed and made again by the next
// operation after it broke. Every wait on the server is bounded by the
// time-out: libpq's connect_timeout for connecting, the server's
// statement_timeout, and a deadline on each reply, past which the
// connection is closed and the operation fails.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "UserBackend.h"

typedef struct pg_conn PGconn;

namespace tarn {

// True when `location` is a PostgreSQL connection URI ("postgresql://..."
// or "postgres://...") rather than a file's path.
bool IsPostgresLocation(const std::string& location);

// `location` with the password of its user info (if any) replaced by "***",
// for log lines and messages.
std::string RedactedLocation(const std::string& location);

class PostgresUserBackend final : public UserBackend {
 public:
  // Checks `uri` (anything libpq accepts) without connecting; raises
  // EPostgresError when libpq cannot read it. `timeout` (at least 1 s)
  // bounds connecting and each statement.
  PostgresUserBackend(const std::string& uri, std::chrono::seconds timeout);
  ~PostgresUserBackend() override;
  PostgresUserBackend(const PostgresUserBackend&) = delete;
  PostgresUserBackend& operator=(const PostgresUserBackend&) = delete;

  void Prepare() override;
  std::vector<UserRecord> ListUsers() override;
  bool UserExists(const std::string& user_id) override;
  void AddUser(const UserFields& user, const std::string& stored_password) override;
  void UpdateUser(const UserFields& user, const std::optional<std::string>& stored_password) override;
  void DeleteUser(const std::string& user_id) override;
  std::vector<LoginCandidate> LoginCandidates(const std::string& user_id, const std::string& allowed,
                                              const std::string& today) override;
  void ReplacePasswordIfUnchanged(const std::string& idx, const std::string& old_value,
                                  const std::string& stored_password) override;
  ImportResult ImportUsers(const std::vector<StoredUser>& users) override;
  std::vector<StoredUser> ExportUsers() override;

 private:
  class Result;
  // The open connection, connecting (and creating the table) when there is none.
  PGconn* Connection();
  void Connect();
  void Disconnect();
  // Runs one statement with its parameters as text (std::nullopt: NULL) and
  // waits for its reply within the time-out.
  Result Execute(const char* sql, const std::vector<std::optional<std::string>>& parameters = {});
  [[noreturn]] void Fail(const std::string& message);

  const std::string uri_;
  const std::string password_;  // from the URI, kept out of messages
  const std::chrono::seconds timeout_;
  PGconn* connection_ = nullptr;
  // While Connect sets the connection up: when its statements must be done.
  std::optional<std::chrono::steady_clock::time_point> setup_deadline_;
};

}  // namespace tarn
