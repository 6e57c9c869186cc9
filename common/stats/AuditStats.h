// What the audit trail has done since it was opened, counted as it happens:
// plain atomics that the trail's writer (and, for events it had to drop,
// the threads that recorded them) bump without a lock, read by the metrics.
// The stats layer holds them so that the metrics can read them without
// knowing the trail.
//
// Thread safety: every member is safe to use from any thread.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace tarn {

// As many as the trail has kinds of event (audit/AuditEvent.h checks it).
inline constexpr std::size_t kAuditStatsKinds = 16;

// The kinds' names as stored and exported: "connection_opened", ... in
// the order of AuditKind (audit/AuditEvent.h).
inline constexpr std::array<const char*, kAuditStatsKinds> kAuditKindNames = {
    "connection_opened", "connection_closed", "join",          "leave",      "displaced", "room_opened",
    "room_closed",       "login",             "file_request",  "file_state", "file_transfer",
    "security",          "operator",          "start",         "stop",       "flood_summary",
};

struct AuditStats {
  using Counter = std::atomic<std::uint64_t>;
  using PerKind = std::array<Counter, kAuditStatsKinds>;

  PerKind written{};  // stored in the database
  PerKind spooled{};  // kept back for a while because the database could not be written
  PerKind dropped{};  // lost: the queue or the spool was full
  Counter summarised{0};  // events of seatless connections folded into a flood summary
  // How far the writer is behind: the age of the oldest event not yet
  // stored, in microseconds (0: nothing waits).
  std::atomic<std::int64_t> lag_us{0};
  // Events waiting in the spool now, and their bytes as they are held.
  std::atomic<std::uint64_t> spool_events{0};
  std::atomic<std::uint64_t> spool_bytes{0};
  // Whether the database took the last batch (1) or not (0).
  std::atomic<int> database_ok{1};
};

}  // namespace tarn
