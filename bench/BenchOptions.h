// What a benchmark run is pointed at, from the command line:
//   tarn_bench --server-port P --server-pid PID --relay-port P --relay-pid PID
//              --socat PATH --login ID,PASSWORD [--scenarios LIST] [--quick]
//              [--attempts N] [--quiet-percent P] [--hammer-seconds S]
//              [--metrics-server-port P --metrics-server-pid PID
//               --metrics-relay-port P --metrics-relay-pid PID --scrape PORT,PORT]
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
  // file, rtt, fanout, scale, idle, login, abuse
  std::set<std::string> scenarios{"file", "rtt", "fanout", "scale", "idle", "login", "abuse"};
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
};

// Parses `args` (without the program name). Throws std::invalid_argument
// with a message for a word it does not know or a value that is missing.
BenchOptions ParseBenchOptions(const std::vector<std::string>& args);

// The usage text.
std::string BenchUsage();

}  // namespace tarn::bench
