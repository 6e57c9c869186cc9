// The abuse scenario's attacks by peers that do not read what the server
// writes to them:
//
//   127.0.7.1           slow viewers beside an honest one, on a server of
//                       the scenario's own with SEND_TIMEOUT=5
//   127.0.31.1 to .4    room-list requests whose replies are never read
//
// Each closes every socket it opened before it returns and throws
// std::runtime_error when it cannot be played at all.
#pragma once

#include <chrono>
#include <optional>

#include "BenchOptions.h"
#include "Report.h"

namespace tarn::bench {

// A host sends 2 MiB frames for as long as it can (at most `duration`) to a
// room with three viewers: one that reads everything, one that never reads,
// one that reads 64 KiB every 2 s. Times are from the host's first frame.
struct SlowViewers {
  std::optional<double> never_reader_ended_s;    // none: still connected at the end
  std::optional<double> trickle_reader_ended_s;  // none: still connected at the end
  double honest_mib = 0;                         // what the honest viewer got in all
  double honest_mib_after = 0;                   // of that, after both slow ones ended
  double seconds_after = 0;                      // from the later end to the run's end
  double seconds = 0;                            // the whole run
};
SlowViewers PlaySlowViewers(int port, std::chrono::seconds duration);

// `per_address` connections from each of `addresses` source addresses ask
// for the room list as fast as their sockets take the requests and never
// read a reply. The server's sockets (ss -tmn on its port) are read once the
// requests have stopped going out.
struct UnreadReplies {
  int connected = 0;
  int ended = 0;              // by the server before the reading
  int server_sockets = 0;     // ss lines on the server's port
  double receive_mib = 0;     // skmem rmem_alloc, all server sockets
  double send_mib = 0;        // skmem wmem_queued
  double send_queue_mib = 0;  // Send-Q (bytes not yet acknowledged)
  double requests_mib = 0;    // requests sent, all connections
  double seconds_to_stall = 0;
};
UnreadReplies AskWithoutReading(int port, int addresses, int per_address);

// Both attacks, with their figures and goals (the slow viewers on a server
// started from the same program with SEND_TIMEOUT=5).
void RunReaderAttacks(const BenchOptions& options, Report& report);

}  // namespace tarn::bench
