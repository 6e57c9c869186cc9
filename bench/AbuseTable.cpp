// The attack on the connection table (AbuseTable.h). Before the server ended
// connections that had not joined to make room, every honest host that came
// to a full table was reset at accept: 5 of 5, in both rounds.
#include "AbuseTable.h"

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <iostream>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ControlProtocol.h"
#include "Latency.h"
#include "OwnServer.h"
#include "Payloads.h"
#include "ProcessProbe.h"
#include "Reopener.h"
#include "ServerPeer.h"
#include "TimedTries.h"

namespace tarn::bench {
namespace {

using namespace tarn::control;

const std::string kScenario = "6 Abuse, default settings";
const std::string kPath = "Tarn_Server";

constexpr int kMaxConnections = 1000;
constexpr int kCrowdBlock = 41;  // 127.41.1.1 to 127.41.4.1
constexpr int kCrowdAddresses = 4;
constexpr int kPerAddress = kMaxConnections / kCrowdAddresses;
const std::string kHonestAddress = "127.0.41.100";
constexpr int kFirstRoom = 60;
constexpr int kTrials = 5;
constexpr auto kBetweenTrials = std::chrono::seconds(1);
constexpr std::size_t kFrameBytes = 16 * 1024;
constexpr double kGoalMs = 2000;
constexpr auto kGreetedWithin = std::chrono::seconds(10);
constexpr int kGraceSeconds = 5;

const std::string kBefore = "5 of 5 honest hosts reset";

// What each of the attacker's connections does once connected.
enum class CrowdMove {
  kIdle,      // nothing
  kRoomList,  // asks for the room list (on a server with a join deadline)
  kHostJoin,  // claims a room as its host, rooms 1 to 100 in turn
};
// The host-join crowd comes from addresses one to a /16 block, as a
// botnet's would: 127.50.0.1, 127.51.0.1, ...
constexpr int kJoinCrowdFirstBlock = 50;
constexpr int kJoinCrowdAddresses = 5;

bool Greeted(int fd) {
  pollfd state{fd, POLLIN, 0};
  return ::poll(&state, 1, 0) > 0 && (state.revents & POLLIN) != 0;
}

// The attacker's connections, each opened again as soon as the server ends it.
class Crowd {
 public:
  Crowd(int port, CrowdMove move) : port_(port), move_(move) {}
  ~Crowd() { StopReopening(); }
  Crowd(const Crowd&) = delete;
  Crowd& operator=(const Crowd&) = delete;

  // Opens them all, then waits until each is greeted or ended.
  void Open() {
    for (int i = 0; i < kMaxConnections; ++i) {
      addresses_.push_back(move_ == CrowdMove::kHostJoin
                               ? "127." + std::to_string(kJoinCrowdFirstBlock + i % kJoinCrowdAddresses) + ".0.1"
                               : SpreadSourceAddress(kCrowdBlock, i, kPerAddress));
      sockets_.push_back(OpenOne(i));
    }
    const auto until = Clock::now() + kGreetedWithin;
    while (Clock::now() < until && Held() + Ended() < kMaxConnections) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  int Held() const {
    return static_cast<int>(std::count_if(sockets_.begin(), sockets_.end(), [](const Socket& socket) {
      return socket.fd() >= 0 && !EndedByServer(socket.fd()) && Greeted(socket.fd());
    }));
  }
  int Ended() const {
    return static_cast<int>(std::count_if(sockets_.begin(), sockets_.end(),
                                          [](const Socket& socket) { return socket.fd() < 0 || EndedByServer(socket.fd()); }));
  }

  // From now on, on a thread of its own, every connection the server ends
  // is opened again.
  void StartReopening() { reopener_.Start(); }
  void StopReopening() { reopener_.Stop(); }
  long reopened() const { return reopener_.reopened(); }
  long failed() const { return failed_.load(); }

 private:
  // Opens connection `index` and makes its move.
  Socket OpenOne(int index) {
    try {
      Socket socket = ConnectLoopback(port_, addresses_[static_cast<std::size_t>(index)]);
      if (move_ == CrowdMove::kRoomList) SendFrame(socket, OutFrame({CMD_ROOM_LIST, 0, 0}));
      if (move_ == CrowdMove::kHostJoin) {
        const std::string join = std::to_string(1 + index % 100) + ",1";
        SendFrame(socket, OutFrame({CMD_JOIN_ROOM, static_cast<std::int32_t>(join.size()), 0}, AsBytes(join)));
      }
      return socket;
    } catch (const std::exception&) {
      failed_.fetch_add(1);
      return Socket();
    }
  }

  const int port_;
  const CrowdMove move_;
  std::vector<std::string> addresses_;
  std::vector<Socket> sockets_;  // the reopener's alone while it runs
  std::atomic<long> failed_{0};
  Reopener reopener_{sockets_, [this](std::size_t i) { return OpenOne(static_cast<int>(i)); }};
};

// An honest host and viewer meet in `room` and the host's frame reaches the
// viewer whole. Returns the milliseconds from the host's connect to the
// frame's last byte; throws on failure (a reset at accept, say).
double MeetAndPass(int port, int room, const PayloadSet& payload) {
  const auto start = Clock::now();
  ServerPeer host(port, 64 * 1024, kHonestAddress);
  host.ExpectWelcome();
  host.Join(room, true);
  host.WaitUntilHandled();
  ServerPeer viewer(port, 64 * 1024, kHonestAddress);
  viewer.ExpectWelcome();
  viewer.Join(room, false);
  host.ExpectHeader(CMD_VIEWER_JOINED);
  host.Send(OutFrame({CMD_HOST_BROADCAST_A, 1, static_cast<std::int32_t>(kFrameBytes)}, payload.For(0)));
  const FrameHeader header = viewer.ExpectHeader(CMD_HOST_BROADCAST_A);
  if (header.Param2 != static_cast<std::int32_t>(kFrameBytes)) throw std::runtime_error("the frame's length changed");
  StreamHash hash;
  viewer.reader().Consume(kFrameBytes, [&hash](const std::uint8_t* data, std::size_t size) { hash.Update(data, size); });
  if (hash.Final() != payload.HashFor(0)) throw std::runtime_error("the frame arrived damaged (checksum)");
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The sum of the counts ("N건") of the server's log lines that contain `kind`.
long CountedInLog(const std::string& log, const std::string& kind) {
  long total = 0;
  const std::regex counted(" ([0-9]+)건$");
  std::size_t from = 0;
  while (from < log.size()) {
    const std::size_t end = std::min(log.find('\n', from), log.size());
    const std::string line = log.substr(from, end - from);
    std::smatch match;
    if (line.find(kind) != std::string::npos && std::regex_search(line, match, counted)) {
      total += std::stol(match[1]);
    }
    from = end + 1;
  }
  return total;
}

struct TableOutcome {
  int held = 0;  // attacker connections greeted and open when the trials began
  TimedTries trials;  // the pair meeting and passing its frame
  long reopened = 0;  // attacker connections opened again during the trials
  long evicted = 0;   // as the server's log counts them
  long refused = 0;
  std::optional<long> most_threads;
};

TableOutcome PlayFullTable(const std::string& program, CrowdMove move) {
  std::vector<std::string> settings = {"MAX_CONNECTIONS=" + std::to_string(kMaxConnections)};
  if (move == CrowdMove::kRoomList) settings.push_back("JOIN_GRACE_SECONDS=" + std::to_string(kGraceSeconds));
  OwnServer server(program, settings);
  const PayloadSet payload(1, kFrameBytes, 41);
  TableOutcome outcome;
  {
    Crowd crowd(server.port(), move);
    crowd.Open();
    outcome.held = crowd.Held();
    crowd.StartReopening();
    for (int trial = 0; trial < kTrials; ++trial) {
      if (trial > 0) std::this_thread::sleep_for(kBetweenTrials);
      outcome.trials.Run(kGoalMs, [&] { return MeetAndPass(server.port(), kFirstRoom + trial, payload); });
      const std::optional<long> threads = StatusField(server.pid(), "Threads");
      if (threads) outcome.most_threads = std::max(outcome.most_threads.value_or(0), *threads);
    }
    crowd.StopReopening();
    outcome.reopened = crowd.reopened();
  }  // the crowd's sockets close here
  const std::string log = server.Log();
  outcome.evicted = CountedInLog(log, "로그인·입장 전 연결 정리");
  outcome.refused = CountedInLog(log, "접속 거부(최대 접속 수");
  return outcome;
}

// What the crowd of `move` is, for the report.
std::string CrowdText(CrowdMove move) {
  switch (move) {
    case CrowdMove::kIdle:
      return std::to_string(kCrowdAddresses) + " addresses x " + std::to_string(kPerAddress) + " idle connections";
    case CrowdMove::kRoomList:
      return std::to_string(kCrowdAddresses) + " addresses x " + std::to_string(kPerAddress) +
             " connections asking for the room list, JOIN_GRACE_SECONDS=" + std::to_string(kGraceSeconds);
    case CrowdMove::kHostJoin:
      break;
  }
  return std::to_string(kJoinCrowdAddresses) + " addresses, each in its own /16, x " +
         std::to_string(kMaxConnections / kJoinCrowdAddresses) + " connections each claiming a room as host";
}

void ReportTable(const std::string& program, CrowdMove move, const std::string& label, Report& report) {
  const std::string crowd = CrowdText(move);
  const std::string figure = label + " Honest host and viewer meet and pass a frame, " + std::to_string(kTrials) +
                             " tries, at MAX_CONNECTIONS=" + std::to_string(kMaxConnections) + " held by " + crowd +
                             " (each opened again when ended)";
  const std::string goal = std::to_string(kTrials) + " of " + std::to_string(kTrials) + ", each within " +
                           Fixed(kGoalMs / 1000, 0) + " s";
  std::cerr << "bench: abuse, a full connection table (" << crowd << ")\n";
  try {
    const TableOutcome outcome = PlayFullTable(program, move);
    const std::string what = move == CrowdMove::kIdle       ? "full table, idle: "
                             : move == CrowdMove::kRoomList ? "full table, room lists: "
                                                            : "full table, host joins: ";
    report.AddFigure(kScenario, kPath, what + "crowd held before the tries / opened again during them",
                     std::to_string(outcome.held) + " / " + std::to_string(outcome.reopened));
    report.AddFigure(kScenario, kPath, what + "each try, ms", outcome.trials.tries);
    report.AddFigure(kScenario, kPath, what + "ended to make room / refused (server's log)",
                     std::to_string(outcome.evicted) + " / " + std::to_string(outcome.refused));
    report.AddFigure(kScenario, kPath, what + "server threads, most seen",
                     outcome.most_threads ? std::to_string(*outcome.most_threads) : "unknown");
    std::string now = outcome.trials.Summary(kTrials, "met");
    std::optional<bool> met;
    if (outcome.held == kMaxConnections) met = outcome.trials.within_goal == kTrials;
    if (outcome.held != kMaxConnections) now += " (the crowd held only " + std::to_string(outcome.held) + ")";
    report.AddAbuse(figure, kBefore, now, goal, met);
  } catch (const std::exception& error) {
    report.AddAbuse(figure, kBefore, std::string("failed: ") + error.what(), goal, std::nullopt);
  }
}

}  // namespace

void RunFullTableAttacks(const BenchOptions& options, Report& report) {
  std::string program;
  try {
    program = ProgramOf(options.server_pid);
  } catch (const std::exception& error) {
    report.AddAbuse("T1 Full connection table", kBefore, std::string("failed: ") + error.what(), "-", std::nullopt);
    return;
  }
  ReportTable(program, CrowdMove::kIdle, "T1", report);
  ReportTable(program, CrowdMove::kRoomList, "T2", report);
  ReportTable(program, CrowdMove::kHostJoin, "T3", report);
}

}  // namespace tarn::bench
