// The scenarios of a benchmark run. Each measures Tarn beside its reference
// in the same run and adds its figures and targets to the report; a scenario
// that fails reports why and the run goes on with the next.
#pragma once

#include "BenchOptions.h"
#include "Report.h"

namespace tarn::bench {

// 1 GiB as 1 MiB chunks through Tarn_Relay, socat (default and -b 65536) and
// a direct connection.
void RunFileThroughput(const BenchOptions& options, Report& report);

// Control event out, 64 bytes of host data back, through Tarn_Server, socat
// and a direct connection.
void RunControlRoundTrip(const BenchOptions& options, Report& report);

// A host's 256 KiB and 64 KiB frames to 1, 4 and 16 viewers of Tarn_Server
// (and of the baseline's, when given).
void RunFanOut(const BenchOptions& options, Report& report);

// A host's 64 KiB frames to 2 fast viewers for a fixed time, without and then
// with a third viewer that reads 256 KiB a second: each fast viewer's rate in
// both runs, on the lag-limited Tarn_Server, today's defaults and the
// baseline's.
void RunSlowViewerFanOut(const BenchOptions& options, Report& report);

// 100 rooms of a host and 4 viewers at 10 frames a second of 64 KiB.
void RunScale(const BenchOptions& options, Report& report);

// 2,000 idle connections to Tarn_Server (and the baseline's): RSS and
// threads per connection.
void RunIdleConnections(const BenchOptions& options, Report& report);

// Login checks per second with 1 and 8 clients.
void RunLoginChecks(const BenchOptions& options, Report& report);

// Attacks on Tarn_Server's default settings (failed-login timing, password
// hammering, huge stalled payloads, a connection flood), each beside the
// figure measured before the server had limits and its goal. Minutes long.
void RunAbuse(const BenchOptions& options, Report& report);

}  // namespace tarn::bench
