// UserStore: Tarn_Server's registry of permitted users, the table `remote`
// in the SQLite file Remote.db or in a PostgreSQL database (UserBackend.h
// has the back ends). It is the only code that opens that file or database
// or writes SQL for it; everyone else uses the typed operations below, the
// same whatever the back end.
//
// Table `remote`: idx, the primary key chosen by the database, then the TEXT
// columns user_id, user_pwd, allow_use ("1" = use allowed), untildate (last
// allowed day, "yyyymmdd", also read as "yyyy-mm-dd"), phone, email, company_name, company_code,
// company_address. In a SQLite file only idx is unique: two rows may share a
// user_id (on PostgreSQL user_id is unique too), and every operation that
// takes an ID acts on all rows that have exactly that ID (byte for byte,
// case and blanks count). user_pwd holds an argon2id hash
// (see PasswordHash.h); rows written by older versions may still hold the
// password in plain text, which a successful login replaces with its hash.
// Hashes leave the store only through ExportUsers, into another store.
//
// All texts taken and given are UTF-8. Values are always bound as statement
// parameters, never put into SQL text. Reading a column, NULL and bytes that
// are not well-formed UTF-8 both give the empty string.
//
// Thread safety: safe for concurrent use. The administration window calls it
// on the UI thread, login checks come from connection threads. The store has
// one lock of its own, held to open and close and, on SQLite, from before
// an operation runs a statement until the statement is done, also when it
// fails; it never calls another operation while holding it. On PostgreSQL
// the back end has a small pool of connections of its own and is called
// outside that lock (a copy of its shared pointer keeps it alive meanwhile); an operation's whole time with the server is bounded by the
// time-out given to OpenStore (PostgresUserBackend.h). Password hashing and
// verification run outside the lock, so a slow check never stalls the window
// or other logins. Never call the store while holding the room table's lock.
//
// Errors: every database failure raises a UserStoreError: ESQLite3Error from
// SQLite (opening, the schema script, preparing, binding, or a step that
// neither yields a row nor completes, such as a locked file), EPostgresError
// from PostgreSQL (an unreachable or stalled server, a refused statement);
// the operation has then changed nothing. AddUser and UpdateUser raise
// std::runtime_error, also changing nothing, in the rare case that the
// memory for a hash cannot be had. The store stays usable after any error;
// on PostgreSQL the next operation connects again when the connection broke
// (after a failure to reach the server, operations fail at once for a few
// seconds first). A store whose opening failed raises the error of its kind
// with the reason: EPostgresError for a URI, ESQLite3Error "database is not
// connected." for a file.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <semaphore>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <vector>

#include "base/Mutex.h"
#include "UserBackend.h"

namespace tarn {

// Seconds that one operation on PostgreSQL may spend with the server,
// waiting for a connection and connecting included (the setting
// DATABASE_TIMEOUT).
inline constexpr std::chrono::seconds kDefaultDatabaseTimeout{5};

// The date of `now` in UTC, "yyyymmdd": the relays' common calendar, the
// same whatever time zone each one runs in. Thread safe.
std::string UtcDate(std::chrono::system_clock::time_point now);

// `untildate` as "yyyymmdd" when it is "yyyymmdd" or "yyyy-mm-dd" (digits
// only, not checked further), else std::nullopt. Thread safe.
std::optional<std::string> UntilDateAsDigits(const std::string& untildate);

// True when the last day of use `untildate` (either form above) is not
// before `today` ("yyyymmdd"); an empty or unreadable date is false.
bool IsWithinUntilDate(const std::string& untildate, const std::string& today);

class UserStore {
 public:
  // Verifications that CheckLogin runs at once, over all threads; each one
  // holds about 19 MiB while it runs.
  static constexpr std::ptrdiff_t kMaxConcurrentVerifications = 4;

  UserStore() = default;
  // Closes the database if it is open.
  ~UserStore();
  UserStore(const UserStore&) = delete;
  UserStore& operator=(const UserStore&) = delete;

  // Closes whatever database the store holds, then opens the one at
  // `location`: a PostgreSQL connection URI ("postgresql://..." or
  // "postgres://...", anything libpq takes; a password may also come from
  // PGPASSFILE or ~/.pgpass) or else the path of a SQLite file (UTF-8).
  //
  // SQLite: opens the file for reading and writing, creating it when
  // missing, with a busy timeout of 2000 ms, and creates the table `remote`
  // unless it exists (an existing table and its rows are left as they are;
  // a new file gets full auto-vacuum). Freed space in the file is
  // overwritten with zeros, so a replaced password does not linger in it.
  // Raises ESQLite3Error on failure: when the file cannot be opened the
  // store is left not open; when it opens but the table cannot be made (a
  // read-only file, a file that is no database) the store stays open, so
  // that reads still work where they can and every other operation fails
  // with its own error.
  //
  // PostgreSQL: reads the URI without connecting (so a relay starts at once
  // while the server cannot be reached); each operation connects as needed
  // and checks the schema's version, never creating anything (see
  // UpgradeSchema). `timeout` bounds each operation. A URI that libpq cannot
  // read raises EPostgresError naming nothing past the URI's user name and
  // leaves the store not open. Thread safe.
  void OpenStore(const std::string& location, std::chrono::seconds timeout = kDefaultDatabaseTimeout);

  // Closes the database; the store is then not open. Does nothing on a store
  // that is not open. Thread safe.
  void CloseStore();

  // True between a successful OpenStore and CloseStore. Thread safe.
  bool IsOpen() const;

  // Creates or upgrades the registry's schema (`Tarn_Server users schema`,
  // run by the database's owner): on PostgreSQL the table `remote` with
  // user_id unique and indexed, checks on allow_use and untildate, and the
  // version table; refused with the list of rows to put right (duplicate ids
  // to merge) when existing rows break them, changing nothing. A SQLite file
  // keeps its shape and gets its index on user_id. What was done. Thread safe.
  std::string UpgradeSchema();

  // Returns every row of `remote`, ascending by idx, each with every column
  // but the password. An empty table gives an empty list. Thread safe.
  std::vector<UserRecord> ListUsers();

  // One page of the rows that `search` finds (UserBackend::FindUsers): at
  // most `count` rows from the `offset`th on, ascending by idx, and how many
  // it finds in all. Thread safe.
  UserPage FindUsers(const std::string& search, std::size_t offset, std::size_t count);

  // True when at least one row has exactly the user ID `user_id`. Thread safe.
  bool UserExists(const std::string& user_id);

  // Inserts one row with `user` and the hash of `password` (idx is chosen by
  // the database). An ID that a row has already is refused, on both back
  // ends, with EUserExists ("user 'kim' exists already"): SQLite checks and
  // inserts in one write transaction, PostgreSQL's unique index refuses it.
  // On failure nothing is inserted. Thread safe.
  void AddUser(const UserFields& user, const std::string& password);

  // In every row whose user_id equals `user.user_id` sets allow_use,
  // untildate, phone, email and the three company columns to the values of
  // `user`; the password is replaced by the hash of `password` when given and
  // kept as stored when it is std::nullopt. An ID that no row has changes
  // nothing. On failure no row is changed. Thread safe.
  void UpdateUser(const UserFields& user, const std::optional<std::string>& password);

  // Deletes every row whose user_id equals `user_id`; an ID that no row has
  // changes nothing. On failure no row is deleted. Thread safe.
  void DeleteUser(const std::string& user_id);

  // True when some row has exactly the ID `user_id`, allow_use exactly "1",
  // an untildate not before today's date in UTC (IsWithinUntilDate: an
  // empty or unreadable one fails) and a password that `password` matches exactly;
  // an empty password matches only an empty stored one, never a NULL. A
  // matching row that still held its password in plain text is rewritten
  // with its hash, unless it changed in the meantime; should that rewrite
  // fail, the row stays as it was and the answer is still true. Raises
  // a UserStoreError when the candidate rows cannot be read. When no row with
  // that ID is allowed, in date and has a password, the password is still
  // checked against kDummyPasswordHash before the answer false, so that such
  // an ID costs what a wrong password costs; a plain-text row costs that
  // verification too before it is compared (VerifyPassword). Thread safe;
  // the password is checked outside the store's lock, at most
  // kMaxConcurrentVerifications checks at a time (the relay's LoginScheduler
  // runs no more than that at once by default, so none waits here).
  bool CheckLogin(const std::string& user_id, const std::string& password);

  // Copies `users` into the store in one transaction: passwords that are
  // hashes are kept as they are, plain-text ones are hashed on the way; a
  // user whose ID the store had before is left alone and reported in
  // `skipped_ids` (on PostgreSQL also a repeated ID of `users`), its place
  // in `users` in `skipped_rows`. On failure nothing is inserted. A stop
  // asked of `stop` while the plain-text passwords are hashed (about 50 ms
  // each) ends it there with a UserStoreError, inserting nothing. Thread safe.
  ImportResult ImportUsers(const std::vector<StoredUser>& users, std::stop_token stop = {});

  // Every row with its password as stored, by idx: what ImportUsers of
  // another store takes; with a `search`, only the rows FindUsers finds for
  // it. Thread safe.
  std::vector<StoredUser> ExportUsers(const std::string& search = {});

  // Looks the store over as a login check would, within about `within`
  // (UserBackend::Probe); raises a UserStoreError when it cannot be used.
  // Thread safe.
  void Probe(std::chrono::milliseconds within);

  // What the store does not allow this program that it needs: on
  // PostgreSQL each of SELECT, INSERT, UPDATE, DELETE on remote not granted
  // ("INSERT on remote"); on SQLite writing a file opened read-only. Empty:
  // nothing. Raises as the other operations (a missing schema, an
  // unreachable server). Thread safe.
  std::vector<std::string> MissingRights();

  // The connections of the PostgreSQL store's pool (open, and of them idle);
  // nothing for a SQLite file or a store that is not open. Never waits for
  // an operation. Thread safe.
  std::optional<PoolCounts> Pool() const;

 private:
  // The open back end, or raises the error of the store's kind.
  std::shared_ptr<UserBackend> BackendLocked() REQUIRES(mutex_);
  // Runs `operation` on the back end: under the lock, unless the back end is
  // thread safe.
  template <typename Operation>
  auto WithBackend(Operation&& operation) -> decltype(operation(std::declval<UserBackend&>())) EXCLUDES(mutex_);
  // Replaces `old_value` in user_pwd of row `idx` by `hash`, if the row
  // still holds `old_value`.
  void ReplacePasswordIfUnchanged(const std::string& idx, const std::string& old_value, const std::string& hash)
      EXCLUDES(mutex_);

  mutable Mutex mutex_;
  std::shared_ptr<UserBackend> backend_ GUARDED_BY(mutex_);
  bool postgres_ GUARDED_BY(mutex_) = false;   // the last location was a URI
  std::string not_open_reason_ GUARDED_BY(mutex_) = "never opened";
  // backend_ when it keeps a pool of its own, for Pool() without mutex_.
  std::atomic<std::shared_ptr<UserBackend>> pooled_;
  // Bounds the password checks of CheckLogin; taken outside mutex_.
  std::counting_semaphore<kMaxConcurrentVerifications> verification_slots_{kMaxConcurrentVerifications};
};

}  // namespace tarn
