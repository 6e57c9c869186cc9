// What every relay is made of beneath its protocol, and what every relay does
// alike: the limits in force, the log budget, the memory budget of message
// bodies, the room table and the connection server; the connect, disconnect,
// error and refusal lines; a reload of the limits; the rooms in use.
//
// A relay holds its RelayCore as its last member, and the core holds the
// server as its own last member: the server's destructor stops every peer
// thread before the rooms, the budgets and the relay's other members go.
//
// Thread safety: every method is thread safe; the parts it hands out say
// what they promise.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "limits/MemoryBudget.h"
#include "limits/PeerLogBudget.h"
#include "log/LogSink.h"
#include "net/ConnectionServer.h"
#include "net/Peer.h"
#include "net/RelayLimits.h"
#include "net/RelayLimitsInForce.h"
#include "rooms/RoomTable.h"

namespace tarn {

class RelayCore {
 public:
  // A core whose server runs `relay`'s handlers (HandlersOf) on `default_port`
  // unless a binding is added, inactive until FServer().SetActive(true).
  // `relay` and `log` must outlive the core.
  template <class Relay>
  RelayCore(Relay* relay, LogSink& log, std::int32_t default_port, const RelayLimits& limits)
      : RelayCore(HandlersOf(relay), log, default_port, limits) {}
  RelayCore(ServerHandlers handlers, LogSink& log, std::int32_t default_port, const RelayLimits& limits);
  RelayCore(const RelayCore&) = delete;
  RelayCore& operator=(const RelayCore&) = delete;

  ConnectionServer& server() { return server_; }
  RoomTable& rooms() { return rooms_; }
  // The log lines a peer can cause at will go through it, charged to the
  // peer's source (SourceKeyOf).
  PeerLogBudget& log_budget() { return log_budget_; }
  const RelayLimitsInForce& limits() const { return limits_; }
  const MemoryBudget& budget() const { return budget_; }

  // Puts new limits in force without ending any connection: the message and
  // text bounds for the next message read, the send limits for the next
  // write, the connection limits and the join grace for the connections
  // accepted from now on, the memory budget for the next charge, the log
  // budget's rate from now on.
  void ApplyLimits(const RelayLimits& limits);
  // The rooms in use, copied out under the room lock.
  std::vector<RoomStatus> RoomsInUse();

  // Whether a room holding `viewers` viewers has no seat left for one more
  // (MAX_VIEWERS_PER_ROOM in force).
  bool RoomIsFull(std::size_t viewers) const;
  // Logs the refusal of a join to a full room, "A N 번방 입장 거부(방당 최대
  // 시청자 수 M)", and ends the connection as if the peer had closed it (no
  // reply exists for a refused join).
  void RefuseFullRoom(Peer& peer, std::int32_t room);

  // `line`, charged to the log budget of the peer's source; the ceiling for
  // all lines applies unless the peer holds a seat now (a host or a viewer of
  // a room), or `ceiling` says so (an operator's action, a member whose seat
  // the very event logged took away). Lines a peer's messages cause pass
  // kApplies whatever its seat: a seat exempts the lines about the seat
  // (joins, leaves, the connection's end), never a flood of messages.
  // Throws what the log throws.
  void LogFor(Peer& peer, const std::string& line);
  void LogFor(Peer& peer, LogCeiling ceiling, const std::string& line);
  // The connect line of `peer` (A 접속 성공), charged with its disconnect
  // line to come (PeerLogBudget::AdmitPair). Called on the peer's own thread.
  void LogConnect(Peer& peer);
  // The disconnect line (A 접속 종료): logged exactly when the peer's connect
  // line was, else counted as left out with it, so the log's connects and
  // closes stay in balance. Called on the peer's own thread.
  // The error line (A 접속 예외:...) of `peer` and the lines of connections
  // turned away at accept go through the budget (the peer's seat deciding
  // the ceiling as in LogFor). A failure to build or add any of them is
  // swallowed, so the caller's leave processing runs whatever happens.
  void LogDisconnect(Peer& peer) noexcept;
  void LogError(Peer& peer, const std::exception& error) noexcept;
  void LogRefused(const RefusedConnections& refused) noexcept;
  // The line `build()` makes, charged to the source of `peer` (its seat
  // deciding the ceiling as in LogFor) or of `address` (a peer's address;
  // the ceiling applies unless `ceiling` exempts it); a failure to build or
  // add it is swallowed.
  template <class Build>
  void LogQuietlyFor(Peer& peer, Build&& build) noexcept {
    LogQuietlyFor(peer.address(), CeilingFor(peer), std::forward<Build>(build));
  }
  template <class Build>
  void LogQuietlyFor(const std::string& address, LogCeiling ceiling, Build&& build) noexcept {
    try {
      log_budget_.AddLogLineQuietly(server_.SourceKeyOf(address), ceiling, std::forward<Build>(build));
    } catch (...) {
      // The source key could not be made: the line is lost, the leave goes on.
    }
  }
  template <class Build>
  void LogQuietlyFor(const std::string& address, Build&& build) noexcept {
    LogQuietlyFor(address, LogCeiling::kApplies, std::forward<Build>(build));
  }
  // Whether the ceiling for all lines holds a line about `peer` back: not
  // while it holds a seat.
  static LogCeiling CeilingFor(Peer& peer) {
    return peer.connection().seated() ? LogCeiling::kExempt : LogCeiling::kApplies;
  }

 private:
  RelayLimitsInForce limits_;
  PeerLogBudget log_budget_;
  // Outlives every connection charged to it, those still in room lists too.
  MemoryBudget budget_;
  // Before the server: its destructor still runs leave processing, which
  // needs the rooms.
  RoomTable rooms_;  // also guards every peer's TUserClient
  ConnectionServer server_;  // last: its threads use everything above
};

}  // namespace tarn
