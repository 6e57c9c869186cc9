// What a relay records in the audit trail, one call per event, each built
// from the peer it concerns (address, port, connection id). With no trail
// every call does nothing beyond one test, so a relay holds one whether or
// not the trail is on.
//
// Thread safety: every method is thread safe (the trail's Record). None
// takes a lock of the relay: call them with or without the room lock held
// (a call allocates the event's texts, so prefer outside it).
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

#include "audit/AuditEvent.h"
#include "audit/AuditTrail.h"
#include "net/ConnectionServer.h"
#include "net/Peer.h"
#include "rooms/RoomTable.h"

namespace tarn {

// The role a join names, as stored: "host" or "viewer".
const char* RoleName(bool is_host);

class RelayAudit {
 public:
  // `trail` (null: nothing recorded) must outlive this.
  explicit RelayAudit(AuditTrail* trail = nullptr) : trail_(trail) {}

  bool on() const { return trail_ != nullptr; }
  // The trail's counters for the metrics, or null without a trail.
  const AuditStats* stats() const { return trail_ ? &trail_->stats() : nullptr; }

  // The connection was accepted (a seatless event: summarised in a flood).
  void ConnectionOpened(Peer& peer) const;
  // The connection ended, after `reason` ("closed" for an ordinary end): its
  // duration and bytes, and the login it passed. Kept whatever the flood
  // when it ever held a seat or passed a login.
  void ConnectionClosed(Peer& peer, const std::string& reason, const std::string& login_id) const;
  // The same with the reason and login kept in the peer's record (Ended,
  // the login check), read under `rooms`' lock, which the caller must not
  // hold.
  void ConnectionClosed(RoomTable& rooms, Peer& peer) const;
  // The peer took (Joined) or gave up (Left) a seat in `room`.
  void Joined(Peer& peer, std::int32_t room, bool is_host, const std::string& login_id) const;
  void Left(Peer& peer, std::int32_t room, bool is_host, const std::string& login_id) const;
  // A host whose room another host's join took over.
  void Displaced(Peer& host, std::int32_t room, const std::string& login_id) const;
  // `host` made the room's list; the list is gone after `open_for`, with at
  // most `most_viewers` viewers at once and `bytes` passed between members.
  void RoomOpened(Peer& host, std::int32_t room, const std::string& login_id) const;
  void RoomClosed(Peer& host, std::int32_t room, std::chrono::system_clock::duration open_for,
                  std::uint64_t most_viewers, std::uint64_t bytes, const std::string& login_id) const;
  // A login check of `id` (as sent) with its result ("true", "false",
  // "penalised", "queue_full", "deadline", "too_many_successes",
  // "store_error"). Never the password.
  void Login(Peer& peer, std::string_view id, const char* result) const;
  // A file handshake in `room`: a request ("granted" or "busy") or a state
  // passed on, with the message's numbers.
  void FileHandshake(Peer& peer, AuditKind kind, std::int32_t room, const std::string& result,
                     std::int32_t param1, std::int32_t param2, std::int32_t param3) const;
  // An operator's action: `actor` ("reload", "window") did `detail`, from
  // `address` (a console's caller; empty from a window or a terminal).
  void Operator(const std::string& actor, const std::string& detail, const std::string& address = {}) const;
  // A party of a file relay's room is done: what it sent and received there.
  void FileTransfer(Peer& peer, std::int32_t room, std::uint64_t bytes_in, std::uint64_t bytes_out) const;
  // A security event about `peer` (a refused join, an ending by the budget,
  // the lag, the join grace or a bound; `detail` says which).
  void Security(Peer& peer, std::int32_t room, const std::string& detail) const;
  // A security event about a source that has no peer (a penalty started for
  // an address or a block, connections refused at accept).
  void Security(const std::string& address, const std::string& detail, std::uint64_t count = 0) const;
  // Connections turned away or evicted at accept (seatless: summarised in a
  // flood, a report already counts many).
  void Refused(const RefusedConnections& refused) const;
  // The security event for an error that ended `peer`, if it is one (the
  // budget, the lag, the join grace, a message or text too large); and the
  // reason its close names.
  static std::string EndReason(const std::exception& error);
  // Records that security event, if it is one, and keeps the error as the
  // reason ConnectionClosed names (the first error only), under `rooms`'
  // lock, which the caller must not hold.
  void Ended(RoomTable& rooms, Peer& peer, const std::exception& error) const;

 private:
  AuditEvent About(AuditKind kind, Peer& peer) const;
  AuditTrail* const trail_;
};

}  // namespace tarn
