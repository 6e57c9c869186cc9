// The audit store in a PostgreSQL database, the registry a fleet of relays
// shares: every relay writes its events there, each with its instance, and
// `audit` on any of them reads them all. The table belongs to the
// database's owner, made by UpgradeAuditSchema (`Tarn_Server schema`); the
// relays only insert, read and prune.
//
// A connection of its own, blocking, with a time-out on the connect and on
// each statement: it is used by the trail's writer (off the relaying path)
// or a command's thread. A broken connection is made again by the next call.
//
// Thread safety: one thread at a time (AuditStore).
#pragma once

#include <string>

#include "audit/AuditStore.h"

typedef struct pg_conn PGconn;

namespace tarn {

class PostgresAuditStore final : public AuditStore {
 public:
  // Connects to `uri`. Throws AuditStoreError (never naming the password).
  explicit PostgresAuditStore(const std::string& uri);
  ~PostgresAuditStore() override;
  PostgresAuditStore(const PostgresAuditStore&) = delete;
  PostgresAuditStore& operator=(const PostgresAuditStore&) = delete;

  void Insert(const std::vector<AuditRow>& rows) override;
  std::size_t PruneBefore(std::int64_t time_us, std::size_t limit) override;
  void Query(const AuditFilter& filter, const std::function<bool(const AuditRow&)>& row) override;
  std::string Describe() const override { return where_; }

 private:
  friend std::string UpgradeAuditSchema(const std::string& uri);
  // Connects unless the connection is up (a broken one is made again).
  void Connect();
  const std::string uri_;
  const std::string where_;  // the URI without its password
  PGconn* connection_ = nullptr;
};

// Creates the audit table and its indexes in the database at `uri` when
// missing (run as the database's owner). Returns what it did. Throws
// AuditStoreError.
std::string UpgradeAuditSchema(const std::string& uri);

}  // namespace tarn
