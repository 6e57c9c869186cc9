// The metrics of each program: Tarn_Server's control relay and Tarn_Relay's
// file relay, which kinds of message each tells apart, and their gauges read
// from the relay at scrape time. With StartMetrics (MetricsExporter.h,
// included), all that a program's main needs.
//
// Thread safety: the functions keep no state; the source they make reads
// the relay from the exporter's thread through the relay's thread-safe
// methods (FServer().Stats(), Connections() and IsActive(), RoomsInUse(),
// Budget(), Limits()).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "metrics/MetricsExporter.h"
#include "metrics/MetricsSource.h"
#include "stats/RelayStats.h"

namespace tarn {

enum class MetricsProgram {
  kServer,  // Tarn_Server: program="server", join, room_list, host_data, control_event,
            // file_handshake, login_check, other; the login checks
  kRelay,   // Tarn_Relay: program="relay", join, text, chunk, other
};

// The gauges out of what a relay reports: `rooms` as RoomsInUse() copies
// them (viewers: their viewer addresses added up), `backlog` as
// ConnectionServer::LargestBacklog gives it.
RelayGauges MakeRelayGauges(std::size_t connections_open, const std::vector<RoomStatus>& rooms,
                            std::uint64_t buffered_bytes, const ReceiverBacklog& backlog);

// The source of `program`'s metrics, reading `stats` and `gauges`.
MetricsSource ProgramMetrics(MetricsProgram program, const RelayStats& stats, std::function<RelayGauges()> gauges);

// The source of the metrics of `relay`, a ControlRelay or a FileRelay, which
// must outlive the exporter that reads it.
template <class Relay>
MetricsSource RelayMetricsSource(Relay& relay, MetricsProgram program) {
  MetricsSource source = ProgramMetrics(program, relay.FServer().Stats(), [&relay] {
    return MakeRelayGauges(relay.FServer().Connections(), relay.RoomsInUse(), relay.Budget().Reserved(),
                           relay.FServer().LargestBacklog());
  });
  source.limits = [&relay] { return relay.Limits(); };
  source.accepting = [&relay] { return relay.FServer().IsActive(); };
  source.audit = relay.AuditCounters();
  return source;
}

}  // namespace tarn
