// The attack on the metrics endpoint (AbuseMetrics.h). Before the endpoint
// had a listener of its own, civetweb gave each connection one of its four
// threads until the head came or 3 s passed, and took the others in turn:
// 50 unfinished requests from one address kept every scrape waiting until
// it timed out (10 s). The round of 16 addresses was not measured then:
// beyond civetweb's queue and backlog, the crowd's own connects waited.
#include "AbuseMetrics.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Latency.h"
#include "LoopbackSocket.h"
#include "OwnServer.h"
#include "ProcessProbe.h"
#include "Reopener.h"
#include "TimedTries.h"
#include "wire/Bytes.h"

namespace tarn::bench {
namespace {

const std::string kScenario = "6 Abuse, default settings";
const std::string kPath = "Tarn_Server";

constexpr int kHeldPerAddress = 50;
const std::string kOneAddressNetwork = "127.0.42.";  // 127.0.42.1
const std::string kCrowdNetwork = "127.0.43.";       // 127.0.43.1 to .16
constexpr int kCrowdAddresses = 16;
const std::string kScraperAddress = "127.0.42.100";
constexpr int kTries = 5;
constexpr auto kBetweenTries = std::chrono::seconds(1);
constexpr auto kScrapeWait = std::chrono::seconds(10);  // Prometheus' default scrape_timeout
constexpr double kGoalMs = 2000;
constexpr auto kSettle = std::chrono::milliseconds(500);
constexpr auto kListenWait = std::chrono::seconds(15);
const std::string kHalfAHead = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
const std::string kScrape = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/plain\r\n\r\n";

const std::string kBeforeOne = "0 of 5 answered (each timed out at 10 s)";
const std::string kBeforeCrowd = "not measured (one address alone timed every scrape out)";

// The attacker's unfinished requests, one socket for each address given,
// every one opened again as soon as the endpoint ends it.
class UnfinishedCrowd {
 public:
  UnfinishedCrowd(int port, std::vector<std::string> sources) : port_(port), sources_(std::move(sources)) {}
  ~UnfinishedCrowd() { StopReopening(); }

  // Opens them all, each sending half a head.
  void OpenAll() {
    for (const std::string& source : sources_) sockets_.push_back(OpenOne(source));
  }
  // Those the endpoint has not ended.
  int NotEnded() const {
    return static_cast<int>(std::count_if(sockets_.begin(), sockets_.end(), [](const Socket& socket) {
      return socket.fd() >= 0 && !EndedByServer(socket.fd());
    }));
  }

  // From now on, on a thread of its own, every request the endpoint ends is
  // opened again.
  void StartReopening() { reopener_.Start(); }
  void StopReopening() { reopener_.Stop(); }
  long reopened() const { return reopener_.reopened(); }

 private:
  Socket OpenOne(const std::string& source) {
    try {
      Socket socket = ConnectLoopback(port_, source);
      SendBytes(socket, AsBytes(kHalfAHead));
      return socket;
    } catch (const std::exception&) {
      return Socket();  // reset before its half head went out: opened again next time
    }
  }

  const int port_;
  const std::vector<std::string> sources_;
  std::vector<Socket> sockets_;  // the reopener's alone while it runs
  Reopener reopener_{sockets_, [this](std::size_t i) { return OpenOne(sources_[i]); }};
};

// GETs /metrics from kScraperAddress and reads the answer to its end.
// Returns the milliseconds from the connect to the last byte of a 200
// answer; throws std::runtime_error saying what went wrong.
double TimeScrape(int port) {
  const auto start = Clock::now();
  const Socket socket = ConnectLoopback(port, kScraperAddress);
  const timeval wait{static_cast<time_t>(kScrapeWait.count()), 0};
  ::setsockopt(socket.fd(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  SendBytes(socket, AsBytes(kScrape));
  std::string answer;
  char buffer[16384];
  for (;;) {
    const ssize_t got = ::recv(socket.fd(), buffer, sizeof buffer, 0);
    if (got == 0) break;
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      throw std::runtime_error("timed out at " + std::to_string(kScrapeWait.count()) + " s");
    }
    if (got < 0) throw std::runtime_error(std::string("reading the answer: ") + std::strerror(errno));
    answer.append(buffer, static_cast<std::size_t>(got));
  }
  if (answer.rfind("HTTP/1.1 200 ", 0) != 0 || answer.find("tarn_build_info") == std::string::npos) {
    throw std::runtime_error("answered " + answer.substr(0, answer.find('\r')));
  }
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct HoldOutcome {
  int held = 0;      // of the attacker's requests, not ended once they were all opened
  TimedTries scrapes;  // answered 200
  long reopened = 0;  // attacker requests opened again during the tries
  std::optional<long> most_threads;
};

// One round on a server of its own: the crowd from `sources` (one request
// each), then the tries.
HoldOutcome PlayHold(const std::string& program, const std::vector<std::string>& sources) {
  const int metrics_port = PickFreePort();
  OwnServer server(program, {"METRICS_ADDRESS=127.0.0.1:" + std::to_string(metrics_port)});
  if (!WaitForListener(metrics_port, kListenWait)) {
    throw std::runtime_error("the metrics endpoint did not listen: " + server.Log());
  }
  HoldOutcome outcome;
  UnfinishedCrowd crowd(metrics_port, sources);
  crowd.OpenAll();
  std::this_thread::sleep_for(kSettle);  // the endpoint's resets come back
  outcome.held = crowd.NotEnded();
  crowd.StartReopening();
  for (int trial = 0; trial < kTries; ++trial) {
    if (trial > 0) std::this_thread::sleep_for(kBetweenTries);
    outcome.scrapes.Run(kGoalMs, [&] { return TimeScrape(metrics_port); });
    const std::optional<long> threads = StatusField(server.pid(), "Threads");
    if (threads) outcome.most_threads = std::max(outcome.most_threads.value_or(0), *threads);
  }
  crowd.StopReopening();
  outcome.reopened = crowd.reopened();
  return outcome;  // the crowd's sockets close, then the server stops
}

// One round, reported as row `label` of the abuse table ("M1") and as
// figures named after `crowd` ("one address").
void ReportHold(const std::string& program, const std::string& label, const std::string& crowd, const std::string& what,
                const std::vector<std::string>& sources, const std::string& before, Report& report) {
  const std::string figure = label + " Scrape from " + kScraperAddress + " answered, " + std::to_string(kTries) +
                             " tries 1 s apart, while " + what +
                             " (half a head each; every one opened again when the endpoint ends it)";
  const std::string goal =
      std::to_string(kTries) + " of " + std::to_string(kTries) + ", each within " + Fixed(kGoalMs / 1000, 0) + " s";
  std::cerr << "bench: abuse, the metrics endpoint while " << what << "\n";
  try {
    const HoldOutcome outcome = PlayHold(program, sources);
    const std::string row = "metrics, " + crowd + ": ";
    report.AddFigure(kScenario, kPath,
                     row + "requests held of " + std::to_string(sources.size()) + " / opened again during the tries",
                     std::to_string(outcome.held) + " / " + std::to_string(outcome.reopened));
    report.AddFigure(kScenario, kPath, row + "each scrape, ms", outcome.scrapes.tries);
    report.AddFigure(kScenario, kPath, row + "server threads, most seen",
                     outcome.most_threads ? std::to_string(*outcome.most_threads) : "unknown");
    report.AddAbuse(figure, before, outcome.scrapes.Summary(kTries, "answered"), goal,
                    outcome.scrapes.within_goal == kTries);
  } catch (const std::exception& error) {
    report.AddAbuse(figure, before, std::string("failed: ") + error.what(), goal, std::nullopt);
  }
}

// `per_address` copies of each of `count` addresses, `network` followed by
// 1, 2 and so on ("127.0.43." gives 127.0.43.1 first).
std::vector<std::string> Sources(const std::string& network, int count, int per_address) {
  std::vector<std::string> sources;
  for (int i = 0; i < count * per_address; ++i) sources.push_back(network + std::to_string(1 + i / per_address));
  return sources;
}

}  // namespace

void RunMetricsHoldAttacks(const BenchOptions& options, Report& report) {
  std::string program;
  try {
    program = ProgramOf(options.server_pid);
  } catch (const std::exception& error) {
    report.AddAbuse("M1 Metrics endpoint held by unfinished requests", kBeforeOne,
                    std::string("failed: ") + error.what(), "-", std::nullopt);
    return;
  }
  ReportHold(program, "M1", "one address",
             "127.0.42.1 holds " + std::to_string(kHeldPerAddress) + " unfinished requests",
             Sources(kOneAddressNetwork, 1, kHeldPerAddress), kBeforeOne, report);
  ReportHold(program, "M2", std::to_string(kCrowdAddresses) + " addresses",
             std::to_string(kCrowdAddresses) + " addresses (127.0.43.1-" + std::to_string(kCrowdAddresses) + ") hold " +
                 std::to_string(kHeldPerAddress) + " unfinished requests each",
             Sources(kCrowdNetwork, kCrowdAddresses, kHeldPerAddress), kBeforeCrowd, report);
}

}  // namespace tarn::bench
