// The abuse scenario's attack on the connection table: 4 addresses x 250
// connections (127.41.1.1 to 127.41.4.1) fill a Tarn_Server of the scenario's own
// with MAX_CONNECTIONS=1000 and never join a room nor log in; whichever of
// them the server ends is opened again at once, as a persistent attacker
// would. Beside them an honest host and viewer (127.0.41.100) meet in a room
// and pass a frame, five times. Played three times: idle connections,
// connections that each ask for the room list on a server with
// JOIN_GRACE_SECONDS=5, and 5 addresses (127.50.0.1 to 127.54.0.1) x 200
// connections each claiming a room as its host.
//
// Then a botnet at a table of the default size, against a Tarn_Server and a
// Tarn_Relay of their own: 79 addresses, each in a /16 of its own
// (127.100.0.1 to 127.178.0.1), x 256 connections (fewer when this process
// has fewer descriptors: the table then is the same share of the crowd as
// 19,936 of 20,224), each sending one host join for rooms 1 to 50; the
// honest pairs meet in rooms 60 to 64 while a host waits in room 59.
//
// Closes every socket it opened and stops its server before it returns.
#pragma once

#include "BenchOptions.h"
#include "Report.h"

namespace tarn::bench {

// Every round, each reported beside its figure before the server ended
// connections that had not joined to make room, and its goal.
void RunFullTableAttacks(const BenchOptions& options, Report& report);

}  // namespace tarn::bench
