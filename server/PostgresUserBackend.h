// The user store in a PostgreSQL database, through libpq: the table `remote`
// (idx an identity column, the other columns TEXT, user_id unique), so that
// several relays can share one registry. See UserBackend.h.
//
// The schema belongs to the database's owner: UpgradeSchema (the command
// `Tarn_Server users schema`) creates or upgrades it, the browser console's
// table console_account with it, and records its version in the table
// tarn_schema_version. Every other operation runs statements on rows only (a
// role with SELECT, INSERT, UPDATE and DELETE on `remote` suffices; the
// console's accounts want SELECT, INSERT and DELETE on console_account, which
// MissingRights checks too) and each new connection first checks that the
// version is one whose users this program reads; when not, the operation
// fails with a message that says to run `Tarn_Server users schema` as the
// owner.
//
// Connections: a small pool, made on demand (no connection at all until the
// first operation) and closed after a minute unused. One deadline,
// DATABASE_TIMEOUT, bounds an operation's whole time with the database:
// waiting for a free connection, connecting and every reply. The server's
// statement_timeout is set for each transaction (SET LOCAL), never for the
// session, so nothing leaks through a pooler. A connection found broken
// (a server restart, pg_terminate_backend, idle_session_timeout) before the
// server answered anything is replaced once. After a failure to reach the
// server, operations fail at once for kFailFastPeriod instead of each
// waiting out its own time-out, then the next one tries again.
//
// Thread safety: safe for concurrent use (IsThreadSafe() is true); UserStore
// calls it outside its lock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/Mutex.h"
#include "store/PostgresLocation.h"
#include "UserBackend.h"

namespace tarn {

// The version of the schema this program reads and writes: 1, the table
// remote; 2, with the console's accounts (console_account) beside it.
inline constexpr int kPostgresSchemaVersion = 2;
// The oldest version whose users it still serves (the table remote is the
// same): a fleet's programs can be upgraded before the schema is.
inline constexpr int kOldestUserSchemaVersion = 1;

class PostgresUserBackend final : public UserBackend {
 public:
  // How long operations fail at once after the server could not be reached.
  static constexpr std::chrono::seconds kFailFastPeriod{2};
  // A pooled connection unused for this long is closed.
  static constexpr std::chrono::seconds kIdleTime{60};

  // Checks `uri` (anything libpq accepts) without connecting; raises
  // EPostgresError when libpq cannot read it, naming nothing of the URI past
  // its user name. `timeout` (at least 1 s) bounds each operation;
  // `pool_size` (at least 1) is the most connections kept at once; a thread
  // of its own closes a pooled connection once it has been unused for
  // `idle_time`.
  PostgresUserBackend(const std::string& uri, std::chrono::seconds timeout, int pool_size,
                      std::chrono::milliseconds idle_time = kIdleTime);
  ~PostgresUserBackend() override;
  PostgresUserBackend(const PostgresUserBackend&) = delete;
  PostgresUserBackend& operator=(const PostgresUserBackend&) = delete;

  bool IsThreadSafe() const override { return true; }
  // Does nothing: the first operation connects, so that a relay starts at
  // once even while the server cannot be reached.
  void Prepare() override {}
  std::string UpgradeSchema() override;
  std::vector<UserRecord> ListUsers() override;
  UserPage FindUsers(const std::string& search, std::size_t offset, std::size_t count) override;
  bool UserExists(const std::string& user_id) override;
  void AddUser(const UserFields& user, const std::string& stored_password) override;
  void UpdateUser(const UserFields& user, const std::optional<std::string>& stored_password) override;
  void DeleteUser(const std::string& user_id) override;
  std::vector<LoginCandidate> LoginCandidates(const std::string& user_id, const std::string& allowed) override;
  void ReplacePasswordIfUnchanged(const std::string& idx, const std::string& old_value,
                                  const std::string& stored_password) override;
  ImportResult ImportUsers(const std::vector<StoredUser>& users) override;
  std::vector<StoredUser> ExportUsers(const std::string& search) override;
  // The connections open and, of them, idle in the pool. Thread safe.
  std::optional<PoolCounts> Pool() override EXCLUDES(mutex_);
  std::vector<std::string> MissingRights() override;
  void Probe(std::chrono::milliseconds within) override;

  class Result;
  class Session;
  struct Statement;

 private:
  using Clock = std::chrono::steady_clock;

  // Runs `statements` in one transaction (with its statement_timeout) on a
  // pooled connection, in one round trip; the replies of `statements`.
  // `adding` names the ID being added, for the refusal of a second one
  // (EUserExists).
  // `within`, when above 0 and below DATABASE_TIMEOUT, bounds the whole
  // instead; running out of it then does not count as the server being
  // unreachable (it may only be slower than that).
  std::vector<Result> Transaction(const std::vector<Statement>& statements, const std::string* adding = nullptr,
                                  std::chrono::milliseconds within = {});
  // A connection from the pool or a new one (schema checked), by `deadline`;
  // `whole_time`: the deadline is DATABASE_TIMEOUT's (see Transaction).
  std::unique_ptr<Session> Take(Clock::time_point deadline, bool& pooled, bool whole_time) NO_THREAD_SAFETY_ANALYSIS;
  // Back into the pool, or closed when it is not idle.
  void Give(std::unique_ptr<Session> session) EXCLUDES(mutex_);
  // Forgets a connection that was taken (closing it).
  void Drop(std::unique_ptr<Session> session) EXCLUDES(mutex_);
  std::unique_ptr<Session> Connect(Clock::time_point deadline) const;
  // Takes the pooled connections unused for idle_time_ out of the pool, for
  // the caller to close outside the lock.
  std::vector<std::unique_ptr<Session>> TakeStaleLocked(Clock::time_point now) REQUIRES(mutex_);
  // The closer's thread: closes each pooled connection as its idle time
  // runs out, until the destructor stops it.
  void CloseIdleConnections() NO_THREAD_SAFETY_ANALYSIS;
  void CheckFailFast() EXCLUDES(mutex_);
  // Starts the time of failing fast, `message` the reason given meanwhile.
  void NoteUnreachable(const std::string& message) EXCLUDES(mutex_);
  [[noreturn]] void Fail(const std::string& message) const;

  const std::string uri_;
  const std::vector<std::string> secrets_;  // the URI's password, raw and decoded: kept out of messages
  const std::chrono::seconds timeout_;
  const int pool_size_;
  const std::chrono::milliseconds idle_time_;

  Mutex mutex_;  // a leaf: held for the pool's bookkeeping only, never during I/O
  std::condition_variable freed_;  // a connection went back or was dropped
  std::vector<std::unique_ptr<Session>> idle_ GUARDED_BY(mutex_);  // most recently used last
  int open_ GUARDED_BY(mutex_) = 0;                                 // idle and taken
  std::optional<Clock::time_point> fail_until_ GUARDED_BY(mutex_);
  std::string last_failure_ GUARDED_BY(mutex_);
  std::condition_variable idle_changed_;  // a connection went into the pool, or the destructor runs
  bool stopping_ GUARDED_BY(mutex_) = false;
  std::thread closer_;  // CloseIdleConnections; started last
};

}  // namespace tarn
