// The abuse scenario's attacks on the operator log (AbuseLogs.cpp):
//
//   127.0.4.1 to .3     one address each flooding the log of the server that
//                       scripts/bench.sh started (its standard output a file)
//   127.0.3.x           many addresses flooding a server of the scenario's
//                       own whose standard output is a pipe nobody reads
//   127.B.C.1           1,000 addresses (B 2 to 251, C 1 to 4) flooding the
//                       log of a server of the scenario's own, beside an
//                       honest pair from 127.1.0.100
//
// Each closes every socket it opened before it returns; an attack that
// cannot be played is reported as failed in its row.
#pragma once

#include "BenchOptions.h"
#include "Report.h"

namespace tarn::bench {

// Adds to `report` the log lines a second that one flooding address causes
// (control events to a room without a list, file states from a host,
// connect/close churn), and the RSS of a server whose standard output is not
// read during a 15 s flood, and the lines a second in all that 1,000
// flooding addresses cause (with whether an honest pair meeting meanwhile is
// logged in full), each beside its figure before the log had its bounds and
// its goal.
void RunLogFloods(const BenchOptions& options, Report& report);

}  // namespace tarn::bench
