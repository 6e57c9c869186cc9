// The abuse scenario's attacks by peers that do not read what the server
// writes to them:
//
//   127.0.7.1           slow viewers beside an honest one, on a server of
//                       the scenario's own with SEND_TIMEOUT=5
//   127.0.31.1 to .4    room-list requests whose replies are never read
//   127.70.0.1 and up   rooms of an honest viewer beside late readers and
//                       a viewer that never reads, and a lone slow viewer,
//                       each peer from a /16 of its own, on a server of the
//                       scenario's own with the default settings
//
// Each closes every socket it opened before it returns and throws
// std::runtime_error when it cannot be played at all.
#pragma once

#include <chrono>
#include <optional>
#include <vector>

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
// read a reply; a `receive_buffer_bytes` above 0 is each one's SO_RCVBUF, so
// that the replies back up at once. The server's sockets (ss -tmn on its
// port) are read once the requests have stopped going out.
struct UnreadReplies {
  int connected = 0;
  int ended = 0;              // by the server before the reading
  int server_sockets = 0;     // ss lines on the server's port
  double receive_mib = 0;     // skmem rmem_alloc, all server sockets
  double send_mib = 0;        // skmem wmem_queued
  double send_queue_mib = 0;  // Send-Q (bytes not yet acknowledged)
  double receive_max_kib = 0;  // the most rmem_alloc of one socket
  double send_max_kib = 0;     // the most wmem_queued of one socket
  double receive_buffer_max_kib = 0;  // the largest rcv_buf (skmem rb) of one socket
  double requests_mib = 0;    // requests sent, all connections
  double seconds_to_stall = 0;
};
UnreadReplies AskWithoutReading(int port, int addresses, int per_address, int receive_buffer_bytes = 0);

// A host sends 256 KiB frames as fast as the server takes them to a room
// with an honest viewer that reads everything and, beside it,
// `late_readers` viewers that read each frame whole 90 ms after it began to
// arrive and `never_readers` that never read, for `duration`; every peer
// from a /16 block of its own. Times are from the host's first frame.
struct HonestBeside {
  double honest_mib_per_s = 0;                    // over the whole run
  double longest_gap_s = 0;                       // between two of its frames
  std::vector<std::optional<double>> others_ended_s;  // none: still connected at the end
};
HonestBeside PlayHonestBeside(int port, int room, int late_readers, int never_readers, std::chrono::seconds duration);

// A host sends 256 KiB frames as fast as the server takes them to the only
// viewer of its room, which reads 256 KiB a second, for `duration`. Whether
// (and when) the server ended it, and what it read.
struct LoneSlowViewer {
  std::optional<double> ended_s;
  double read_mib = 0;
};
LoneSlowViewer PlayLoneSlowViewer(int port, int room, std::chrono::seconds duration);

// The attacks, with their figures and goals (the slow viewers of R1 on a
// server started from the same program with SEND_TIMEOUT=5, the rooms of
// slow and late viewers on one with the default settings).
void RunReaderAttacks(const BenchOptions& options, Report& report);

}  // namespace tarn::bench
