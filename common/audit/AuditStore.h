// Where the audit trail is kept: a database behind one small interface that
// holds the SQL and nothing else. OpenAuditStore chooses the back end by the
// location's form; nothing outside knows which one it has.
//
// Thread safety: a store is used by one thread at a time (the trail's
// writer, or a command's thread); separate stores on one database may be
// used at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "audit/AuditEvent.h"

namespace tarn {

// A failure of the database: it could not be opened, read or written.
class AuditStoreError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An event as stored: with the relay instance that recorded it, the run (the
// program's start, in UTC microseconds: connection ids count from 1 in each
// run) and its row number.
struct AuditRow {
  std::int64_t id = 0;
  std::string instance;
  std::int64_t run = 0;
  AuditEvent event;
};

// An address as 16 bytes that sort as the addresses do: IPv6 as it is, IPv4
// as ::ffff:a.b.c.d. Empty for a text that is no address (a summary's block
// is stored by its network address).
std::string AddressKey(std::string_view address);

// Which events a query returns. Every part left empty matches all.
struct AuditFilter {
  std::optional<std::int64_t> since_us;  // at or after
  std::optional<std::int64_t> until_us;  // before
  std::optional<std::int32_t> room;
  std::optional<std::string> login_id;
  // An address block as the lowest and highest AddressKey it holds.
  std::optional<std::pair<std::string, std::string>> address_keys;
  std::vector<AuditKind> kinds;
  std::optional<std::string> instance;
  std::int64_t after_id = 0;  // rows after this one only (--follow)
  std::size_t limit = 0;      // 0: no limit
  // Newest first (by time, then row number) instead of oldest first.
  bool newest_first = false;
  // Only rows before this (time_us, row number): the page after one that
  // ended there, newest first.
  std::optional<std::pair<std::int64_t, std::int64_t>> before;
  // Only rows after this (time_us, row number): the page after one that
  // ended there, oldest first. Row numbers follow the order of writing, not
  // of time (several instances write one trail), so a page goes on from
  // both.
  std::optional<std::pair<std::int64_t, std::int64_t>> after;
};

class AuditStore {
 public:
  virtual ~AuditStore() = default;
  // Stores `rows` (their ids ignored) in one transaction: all or none.
  // Throws AuditStoreError.
  virtual void Insert(const std::vector<AuditRow>& rows) = 0;
  // Deletes at most `limit` of the oldest events from before `time_us`;
  // returns how many went. Throws AuditStoreError.
  virtual std::size_t PruneBefore(std::int64_t time_us, std::size_t limit) = 0;
  // Calls `row` for every event `filter` matches, oldest first (by time,
  // then row number; newest first when the filter says), until it returns
  // false. Throws AuditStoreError.
  virtual void Query(const AuditFilter& filter, const std::function<bool(const AuditRow&)>& row) = 0;
  // The location without any password, for messages.
  virtual std::string Describe() const = 0;
};

// The store at `location`: a PostgreSQL location (a URI or libpq's
// keyword=value form, as IsPostgresLocation of store/ tells) or a SQLite file (made, with its folder, when missing;
// WAL mode). Throws AuditStoreError; a message never holds a password.
std::unique_ptr<AuditStore> OpenAuditStore(const std::string& location);

}  // namespace tarn
