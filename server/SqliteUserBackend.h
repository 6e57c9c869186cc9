// The user store in a SQLite file (Remote.db): the store's first and default
// back end. See UserBackend.h.
#pragma once

#include <string>

#include "UserBackend.h"

struct sqlite3;

namespace tarn {

class SqliteUserBackend final : public UserBackend {
 public:
  // Opens the file at `path` (UTF-8) for reading and writing, creating it
  // when missing, with a busy timeout of 2000 ms. Raises ESQLite3Error when
  // it cannot be opened.
  explicit SqliteUserBackend(const std::string& path);
  ~SqliteUserBackend() override;
  SqliteUserBackend(const SqliteUserBackend&) = delete;
  SqliteUserBackend& operator=(const SqliteUserBackend&) = delete;

  // The schema script every version has run (a new file gets full
  // auto-vacuum), then secure_delete for the connection: freed space is
  // overwritten with zeros, so a replaced password does not linger; then
  // the (not unique) index on user_id, when the file can be written.
  void Prepare() override;
  // Prepare, the index required: SQLite has no schema of its own to manage.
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
  std::vector<std::string> MissingRights() override;
  std::vector<StoredUser> ExportUsers(const std::string& search) override;

 private:
  // Runs `work` in one write transaction (BEGIN IMMEDIATE), committed when
  // it returns and rolled back when it raises a UserStoreError.
  template <typename Work>
  auto InWriteTransaction(Work work) -> decltype(work());

  sqlite3* db_ = nullptr;
};

}  // namespace tarn
