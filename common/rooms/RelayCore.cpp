#include "rooms/RelayCore.h"

#include <utility>

#include "rooms/PeerLog.h"

namespace tarn {

// The members are built in declaration order, which matters here: the server's options are made
// from budget_, so it has to exist first.
RelayCore::RelayCore(ServerHandlers handlers, LogSink& log, std::int32_t default_port, const RelayLimits& limits)
    : limits_(limits),
      log_budget_(log, limits.log_lines_per_second),
      budget_(limits.max_buffered_bytes),
      server_(std::move(handlers), RelayServerOptions(default_port, limits, budget_)) {
  log_budget_.SetTotalRate(limits.log_lines_per_second_total);
}

// The parts are updated one after another under no common lock, so for a moment other threads can
// meet new limits in one part and old ones in the next.
void RelayCore::ApplyLimits(const RelayLimits& limits) {
  limits_.Set(limits);
  budget_.SetLimit(limits.max_buffered_bytes);
  log_budget_.SetRate(limits.log_lines_per_second);
  log_budget_.SetTotalRate(limits.log_lines_per_second_total);
  server_.ApplyLimits(limits.connections, SendLimitsOf(limits), limits.join_grace);
}

std::vector<RoomStatus> RelayCore::RoomsInUse() {
  // The guard lives until the result has been built, so the copy shows all rooms under one hold of
  // the lock.
  auto rooms = rooms_.Lock();
  return rooms.Statuses();
}

bool RelayCore::RoomIsFull(std::size_t viewers) const {
  const std::uint32_t max_viewers = limits_.max_viewers_per_room();
  // 0 means no limit. With a limit of 5, four viewers leave a seat and five do not; >= also covers
  // a room already above a limit lowered by a reload.
  return max_viewers != 0 && viewers >= max_viewers;
}

void RelayCore::RefuseFullRoom(Peer& peer, std::int32_t room) {
  LogFor(peer, peer.address() + " " + std::to_string(room) + " 번방 입장 거부(방당 최대 시청자 수 " +
                   std::to_string(limits_.max_viewers_per_room()) + ")");
  peer.connection().Shutdown();
}

void RelayCore::LogFor(Peer& peer, const std::string& line) { LogFor(peer, CeilingFor(peer), line); }

void RelayCore::LogFor(Peer& peer, LogCeiling ceiling, const std::string& line) {
  log_budget_.AddLogLine(server_.SourceKeyOf(peer), ceiling, line);
}

void RelayCore::LogConnect(Peer& peer) {
  peer.set_connect_line(log_budget_.AddPairOpening(server_.SourceKeyOf(peer), CeilingFor(peer), ConnectLine(peer)));
}

void RelayCore::LogDisconnect(Peer& peer) noexcept {
  try {
    // Paid for with the connect line: the two stand in the log together or
    // are left out together.
    log_budget_.AddPairClosingQuietly(server_.SourceKeyOf(peer), peer.connect_line(),
                                      [&] { return DisconnectLine(peer); });
  } catch (...) {
    // The source key could not be made: the line is lost, the leave goes on.
  }
}

void RelayCore::LogError(Peer& peer, const std::exception& error) noexcept {
  LogQuietlyFor(peer, [&] { return ErrorLine(peer, error); });
}

void RelayCore::LogRefused(const RefusedConnections& refused) noexcept {
  log_budget_.AddLogLineQuietly(server_.SourceKeyOf(refused.address), [&] { return RefusedLine(refused); });
}

}  // namespace tarn
