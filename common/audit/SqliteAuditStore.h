// The audit store in a SQLite file: the table and its indexes made when
// missing, WAL mode (readers never wait for the writer), a busy time-out so
// that a command reading the file while the program writes it waits a
// moment instead of failing.
//
// Thread safety: one thread at a time (AuditStore).
#pragma once

#include <sqlite3.h>

#include <string>

#include "audit/AuditStore.h"

namespace tarn {

class SqliteAuditStore final : public AuditStore {
 public:
  // Opens (makes, with its folder) the file at `path`. Throws AuditStoreError.
  explicit SqliteAuditStore(const std::string& path);
  ~SqliteAuditStore() override;
  SqliteAuditStore(const SqliteAuditStore&) = delete;
  SqliteAuditStore& operator=(const SqliteAuditStore&) = delete;

  void Insert(const std::vector<AuditRow>& rows) override;
  std::size_t PruneBefore(std::int64_t time_us, std::size_t limit) override;
  void Query(const AuditFilter& filter, const std::function<bool(const AuditRow&)>& row) override;
  std::string Describe() const override { return path_; }

 private:
  // Runs `sql` (no parameters, no rows). Throws AuditStoreError naming `what`.
  void Execute(const std::string& sql, const char* what);
  [[noreturn]] void Fail(const char* what) const;

  const std::string path_;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
};

}  // namespace tarn
