// One record of the audit trail: what happened, when (UTC, microseconds),
// to which connection (its address, port and id), in which room, under which
// login. The trail adds the relay instance and the run when it stores it.
//
// No field ever holds a secret: a login event carries the id as sent (made
// printable), never the password.
//
// Thread safety: plain values and pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "stats/AuditStats.h"

namespace tarn {

enum class AuditKind : std::uint8_t {
  kConnectionOpened,  // accepted
  kConnectionClosed,  // ended: detail the reason, duration, bytes in and out
  kJoin,              // took a seat in a room: role, login id
  kLeave,             // gave its seat up
  kDisplaced,         // a host whose room another host's join took over
  kRoomOpened,        // a room's list made: the host
  kRoomClosed,        // a room's list gone: duration, most viewers (count), bytes relayed
  kLogin,             // a login check: id as sent, detail its result
  kFileRequest,       // a file transfer asked for: detail granted or busy, the request's numbers
  kFileState,         // a file transfer's state passed on: the state's numbers
  kFileTransfer,      // Tarn_Relay: a party's share of a room's transfer, chunks and bytes
  kSecurity,          // a penalty, an eviction, a budget or lag ending, a refused join, ...
  kOperator,          // an operator's action: actor, what was done
  kStart,             // the program started: detail its version
  kStop,              // the program stopped
  kFloodSummary,      // events of seatless connections of one block in one second, counted
};
inline constexpr std::size_t kAuditKinds = 16;
static_assert(kAuditKinds == kAuditStatsKinds);

// The kind's name as stored and filtered on: "connection_opened", ...
const char* AuditKindName(AuditKind kind);
// The kind named `name`, if any.
std::optional<AuditKind> AuditKindNamed(std::string_view name);

struct AuditEvent {
  AuditEvent() = default;
  explicit AuditEvent(AuditKind what) : kind(what) {}

  std::int64_t time_us = 0;  // UTC microseconds since 1970; 0: stamped as it is recorded
  AuditKind kind = AuditKind::kSecurity;
  std::string address;       // the source's address (or block, for a summary)
  std::uint16_t port = 0;    // the source's port; 0: none
  std::uint64_t connection = 0;  // the connection's id in its run; 0: none
  std::int32_t room = 0;     // 0: none
  std::string role;          // "host" or "viewer" in a join; empty otherwise
  std::string login_id;      // the login the connection passed, or the id a check asked for
  std::string actor;         // who did an operator's action ("cli:kim", "window")
  std::string detail;        // the result, the reason, what changed
  std::int64_t duration_us = 0;
  std::uint64_t bytes_in = 0;
  std::uint64_t bytes_out = 0;
  std::uint64_t count = 0;   // most viewers, events summarised, chunks, ...

  // Roughly what the event holds in memory, for the spool's bound.
  std::size_t HeldBytes() const {
    return sizeof(AuditEvent) + address.size() + role.size() + login_id.size() + actor.size() + detail.size();
  }
};

// Now, as UTC microseconds since 1970.
std::int64_t AuditNow();
// The Unix user this process runs as: its name, or its number when it has
// none.
std::string CurrentUnixUser();
// The actor of an operator's action taken in a program's window:
// "window:<unix user>".
std::string WindowActor();
// `text` made safe to store: printable (escapes for control and hidden
// characters) and cut to `max_bytes`.
std::string AuditText(std::string_view text, std::size_t max_bytes = 128);

}  // namespace tarn
