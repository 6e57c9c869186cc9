/*
 * Turns what happens on a relay into audit events and hands them to the trail. The methods return
 * at once without a trail; otherwise those that concern a peer start from About, add their own
 * fields and pass the event on. Connection openings, and closings without a seat or login, go to
 * RecordSeatless, the rest to Record. Ended and the RoomTable form of ConnectionClosed work as a
 * pair through the peer's record: the first stores why the peer ended, the second reads it, so
 * Ended has to come first.
 */
#include "audit/RelayAudit.h"

#include "limits/MemoryBudget.h"
#include "wire/ConnectionErrors.h"
#include "wire/WireCodec.h"

namespace tarn {
namespace {

// Cuts off what is below a microsecond: 1,999 ns gives 1.
std::int64_t Micros(std::chrono::steady_clock::duration duration) {
  return std::chrono::duration_cast<std::chrono::microseconds>(duration).count();
}

// The switch has no default, so a compiler that checks enum switches can point out a Refusal added
// without a text here. Such a value, like kNone, would get the plain "refused".
const char* RefusalName(Refusal reason) {
  switch (reason) {
    case Refusal::kTooManyFromAddress:
      return "refused: too many connections from the address";
    case Refusal::kTooManyFromBlock:
      return "refused: too many connections from the block";
    case Refusal::kTooManyInAll:
      return "refused: too many connections in all";
    case Refusal::kEvicted:
      return "evicted: a seatless connection ended for a new one at a full table";
    case Refusal::kNoThread:
      return "refused: no thread could be started";
    case Refusal::kNone:
      break;
  }
  return "refused";
}

}  // namespace

const char* RoleName(bool is_host) { return is_host ? "host" : "viewer"; }

// Fills only what identifies the connection. Fields a caller does not set keep AuditEvent's
// defaults.
AuditEvent RelayAudit::About(AuditKind kind, Peer& peer) const {
  AuditEvent event(kind);
  event.address = peer.address();
  event.port = peer.connection().remote_port();
  event.connection = peer.connection().serial();
  return event;
}

void RelayAudit::ConnectionOpened(Peer& peer) const {
  // The trail is tested before About is called, so a relay without one does not build the event.
  if (trail_) trail_->RecordSeatless(About(AuditKind::kConnectionOpened, peer));
}

void RelayAudit::ConnectionClosed(Peer& peer, const std::string& reason, const std::string& login_id) const {
  if (!trail_) return;
  AuditEvent event = About(AuditKind::kConnectionClosed, peer);
  Connection& connection = peer.connection();
  // Eviction wins over whatever reason the caller gives.
  event.detail = connection.evicted() ? "evicted" : reason;
  event.login_id = login_id;
  event.duration_us = Micros(std::chrono::steady_clock::now() - connection.opened_at());
  event.bytes_in = connection.bytes_received();
  event.bytes_out = connection.bytes_written();
  // A connection that held a seat or passed a login is recorded in full; the others take the path
  // that a flood may summarise. `login_id` is the caller's string, so it can still be tested after
  // the event has its copy.
  if (connection.ever_seated() || !login_id.empty()) {
    trail_->Record(std::move(event));
  } else {
    trail_->RecordSeatless(std::move(event));
  }
}

void RelayAudit::Joined(Peer& peer, std::int32_t room, bool is_host, const std::string& login_id) const {
  if (!trail_) return;
  AuditEvent event = About(AuditKind::kJoin, peer);
  event.room = room;
  event.role = RoleName(is_host);
  event.login_id = login_id;
  trail_->Record(std::move(event));
}

void RelayAudit::Left(Peer& peer, std::int32_t room, bool is_host, const std::string& login_id) const {
  if (!trail_) return;
  AuditEvent event = About(AuditKind::kLeave, peer);
  event.room = room;
  event.role = RoleName(is_host);
  event.login_id = login_id;
  // Counted from the opening of the connection, not from the join: a peer that connects, joins
  // after 40 s and leaves 60 s later gets 100 s.
  event.duration_us = Micros(std::chrono::steady_clock::now() - peer.connection().opened_at());
  trail_->Record(std::move(event));
}

// `host` is the peer that lost the room, not the one that took it over.
void RelayAudit::Displaced(Peer& host, std::int32_t room, const std::string& login_id) const {
  if (!trail_) return;
  AuditEvent event = About(AuditKind::kDisplaced, host);
  event.room = room;
  event.role = RoleName(true);
  event.login_id = login_id;
  trail_->Record(std::move(event));
}

void RelayAudit::RoomOpened(Peer& host, std::int32_t room, const std::string& login_id) const {
  if (!trail_) return;
  AuditEvent event = About(AuditKind::kRoomOpened, host);
  event.room = room;
  event.role = RoleName(true);
  event.login_id = login_id;
  trail_->Record(std::move(event));
}

void RelayAudit::RoomClosed(Peer& host, std::int32_t room, std::chrono::system_clock::duration open_for,
                            std::uint64_t most_viewers, std::uint64_t bytes, const std::string& login_id) const {
  if (!trail_) return;
  AuditEvent event = About(AuditKind::kRoomClosed, host);
  event.room = room;
  event.role = RoleName(true);
  event.login_id = login_id;
  // Micros takes a steady_clock duration, while this one comes from the system clock, whose tick
  // may differ; hence the separate cast.
  event.duration_us = std::chrono::duration_cast<std::chrono::microseconds>(open_for).count();
  // `count` holds the highest number of viewers at once, and `bytes_out` the traffic between
  // members. `bytes_in` is left alone, as the room has a single total.
  event.count = most_viewers;
  event.bytes_out = bytes;
  trail_->Record(std::move(event));
}

void RelayAudit::Login(Peer& peer, std::string_view id, const char* result) const {
  if (!trail_) return;
  AuditEvent event = About(AuditKind::kLogin, peer);
  // The id is what the client sent, so it passes through AuditText, whereas `result` is one of the
  // program's own words.
  event.login_id = AuditText(id);
  event.detail = result;
  trail_->Record(std::move(event));
}

void RelayAudit::FileHandshake(Peer& peer, AuditKind kind, std::int32_t room, const std::string& result,
                               std::int32_t param1, std::int32_t param2, std::int32_t param3) const {
  if (!trail_) return;
  AuditEvent event = About(kind, peer);
  event.room = room;
  // "granted" with 1, 2 and 3 gives "granted 1,2,3"; an empty result gives "1,2,3" without a
  // leading space.
  event.detail = result + (result.empty() ? "" : " ") + std::to_string(param1) + "," + std::to_string(param2) + "," +
                 std::to_string(param3);
  trail_->Record(std::move(event));
}

void RelayAudit::Operator(const std::string& actor, const std::string& detail, const std::string& address) const {
  if (!trail_) return;
  // There is no peer behind an operator's action, so the event carries no port or connection id,
  // and the address comes from the caller.
  AuditEvent event(AuditKind::kOperator);
  event.address = AuditText(address, 64);
  event.actor = AuditText(actor);  // a console's actor names what was typed at its sign-in
  event.detail = AuditText(detail, 512);
  trail_->Record(std::move(event));
}

void RelayAudit::FileTransfer(Peer& peer, std::int32_t room, std::uint64_t bytes_in, std::uint64_t bytes_out) const {
  if (!trail_) return;
  AuditEvent event = About(AuditKind::kFileTransfer, peer);
  event.room = room;
  // The byte counts are the caller's, for this room, not the connection's totals that
  // ConnectionClosed reports. The duration does run from the opening of the connection.
  event.bytes_in = bytes_in;
  event.bytes_out = bytes_out;
  event.duration_us = Micros(std::chrono::steady_clock::now() - peer.connection().opened_at());
  trail_->Record(std::move(event));
}

void RelayAudit::Security(Peer& peer, std::int32_t room, const std::string& detail) const {
  if (!trail_) return;
  AuditEvent event = About(AuditKind::kSecurity, peer);
  event.room = room;
  event.detail = AuditText(detail, 256);
  trail_->Record(std::move(event));
}

// For sources without a peer: the event has neither port nor connection id, and `count` tells how
// many occurrences it stands for.
void RelayAudit::Security(const std::string& address, const std::string& detail, std::uint64_t count) const {
  if (!trail_) return;
  AuditEvent event(AuditKind::kSecurity);
  event.address = address;
  event.detail = AuditText(detail, 256);
  event.count = count;
  trail_->Record(std::move(event));
}

void RelayAudit::Refused(const RefusedConnections& refused) const {
  if (!trail_) return;
  AuditEvent event(AuditKind::kSecurity);
  event.address = refused.address;
  // One event covers the whole report: 35 connections refused at a limit of 20 give a detail
  // ending in "(limit 20)" and a count of 35.
  event.detail = std::string(RefusalName(refused.reason)) + " (limit " + std::to_string(refused.limit) + ")";
  event.count = refused.count;
  trail_->Record(std::move(event));
}

// The casts work on a pointer, so a type that does not match gives null instead of throwing, and
// derived types match too. Callers must pass the exception as caught by reference: a copy made as
// std::exception would match none of them. An empty string means that the error is no security
// event.
std::string RelayAudit::EndReason(const std::exception& error) {
  if (dynamic_cast<const MemoryBudgetExceeded*>(&error)) return "memory budget";
  if (dynamic_cast<const ReceiverLagging*>(&error)) return "receiver lagging";
  if (dynamic_cast<const JoinGraceExpired*>(&error)) return "join grace expired";
  if (dynamic_cast<const MessageTooLarge*>(&error)) return "message too large";
  return std::string();
}

void RelayAudit::Ended(RoomTable& rooms, Peer& peer, const std::exception& error) const {
  if (!trail_) return;
  const std::string reason = EndReason(error);
  // Recorded before the room lock is taken, which keeps the trail's work outside it. Room 0 is
  // passed because this method is not told a room.
  if (!reason.empty()) Security(peer, 0, reason + ": " + error.what());
  auto guard = rooms.Lock();
  // The peer may have no record, and then the reason is not kept. The "error: " prefix makes the
  // stored text non-empty even for an error without a message, so a second error cannot replace
  // the first.
  if (auto& record = guard.Record(peer); record && record->EndReason.empty()) {
    record->EndReason = "error: " + AuditText(error.what());
  }
}

// Has to run while the peer still has its record: without one the event says "closed" and names no
// login.
void RelayAudit::ConnectionClosed(RoomTable& rooms, Peer& peer) const {
  if (!trail_) return;
  std::string login_id;
  std::string reason = "closed";
  {
    // Login and reason are copied inside this block, and the lock is released at its end, before
    // the event is built and recorded. A reference into the record would not be protected after
    // that.
    auto guard = rooms.Lock();
    if (const auto& record = guard.Record(peer)) {
      login_id = record->LoginId;
      if (!record->EndReason.empty()) reason = record->EndReason;
    }
  }
  ConnectionClosed(peer, reason, login_id);
}

}  // namespace tarn
