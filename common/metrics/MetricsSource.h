// What the metrics exporter reads from a relay, through a narrow interface:
// the relay's counters, a callback for the gauges, its limits, whether it
// accepts connections, the kinds of message the program tells apart and the
// program's name.
//
// Thread safety: plain data. The exporter reads `stats` and calls the
// callbacks on its own thread, one scrape at a time, while the relay's
// threads run.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "net/RelayLimits.h"
#include "stats/AuditStats.h"
#include "stats/RelayStats.h"

namespace tarn {

// The relay's state at the moment of a scrape, beside its counters.
struct RelayGauges {
  std::uint64_t connections_open = 0;
  std::uint64_t rooms_in_use = 0;
  std::uint64_t viewers = 0;         // viewer addresses in all rooms in use
  std::uint64_t buffered_bytes = 0;  // reserved for message bodies (MAX_BUFFERED_BYTES)
  double receiver_lag_seconds = 0;   // the age of the oldest frame waiting for any receiver
  std::uint64_t receiver_queued_bytes = 0;  // waiting in all receivers' send queues
  // The user store's pool of database connections; -1: no pool (not
  // exported).
  std::int64_t store_connections_open = -1;
  std::int64_t store_connections_idle = -1;
};

struct MetricsSource {
  // The value of the label `program` on every sample: "server" or "relay".
  std::string program;
  // The relay's counters; must outlive the exporter.
  const RelayStats& stats;
  // Reads the gauges; called on the exporter's thread, so it must be thread
  // safe and must not wait on anything that waits for a scrape.
  std::function<RelayGauges()> gauges;
  // The kinds whose messages and bytes are exported, in this order.
  std::vector<MessageKind> kinds;
  // Whether the login check counters are exported (Tarn_Server only).
  bool login_checks = false;
  // The limits in force, exported as gauges; called on the exporter's
  // thread. Empty: none exported.
  std::function<RelayLimits()> limits;
  // Whether the relay accepts connections now (/healthz answers 200 then,
  // 503 otherwise); called on the exporter's thread, so it must be thread
  // safe and cheap. Empty: always.
  std::function<bool()> accepting;
  // Why the relay cannot do all it should although it accepts connections
  // (Tarn_Server's user store down or without its schema), or empty when it
  // can: /readyz answers 503 with it. Called on the exporter's thread, so it
  // must be thread safe, cheap and never wait. Empty function: always ready.
  std::function<std::string()> not_ready;
  // The audit trail's counters, exported when set; must outlive the
  // exporter.
  const AuditStats* audit = nullptr;
};

}  // namespace tarn
