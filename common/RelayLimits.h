// Bounds that protect a relay from what the network sends it.
#pragma once

#include <chrono>
#include <cstdint>

namespace tarn {

struct RelayLimits {
  // A text or payload announced above this many bytes ends the connection
  // (0: no bound).
  std::uint64_t max_message_bytes = 64 * 1024 * 1024;
  // A write to a peer that makes no progress for this long ends that peer's
  // connection (0: wait for ever).
  std::chrono::seconds send_timeout{30};
};

}  // namespace tarn
