// The user store's back ends: where the table `remote` lives. UserStore
// (UserStore.h) is what the rest of the program uses; it hashes and verifies
// passwords and holds the lock, and hands each statement to one back end:
// SqliteUserBackend (a Remote.db file) or PostgresUserBackend (a PostgreSQL
// database named by a connection URI).
//
// Thread safety: a back end whose IsThreadSafe() is false (SQLite) is called
// under UserStore's lock only; one whose IsThreadSafe() is true (PostgreSQL,
// with its own pool) is called outside it, from any thread.
//
// Errors: every database failure raises a UserStoreError: ESQLite3Error from
// SQLite, EPostgresError from PostgreSQL; an operation that fails has changed
// nothing.
#pragma once

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tarn {

// The common base of the back ends' errors.
class UserStoreError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// what() is "SQLite3 error: " followed by SQLite's message for the
// connection, or "SQLite3 error: database is not connected." for an
// operation on a store that is not open.
class ESQLite3Error : public UserStoreError {
 public:
  explicit ESQLite3Error(const std::string& sqlite_message) : UserStoreError("SQLite3 error: " + sqlite_message) {}
};

// what() is "PostgreSQL error: " followed by libpq's or the server's
// message; the password of the connection URI never appears in it.
class EPostgresError : public UserStoreError {
 public:
  explicit EPostgresError(const std::string& message) : UserStoreError("PostgreSQL error: " + message) {}
};

// AddUser's refusal of an ID the store holds already, the same on both back
// ends: what() is "user 'ID' exists already".
class EUserExists : public UserStoreError {
 public:
  explicit EUserExists(const std::string& user_id) : UserStoreError("user '" + user_id + "' exists already") {}
};

// The connections of a back end with a pool, at one moment.
struct PoolCounts {
  int open = 0;  // idle and in use
  int idle = 0;
};

// What AddUser writes and UpdateUser sets, apart from the password. Every
// field starts empty, so a caller names only those it sets, in this order:
// `{.user_id = "kim", .allow_use = "1", .untildate = "20251231"}`.
struct UserFields {
  std::string user_id{}, allow_use{}, untildate{}, phone{}, email{}, company_name{}, company_code{},
      company_address{};
};

// One row of `remote` as ListUsers gives it: every column but the password,
// that is the user's fields and idx, the row number in decimal.
struct UserRecord : UserFields {
  std::string idx{};
};

// One page of the rows that a search finds (FindUsers), and how many it
// finds in all.
struct UserPage {
  std::vector<UserRecord> users{};
  std::size_t total = 0;
};

// A whole row as import and export carry it: the fields and the password
// as stored (a hash, a legacy plain text, or std::nullopt for NULL).
struct StoredUser {
  UserFields fields{};
  std::optional<std::string> stored_password{};
};

// A row that may be the one a login check is for, with its last day of use
// as stored (UserStore decides whether it has passed).
struct LoginCandidate {
  std::string idx, stored_password, untildate;
};

// What ImportUsers did: the number of rows inserted and the ids left alone
// because the store had them already (each once), and where each row left
// alone stood in what was given (0 for the first; ascending).
struct ImportResult {
  std::size_t imported = 0;
  std::vector<std::string> skipped_ids{};
  std::vector<std::size_t> skipped_rows{};
};

// The statements of the store. Texts are UTF-8; values are always passed as
// statement parameters. Reading a column, NULL and bytes that are not
// well-formed UTF-8 both give the empty string (the stored password
// excepted, given as stored).
class UserBackend {
 public:
  virtual ~UserBackend() = default;

  // True when the back end may be called from several threads at once.
  virtual bool IsThreadSafe() const { return false; }

  // Readies the back end once after it is made: SQLite creates the table
  // `remote` unless it exists (and its index on user_id when it can);
  // PostgreSQL does nothing (it connects on demand and never runs DDL there).
  virtual void Prepare() = 0;

  // Creates or upgrades the schema to the version this program needs, for
  // `Tarn_Server users schema` run by the database's owner; what was done,
  // in one line. Raises a UserStoreError listing what stands in the way
  // (duplicate ids to merge, values the checks refuse), changing nothing.
  virtual std::string UpgradeSchema() = 0;

  // Every row, ascending by idx, without the password.
  virtual std::vector<UserRecord> ListUsers() = 0;
  // The rows whose user_id, company_name, company_code, phone or email holds
  // `search` (every row when it is empty; letters as written), ascending by
  // idx, without the password: at most `count` of them from the `offset`th
  // on, and the number found in all. The database does the search and the
  // paging: only the page crosses to the program.
  virtual UserPage FindUsers(const std::string& search, std::size_t offset, std::size_t count) = 0;
  virtual bool UserExists(const std::string& user_id) = 0;
  // Inserts one row; idx is chosen by the database. Raises EUserExists when
  // a row has the ID already (checked atomically with the insert).
  virtual void AddUser(const UserFields& user, const std::string& stored_password) = 0;
  // Sets every column but idx and user_id (and user_pwd unless `stored_password`
  // is given) in every row with `user.user_id`.
  virtual void UpdateUser(const UserFields& user, const std::optional<std::string>& stored_password) = 0;
  virtual void DeleteUser(const std::string& user_id) = 0;
  // The rows with exactly `user_id`, allow_use `allowed` and a password, by
  // idx, whatever their untildate.
  virtual std::vector<LoginCandidate> LoginCandidates(const std::string& user_id, const std::string& allowed) = 0;
  // Sets user_pwd of row `idx` to `stored_password` if it still holds `old_value`.
  virtual void ReplacePasswordIfUnchanged(const std::string& idx, const std::string& old_value,
                                          const std::string& stored_password) = 0;
  // Inserts `users` as they are, in one transaction, except those whose id
  // some row had before the import began, a later row of `users` with an id
  // an earlier one brought in, and (on PostgreSQL) one an import running at
  // the same time inserted; on failure nothing is inserted.
  virtual ImportResult ImportUsers(const std::vector<StoredUser>& users) = 0;
  // Every row with its password as stored, by idx; with a `search`, only
  // the rows FindUsers finds for it.
  virtual std::vector<StoredUser> ExportUsers(const std::string& search) = 0;
  // The pool's connections, for a back end that keeps one; called from any
  // thread (a scrape) and must not wait for an operation.
  virtual std::optional<PoolCounts> Pool() { return std::nullopt; }
  // Looks the store over as a login check would (connection, schema, the
  // table), taking at most about `within`; raises a UserStoreError when it
  // cannot. A probe that runs out of its time does not make the operations
  // that follow fail fast.
  virtual void Probe(std::chrono::milliseconds within) {
    (void)within;  // a file answers within SQLite's busy time-out
    UserExists(std::string());
  }
  // What this program may not do in the store that the relays and the
  // user commands need ("INSERT on remote", ...); empty when nothing.
  virtual std::vector<std::string> MissingRights() = 0;
};

}  // namespace tarn
