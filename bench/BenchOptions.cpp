/*
 * Turns the command-line words of a benchmark run into one BenchOptions, starting from the
 * struct's defaults and overwriting a field for each option given. A single left-to-right pass
 * does the work, passing comma-separated values to small helpers that split them. Bad input leaves
 * as an exception, so a caller gets either a complete result or none. Beside the parser stand two
 * text builders, one for the row names of baseline programs and one for the usage text, which is
 * returned and not printed.
 */
#include "BenchOptions.h"

#include <algorithm>
#include <sstream>
#include <stdexcept>

namespace tarn::bench {
namespace {

// A new scenario has to be added here, in the default set of BenchOptions::scenarios and in the
// usage text, or it is refused, not run by default or not listed.
const std::set<std::string> kKnownScenarios{"file", "rtt", "fanout", "slowfan", "scale", "idle", "login", "abuse"};

// Duplicates collapse in the set, and an empty text gives an empty set. An empty item between
// commas is refused: "file,,rtt" throws for '', while the trailing comma of "file," adds no item.
std::set<std::string> ParseScenarioList(const std::string& text) {
  std::set<std::string> scenarios;
  std::istringstream items(text);
  for (std::string item; std::getline(items, item, ',');) {
    if (!kKnownScenarios.count(item)) throw std::invalid_argument("unknown scenario '" + item + "'");
    scenarios.insert(item);
  }
  return scenarios;
}

// Splits "ID,PASSWORD" at its first comma.
void ParseLogin(const std::string& text, BenchOptions& options) {
  const auto comma = text.find(',');
  if (comma == std::string::npos) throw std::invalid_argument("--login takes ID,PASSWORD");
  // Splitting at the first comma lets a password hold commas, but not an ID: "a,b,c" gives ID "a"
  // and password "b,c". Either part may be empty.
  options.login_id = text.substr(0, comma);
  options.login_password = text.substr(comma + 1);
}

// "9107,9108" as ports.
std::vector<int> ParsePortList(const std::string& text) {
  std::vector<int> ports;
  std::istringstream items(text);
  // An item that does not start with a number makes std::stoi throw, which ends the whole parse.
  for (std::string item; std::getline(items, item, ',');) ports.push_back(std::stoi(item));
  return ports;
}

}  // namespace

BenchOptions ParseBenchOptions(const std::vector<std::string>& args) {
  BenchOptions options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& word = args[i];
    // Handled before the check for a following word, because this is the one option that takes no
    // value.
    if (word == "--quick") {
      options.quick = true;
      continue;
    }
    if (i + 1 >= args.size()) throw std::invalid_argument(word + " needs a value");
    // Moves past the value, so the loop's own increment lands on the next option. The value is
    // taken as it stands, even if it begins with "--".
    const std::string& value = args[++i];
    if (word == "--server-port") {
      options.server_port = std::stoi(value);
    } else if (word == "--server-pid") {
      options.server_pid = std::stoi(value);
    } else if (word == "--relay-port") {
      options.relay_port = std::stoi(value);
    } else if (word == "--relay-pid") {
      options.relay_pid = std::stoi(value);
    } else if (word == "--socat") {
      options.socat_path = value;
    } else if (word == "--login") {
      ParseLogin(value, options);
    } else if (word == "--scenarios") {
      // Replaces the default set instead of adding to it.
      options.scenarios = ParseScenarioList(value);
    } else if (word == "--attempts") {
      // Zero and negative counts become 1, so a scenario gets at least one attempt.
      options.attempts = std::max(1, std::stoi(value));
    } else if (word == "--quiet-percent") {
      options.quiet_percent = std::stod(value);
    } else if (word == "--hammer-seconds") {
      // The floor of 2 also applies to an explicit 0, which becomes 2 seconds; the default length
      // that 0 stands for is chosen only by omitting the option.
      options.hammer_seconds = std::max(2, std::stoi(value));
    } else if (word == "--free-ports") {
      options.free_ports = std::stoi(value);
    } else if (word == "--metrics-server-port") {
      options.metrics_server_port = std::stoi(value);
    } else if (word == "--metrics-server-pid") {
      options.metrics_server_pid = std::stoi(value);
    } else if (word == "--metrics-relay-port") {
      options.metrics_relay_port = std::stoi(value);
    } else if (word == "--metrics-relay-pid") {
      options.metrics_relay_pid = std::stoi(value);
    } else if (word == "--scrape") {
      options.scrape_ports = ParsePortList(value);
    } else if (word == "--lag-server-port") {
      options.lag_server_port = std::stoi(value);
    } else if (word == "--lag-server-pid") {
      options.lag_server_pid = std::stoi(value);
    } else if (word == "--slowfan-fps") {
      // Negative paces become 0, which means unpaced.
      options.slowfan_frames_per_second = std::max(0, std::stoi(value));
    } else if (word == "--baseline-name") {
      options.baseline_name = value;
    } else if (word == "--baseline-server-port") {
      options.baseline_server_port = std::stoi(value);
    } else if (word == "--baseline-server-pid") {
      options.baseline_server_pid = std::stoi(value);
    } else if (word == "--baseline-relay-port") {
      options.baseline_relay_port = std::stoi(value);
    } else if (word == "--baseline-relay-pid") {
      options.baseline_relay_pid = std::stoi(value);
    } else {
      throw std::invalid_argument("unknown option " + word);
    }
  }
  return options;
}

std::string BaselinePath(const BenchOptions& options, const std::string& program) {
  // A missing baseline name shows as "?", as in "Tarn_Relay (baseline ?)".
  return program + " (baseline " + (options.baseline_name.empty() ? "?" : options.baseline_name) + ")";
}

std::string BenchUsage() {
  return "usage: tarn_bench --server-port P --server-pid PID --relay-port P --relay-pid PID\n"
         "                  --socat PATH --login ID,PASSWORD\n"
         "                  [--scenarios file,rtt,fanout,slowfan,scale,idle,login,abuse]\n"
         "                  [--quick] [--attempts N] [--quiet-percent P] [--hammer-seconds S]\n"
         "                  [--metrics-server-port P --metrics-server-pid PID\n"
         "                   --metrics-relay-port P --metrics-relay-pid PID --scrape PORT,PORT]\n"
         "                  [--lag-server-port P --lag-server-pid PID] [--slowfan-fps N]\n"
         "                  [--baseline-name REF --baseline-server-port P --baseline-server-pid PID\n"
         "                   --baseline-relay-port P --baseline-relay-pid PID]\n"
         "       tarn_bench --free-ports N\n"
         "Normally started by scripts/bench.sh, which starts the servers first.\n";
}

}  // namespace tarn::bench
