/*
 * Gathers what a relay reports into one set of gauges, and pairs each program's name, counters and
 * gauge function with the message kinds it publishes. RelayMetricsSource calls both functions,
 * then fills in the limits, the accepting check and the audit counters left empty here.
 */
#include "metrics/RelayMetrics.h"

#include <utility>

namespace tarn {

RelayGauges MakeRelayGauges(std::size_t connections_open, const std::vector<RoomStatus>& rooms,
                            std::uint64_t buffered_bytes, const ReceiverBacklog& backlog) {
  RelayGauges gauges;
  gauges.connections_open = connections_open;
  gauges.rooms_in_use = rooms.size();
  // Rooms with 2 and 3 addresses add 5; an address present in two rooms counts twice.
  for (const RoomStatus& room : rooms) gauges.viewers += room.viewer_addresses.size();
  gauges.buffered_bytes = buffered_bytes;
  // Keeps fractions of a second: an age of 1500 ms gives 1.5.
  gauges.receiver_lag_seconds = std::chrono::duration<double>(backlog.oldest_age).count();
  gauges.receiver_queued_bytes = backlog.total_bytes;
  return gauges;
}

MetricsSource ProgramMetrics(MetricsProgram program, const RelayStats& stats, std::function<RelayGauges()> gauges) {
  if (program == MetricsProgram::kServer) {
    return MetricsSource{"server", stats, std::move(gauges),
                         {MessageKind::kJoin, MessageKind::kRoomList, MessageKind::kHostData,
                          MessageKind::kControlEvent, MessageKind::kFileHandshake, MessageKind::kLoginCheck,
                          MessageKind::kOther},
                         /*login_checks=*/true, /*limits=*/{}, /*accepting=*/{}, /*not_ready=*/{}};
  }
  return MetricsSource{"relay", stats, std::move(gauges),
                       {MessageKind::kJoin, MessageKind::kText, MessageKind::kChunk, MessageKind::kOther},
                       /*login_checks=*/false, /*limits=*/{}, /*accepting=*/{}, /*not_ready=*/{}};
}

}  // namespace tarn
