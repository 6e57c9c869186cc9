// What a benchmark run is pointed at, from the command line:
//   tarn_bench --server-port P --server-pid PID --relay-port P --relay-pid PID
//              --socat PATH --login ID,PASSWORD [--scenarios LIST] [--quick]
//              [--attempts N] [--quiet-percent P] [--hammer-seconds S]
//              [--metrics-server-port P --metrics-server-pid PID
//               --metrics-relay-port P --metrics-relay-pid PID --scrape PORT,PORT]
//              [--lag-server-port P --lag-server-pid PID] [--slowfan-fps N]
//              [--baseline-name REF --baseline-server-port P --baseline-server-pid PID
//               --baseline-relay-port P --baseline-relay-pid PID]
//   tarn_bench --free-ports N        prints N ports that are free now
// scripts/bench.sh starts the servers and passes these.
#pragma once

#include <set>
#include <string>
#include <vector>

namespace tarn::bench {

struct BenchOptions {
  int server_port = 0;  // Tarn_Server; 0: not running
  int server_pid = 0;
  int relay_port = 0;  // Tarn_Relay; 0: not running (its references still run)
  int relay_pid = 0;
  std::string socat_path = "/usr/bin/socat";
  std::string login_id;
  std::string login_password;
  // file, rtt, fanout, slowfan, scale, idle, login, abuse
  std::set<std::string> scenarios{"file", "rtt", "fanout", "slowfan", "scale", "idle", "login", "abuse"};
  bool quick = false;  // smaller counts, for profiling under valgrind
  // A scenario during which other programs took more than quiet_percent of
  // all cores is run again, up to `attempts` times in all; the quietest
  // attempt is reported. The abuse scenario runs once: its goals are limits,
  // not speeds, and one run of it takes minutes.
  int attempts = 3;
  double quiet_percent = 10;
  // How long the abuse scenario hammers one address with wrong passwords;
  // its verifications are counted after the first min(60 s, half of it).
  // 0: 120 s, or 20 s with `quick`.
  int hammer_seconds = 0;
  int free_ports = 0;  // > 0: print that many free ports and stop
  // The same programs with METRICS_ADDRESS set (scripts/bench.sh --metrics):
  // the file relay and round trip scenarios measure them as well, taking
  // turns with the others. 0: not running.
  int metrics_server_port = 0;
  int metrics_server_pid = 0;
  int metrics_relay_port = 0;
  int metrics_relay_pid = 0;
  // Ports on 127.0.0.1 whose /metrics is fetched once a second while the
  // scenarios run, as Prometheus would.
  std::vector<int> scrape_ports;
  // A Tarn_Server with MAX_RECEIVER_LAG_SECONDS set (scripts/bench.sh starts
  // it): the slow-viewer fan-out measures it. 0: not running.
  int lag_server_port = 0;
  int lag_server_pid = 0;
  // The pace of the slow-viewer fan-out's host, in 64 KiB frames a second;
  // 0: as fast as the server takes them. Under a lag limit the sender never
  // waits, so a host faster than a fast viewer fills that viewer's queue
  // too, and it is ended as the slow one is: the default pace stays well
  // below what a fast viewer takes.
  int slowfan_frames_per_second = 500;
  // The programs built from an earlier revision (scripts/bench.sh
  // --baseline REF): file, rtt, fanout, slowfan and idle measure them beside
  // today's, taking turns with them. Ports 0: not running.
  std::string baseline_name;  // the revision, as the rows name it
  int baseline_server_port = 0;
  int baseline_server_pid = 0;
  int baseline_relay_port = 0;
  int baseline_relay_pid = 0;
};

// The path name of `program` ("Tarn_Server", "Tarn_Relay") built from the
// baseline revision: "Tarn_Server (baseline 192d998)".
std::string BaselinePath(const BenchOptions& options, const std::string& program);

// Parses `args` (without the program name). Throws std::invalid_argument
// with a message for a word it does not know or a value that is missing.
BenchOptions ParseBenchOptions(const std::vector<std::string>& args);

// The usage text.
std::string BenchUsage();

}  // namespace tarn::bench
