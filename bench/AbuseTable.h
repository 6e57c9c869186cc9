// The abuse scenario's attack on the connection table: 4 addresses x 250
// connections (127.41.1.1 to 127.41.4.1) fill a Tarn_Server of the scenario's own
// with MAX_CONNECTIONS=1000 and never join a room nor log in; whichever of
// them the server ends is opened again at once, as a persistent attacker
// would. Beside them an honest host and viewer (127.0.41.100) meet in a room
// and pass a frame, five times. Played twice: idle connections, and
// connections that each ask for the room list on a server with
// JOIN_GRACE_SECONDS=5.
//
// Closes every socket it opened and stops its server before it returns.
#pragma once

#include "BenchOptions.h"
#include "Report.h"

namespace tarn::bench {

// Both rounds, each reported beside its figure before the server ended
// connections that had not joined to make room, and its goal.
void RunFullTableAttacks(const BenchOptions& options, Report& report);

}  // namespace tarn::bench
