#include "rooms/RelayCore.h"

#include <utility>

#include "rooms/PeerLog.h"

namespace tarn {

RelayCore::RelayCore(ServerHandlers handlers, LogSink& log, std::int32_t default_port, const RelayLimits& limits)
    : limits_(limits),
      log_budget_(log, limits.log_lines_per_second),
      budget_(limits.max_buffered_bytes),
      server_(std::move(handlers), RelayServerOptions(default_port, limits, budget_)) {}

void RelayCore::ApplyLimits(const RelayLimits& limits) {
  limits_.Set(limits);
  budget_.SetLimit(limits.max_buffered_bytes);
  log_budget_.SetRate(limits.log_lines_per_second);
  server_.ApplyLimits(limits.connections, SendLimitsOf(limits), limits.join_grace);
}

std::vector<RoomStatus> RelayCore::RoomsInUse() {
  auto rooms = rooms_.Lock();
  return rooms.Statuses();
}

void RelayCore::LogFor(const Peer& peer, const std::string& line) {
  log_budget_.AddLogLine(server_.SourceKeyOf(peer), line);
}

void RelayCore::LogConnect(const Peer& peer) { LogFor(peer, ConnectLine(peer)); }

void RelayCore::LogDisconnect(const Peer& peer) noexcept {
  log_budget_.AddLogLineQuietly(server_.SourceKeyOf(peer), [&] { return DisconnectLine(peer); });
}

void RelayCore::LogError(const Peer& peer, const std::exception& error) noexcept {
  log_budget_.AddLogLineQuietly(server_.SourceKeyOf(peer), [&] { return ErrorLine(peer, error); });
}

void RelayCore::LogRefused(const RefusedConnections& refused) noexcept {
  log_budget_.AddLogLineQuietly(server_.SourceKeyOf(refused.address), [&] { return RefusedLine(refused); });
}

}  // namespace tarn
