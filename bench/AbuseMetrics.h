// The abuse scenario's attack on the metrics endpoint: a Tarn_Server of the
// scenario's own with METRICS_ADDRESS=127.0.0.1:PORT, and requests that are
// started and never finished (half a head, then nothing), each opened again
// as soon as the endpoint ends it, as a persistent attacker would: 50 from
// one address (127.0.42.1), then 50 from each of 16 addresses (127.0.43.1 to
// .16: more than the endpoint holds in all). Beside them a scrape from
// 127.0.42.100 every second, five times a round, so that the tries span the
// endpoint's 3 s head time-out: its time from the connect to the last byte
// of a 200 answer.
//
// Closes every socket it opened and stops its server before it returns.
#pragma once

#include "BenchOptions.h"
#include "Report.h"

namespace tarn::bench {

// Both rounds, each reported beside its figure before the endpoint had a
// listener of its own, and its goal.
void RunMetricsHoldAttacks(const BenchOptions& options, Report& report);

}  // namespace tarn::bench
