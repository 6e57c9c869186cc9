// tarn_bench: the load generator of Tarn's benchmarks. It plays hosts,
// viewers and file-relay parties against a running Tarn_Server and
// Tarn_Relay, measures the same traffic through socat and over a direct
// loopback connection in the same run, and prints one table. One thread per
// simulated peer, large buffers, checksums on every byte received.
// scripts/bench.sh builds it, starts the servers and runs it.
#include <signal.h>

#include <algorithm>
#include <functional>
#include <iostream>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "BenchOptions.h"
#include "Latency.h"
#include "LoopbackSocket.h"
#include "MetricsScraper.h"
#include "net/FreePort.h"
#include "ProcessProbe.h"
#include "Report.h"
#include "Scenarios.h"

namespace {

using namespace tarn::bench;

// Watches how much CPU time programs other than the benchmark's own (this
// generator, socat, the servers) take while it runs: figures taken while
// something else keeps the CPUs busy are not worth much.
class RunWatch {
 public:
  explicit RunWatch(const BenchOptions& options)
      : options_(options), start_(Clock::now()), machine_start_(MachineBusySeconds()), own_start_(OwnSeconds()) {}

  // Their share of all cores since the start, in percent.
  std::optional<double> OthersPercent() const {
    const std::optional<double> machine_now = MachineBusySeconds();
    if (!machine_start_ || !machine_now) return std::nullopt;
    const double others = (*machine_now - *machine_start_) - (OwnSeconds() - own_start_);
    const double capacity = SecondsBetween(start_, Clock::now()) * std::thread::hardware_concurrency();
    return std::max(0.0, 100 * others / capacity);
  }

 private:
  // CPU time so far of the generator, the socat runs waited for, and the servers.
  double OwnSeconds() const {
    double seconds = OwnCpuSeconds();
    for (int pid : {options_.server_pid, options_.relay_pid, options_.metrics_server_pid, options_.metrics_relay_pid,
                    options_.lag_server_pid, options_.baseline_server_pid, options_.baseline_relay_pid}) {
      if (pid > 0) seconds += CpuSeconds(pid).value_or(0);
    }
    return seconds;
  }

  const BenchOptions& options_;
  Clock::time_point start_;
  std::optional<double> machine_start_;
  double own_start_;
};

// Prints `count` ports that are free now, one a line, all different, below
// the range outgoing connections take theirs from (FreeLoopbackPort), so
// that no client socket of a test or benchmark running beside takes one
// before the servers bind it.
void PrintFreePorts(int count) {
  std::set<int> chosen;
  while (static_cast<int>(chosen.size()) < count) {
    const int port = tarn::FreeLoopbackPort();
    if (chosen.insert(port).second) std::cout << port << '\n';
  }
}

// Opens and closes one connection to every program the run measures, so
// that a thread a server starts at its first connection and keeps (its send
// pump) already runs when the scenarios count the threads it runs idle.
void WakeServers(const BenchOptions& options) {
  for (int port : {options.server_port, options.relay_port, options.metrics_server_port, options.metrics_relay_port,
                   options.lag_server_port, options.baseline_server_port, options.baseline_relay_port}) {
    if (port <= 0) continue;
    try {
      ConnectLoopback(port);  // closed again at once
    } catch (const std::exception& error) {
      std::cerr << "bench: warning: " << error.what() << "\n";
    }
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));  // their connection threads end
}

// Waits until the server runs no more threads than when it was idle: the
// connections of the last scenario have all ended.
void WaitForServerToSettle(int pid, const std::optional<long>& idle_threads) {
  if (pid > 0 && idle_threads && !WaitForThreadCount(pid, *idle_threads, 15000)) {
    std::cerr << "bench: warning: process " << pid << " still runs connection threads\n";
  }
}

// Runs one scenario; again when other programs took much of the CPUs while it
// ran, as figures taken then are not worth much. Tarn and its references are
// measured in the same attempt; the quietest attempt is reported, with how
// quiet it was.
void RunQuietest(const BenchOptions& options, const std::function<void(Report&)>& run, Report& report) {
  std::optional<Report> quietest;
  double quietest_others = 0;
  for (int attempt = 1; attempt <= options.attempts; ++attempt) {
    Report attempt_report;
    const RunWatch watch(options);
    run(attempt_report);
    const double others = watch.OthersPercent().value_or(0);
    if (!quietest || others < quietest_others) {
      quietest = attempt_report;
      quietest_others = others;
    }
    if (others <= options.quiet_percent) break;
    if (attempt < options.attempts) {
      std::cerr << "bench: other programs took " << Fixed(others, 1) << " % of all cores; once more\n";
    }
  }
  quietest->AddFigure(quietest->FirstScenario(), "machine", "CPU used by other programs, % of all cores",
                      Fixed(quietest_others, 1));
  report.Append(*quietest);
}

// Runs the chosen scenarios in their order; each reports its own failures.
void RunScenarios(const BenchOptions& options, Report& report) {
  // Every Tarn_Server a scenario may load, with the threads it runs when idle.
  std::vector<std::pair<int, std::optional<long>>> servers;
  for (int pid : {options.server_pid, options.lag_server_pid, options.baseline_server_pid}) {
    if (pid > 0) servers.emplace_back(pid, StatusField(pid, "Threads"));
  }
  const bool server_up = options.server_port > 0;
  const std::vector<std::pair<std::string, std::function<void(Report&)>>> scenarios{
      {"file", [&](Report& into) { RunFileThroughput(options, into); }},
      {"rtt", [&](Report& into) { RunControlRoundTrip(options, into); }},
      {"fanout", [&](Report& into) { RunFanOut(options, into); }},
      {"slowfan", [&](Report& into) { RunSlowViewerFanOut(options, into); }},
      {"scale", [&](Report& into) { RunScale(options, into); }},
      {"idle", [&](Report& into) { RunIdleConnections(options, into); }},
      {"login", [&](Report& into) { RunLoginChecks(options, into); }},
      {"abuse", [&](Report& into) { RunAbuse(options, into); }},
  };
  BenchOptions once = options;  // abuse: limits, not speeds, and minutes long
  once.attempts = 1;
  for (const auto& [name, run] : scenarios) {
    if (!options.scenarios.count(name)) continue;
    if (name != "file" && name != "rtt" && !server_up) {
      report.AddFigure(name, "Tarn_Server", "-", "not run: Tarn_Server did not start");
      continue;
    }
    const auto run_and_settle = [&](Report& into) {
      run(into);
      for (const auto& [pid, idle_threads] : servers) WaitForServerToSettle(pid, idle_threads);
    };
    RunQuietest(name == "abuse" ? once : options, run_and_settle, report);
  }
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  BenchOptions options;
  try {
    options = ParseBenchOptions({argv + 1, argv + argc});
  } catch (const std::exception& error) {
    std::cerr << "tarn_bench: " << error.what() << "\n" << BenchUsage();
    return 2;
  }
  if (options.free_ports > 0) {
    PrintFreePorts(options.free_ports);
    return 0;
  }
  const RunWatch watch(options);
  Report report;
  int scrapes = 0, failed_scrapes = 0;
  {
    const MetricsScraper scraper(options.scrape_ports);
    WakeServers(options);
    RunScenarios(options, report);
    scrapes = scraper.scrapes();
    failed_scrapes = scraper.failures();
  }
  std::cout << "Machine: " << MachineSummary() << "\n";
  if (!options.scrape_ports.empty()) {
    std::cout << "Scrapes of /metrics (once a second from each metrics-on program) during the run: " << scrapes
              << ", failed: " << failed_scrapes << "\n";
  }
  if (const auto others = watch.OthersPercent()) {
    std::cout << "CPU used by other programs during the whole run: " << Fixed(*others, 1)
              << " % of all cores; each scenario's own share is in the table (figures are sound when near 0)\n";
  }
  std::cout << "\n";
  report.Print(std::cout);
  return 0;
}
