// Bounds that protect a relay from what the network sends it.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "limits/ConnectionLimiter.h"
#include "limits/MemoryBudget.h"
#include "net/ConnectionServer.h"

namespace tarn {

struct RelayLimits {
  // A text or payload announced above this many bytes ends the connection
  // (0: no bound).
  std::uint64_t max_message_bytes = 64 * 1024 * 1024;
  // A join or login text (the texts a relay splits itself) announced above
  // this many bytes ends the connection as well (0: only max_message_bytes).
  std::uint64_t max_text_bytes = 64 * 1024;
  // A frame not written whole to a receiver this long after its write began
  // ends that receiver's connection (0: wait for ever).
  std::chrono::seconds send_timeout{30};
  // Bytes waiting for one receiver at most; a sender whose frame does not fit
  // waits for room (0: no bound).
  std::uint64_t max_receiver_queue_bytes = SendLimits::Values{}.max_queue_bytes;
  // > 0: a receiver whose oldest frame has waited this many seconds is
  // ended, alone in its room or not.
  std::chrono::seconds max_receiver_lag{0};
  // > 0: a viewer whose full queue has kept its host waiting this many
  // seconds while another viewer of the room was caught up is ended (see
  // SendQueue: a share of that time is forgiven). A viewer alone, or behind
  // with all the others, paces its host.
  std::chrono::seconds max_viewer_holdback = SendLimits::Values{}.max_holdback;
  // Connections in all and from one address; those beyond are closed as soon
  // as they are accepted.
  ConnectionLimits connections{
      .max_connections = 0, .max_connections_per_address = 256, .max_connections_per_block = 1024};
  // Viewers one room may hold (the file relay: parties beyond the first); a
  // join beyond them is refused and its connection ended (0: no bound). With
  // it, the seats of a relay are bounded far below its connections.
  std::uint32_t max_viewers_per_room = 64;
  // The memory that message bodies being read and forwarded may hold, over
  // all connections, counted as the bytes arrive; when a growth would pass
  // it, the holders making the least progress are ended first (0: no budget).
  std::uint64_t max_buffered_bytes = 0;
  // A connection that has neither joined a room nor passed a login check
  // this long after it connected is ended (0: never).
  std::chrono::seconds join_grace{0};
  // The log lines that one source address may cause, a second, after a burst
  // of PeerLogBudget::kBurstSeconds times as many; beyond, they are counted
  // and reported once a second (0: no limit).
  std::uint32_t log_lines_per_second = 20;
  // The log lines that all sources together may cause, a second, after a
  // burst of PeerLogBudget::kBurstSeconds times as many; lines about seated
  // members pass it. Beyond, they are counted and summed up once a second
  // (0: no ceiling).
  std::uint32_t log_lines_per_second_total = 200;
  // The local address the relay listens on ("0.0.0.0": every IPv4 address;
  // "::": every address of both families). Read at start only.
  std::string listen_address = "0.0.0.0";
  // IPv6 sources share the per-address limits (connections, log lines, the
  // login penalty and turns) per block of this many leading bits; IPv4
  // sources are counted per address. Read at start only.
  int ipv6_prefix_length = kDefaultIpv6PrefixLength;
};

// The options of a relay's connection server on `default_port` under these
// limits, the message bodies charged to `budget` (which must outlive it).
inline ServerOptions RelayServerOptions(std::int32_t default_port, const RelayLimits& limits, MemoryBudget& budget) {
  return ServerOptions{
      .default_port = default_port,
      .listen_address = limits.listen_address,
      .ipv6_prefix_length = limits.ipv6_prefix_length,
      .connection = {.send_timeout = limits.send_timeout,
                     .max_queue_bytes = limits.max_receiver_queue_bytes,
                     .max_lag = limits.max_receiver_lag,
                     .max_holdback = limits.max_viewer_holdback,
                     .budget = &budget,
                     .join_grace = limits.join_grace},
      .limits = limits.connections,
  };
}

// The limits of writes to peers among `limits`.
inline SendLimits::Values SendLimitsOf(const RelayLimits& limits) {
  return {.send_timeout = limits.send_timeout,
          .max_queue_bytes = limits.max_receiver_queue_bytes,
          .max_lag = limits.max_receiver_lag,
          .max_holdback = limits.max_viewer_holdback};
}

}  // namespace tarn
