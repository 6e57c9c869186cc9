// The attack on the connection table (AbuseTable.h). Before the server ended
// connections that had not joined to make room, every honest host that came
// to a full table was reset at accept: 5 of 5, in both rounds.
#include "AbuseTable.h"

#include <poll.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <iostream>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ControlProtocol.h"
#include "FileProtocol.h"
#include "Latency.h"
#include "OwnServer.h"
#include "Payloads.h"
#include "ProcessProbe.h"
#include "Reopener.h"
#include "ServerPeer.h"
#include "StreamHash.h"
#include "TimedTries.h"

namespace tarn::bench {
namespace {

using namespace tarn::control;

const std::string kScenario = "6 Abuse, default settings";

constexpr int kMaxConnections = 1000;
constexpr int kCrowdBlock = 41;  // 127.41.1.1 to 127.41.4.1
constexpr int kCrowdAddresses = 4;
constexpr int kPerAddress = kMaxConnections / kCrowdAddresses;
const std::string kHonestAddress = "127.0.41.100";
constexpr int kFirstRoom = 60;
constexpr int kWaitingRoom = 59;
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
  kHostJoin,  // claims a room as its host, rooms 1 to CrowdPlan::rooms in turn
};
// The host-join crowd comes from addresses one to a /16 block, as a
// botnet's would: 127.50.0.1, 127.51.0.1, ...
constexpr int kJoinCrowdFirstBlock = 50;
constexpr int kJoinCrowdAddresses = 5;

// The botnet at a table of the default size: 79 addresses, each in a /16 of
// its own (127.100.0.1 to 127.178.0.1), x 256 connections claiming rooms as
// hosts filled MAX_CONNECTIONS=19,936 (descriptors 20,000, less 64). This
// process holds every connection itself, so the crowd is cut to the
// descriptors it has, and the table to the same share of the crowd.
constexpr int kBotnetFirstBlock = 100;
constexpr int kBotnetAddresses = 79;
constexpr int kBotnetPerAddress = 256;
constexpr int kBotnetTable = 19936;
// The rooms the botnet claims. At REQUIRE_LOGIN 0 any host join takes a room
// over (SECURITY.md), so a crowd that claims the honest pairs' rooms too
// measures that, not the table: it leaves rooms 51 to 100 to them.
constexpr int kBotnetRooms = 50;
constexpr int kOwnDescriptors = 256;  // kept for the honest peers, the server's log, ss
constexpr auto kBotnetGreetedWithin = std::chrono::seconds(60);
constexpr auto kRelaySettle = std::chrono::seconds(3);  // the relay greets nobody: it is given this long

const std::string kBeforeBotnetServer =
    "79 x 256 filled 19,936 in 13 s: 5 of 5 honest hosts and viewers reset at accept, a waiting client "
    "cannot connect, nothing evicted";
const std::string kBeforeBotnetRelay = "the same in 7 s: 5 of 5 reset, a waiting client cannot connect";

bool Greeted(int fd) {
  pollfd state{fd, POLLIN, 0};
  return ::poll(&state, 1, 0) > 0 && (state.revents & POLLIN) != 0;
}

// Which program a crowd attacks: Tarn_Server greets each connection,
// Tarn_Relay never speaks for itself.
enum class Target { kServer, kRelay };

std::string PathOf(Target target) { return target == Target::kServer ? "Tarn_Server" : "Tarn_Relay"; }

// Who the attacker is: how many connections, from where, doing what.
struct CrowdPlan {
  CrowdMove move = CrowdMove::kIdle;
  int connections = kMaxConnections;
  std::function<std::string(int)> address_of;  // the source address of connection i
  int rooms = 100;  // the rooms a host join names in turn, from 1
  std::chrono::seconds settle = kGreetedWithin;
};

// The attacker's connections, each opened again as soon as the server ends it.
class Crowd {
 public:
  Crowd(int port, Target target, CrowdPlan plan) : port_(port), target_(target), plan_(std::move(plan)) {}
  ~Crowd() { StopReopening(); }
  Crowd(const Crowd&) = delete;
  Crowd& operator=(const Crowd&) = delete;

  // Opens them all, then waits until each is greeted or ended (Tarn_Server)
  // or for a while (Tarn_Relay). Returns the seconds the opening took.
  double Open() {
    const auto start = Clock::now();
    for (int i = 0; i < plan_.connections; ++i) {
      addresses_.push_back(plan_.address_of(i));
      sockets_.push_back(OpenOne(i));
    }
    const double opening = SecondsBetween(start, Clock::now());
    if (target_ == Target::kRelay) {
      std::this_thread::sleep_for(kRelaySettle);
      return opening;
    }
    const auto until = Clock::now() + plan_.settle;
    while (Clock::now() < until && Held() + Ended() < plan_.connections) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return opening;
  }
  // Connections open and, on Tarn_Server, greeted.
  int Held() const {
    return static_cast<int>(std::count_if(sockets_.begin(), sockets_.end(), [this](const Socket& socket) {
      return socket.fd() >= 0 && !EndedByServer(socket.fd()) && (target_ == Target::kRelay || Greeted(socket.fd()));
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
      if (plan_.move == CrowdMove::kRoomList) SendFrame(socket, OutFrame({CMD_ROOM_LIST, 0, 0}));
      if (plan_.move == CrowdMove::kHostJoin) SendJoin(socket, 1 + index % plan_.rooms, true);  // 13 bytes, "N,1"
      return socket;
    } catch (const std::exception&) {
      failed_.fetch_add(1);
      return Socket();
    }
  }

  const int port_;
  const Target target_;
  const CrowdPlan plan_;
  std::vector<std::string> addresses_;
  std::vector<Socket> sockets_;  // the reopener's alone while it runs
  std::atomic<long> failed_{0};
  Reopener reopener_{sockets_, [this](std::size_t i) { return OpenOne(static_cast<int>(i)); }};
};

// An honest host and viewer meet in `room` of Tarn_Server and the host's
// frame reaches the viewer whole. Returns the milliseconds from the host's
// connect to the frame's last byte; throws on failure (a reset at accept,
// say).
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

// The same on Tarn_Relay: a receiver and a sender meet in `room` and a chunk
// of the sender's reaches the receiver whole. The relay says nothing of a
// join, so the sender sends its chunk again every 50 ms until one comes
// through (one sent before the receiver's join took effect is dropped).
double MeetThroughRelay(int port, int room, const PayloadSet& payload) {
  constexpr std::int32_t kFileId = 7;
  const auto start = Clock::now();
  ServerPeer receiver(port, 64 * 1024, kHonestAddress);
  receiver.Join(room, false);
  ServerPeer sender(port, 64 * 1024, kHonestAddress);
  sender.Join(room, true);
  const auto length = static_cast<std::int32_t>(kFrameBytes);
  const OutFrame chunk({file::CMD_RELAY_CHUNK_A, kFileId, length, 0, 0}, payload.For(0));
  const auto give_up = start + kSocketTimeout;
  for (;;) {
    sender.Send(chunk);
    pollfd state{receiver.socket().fd(), POLLIN, 0};
    if (::poll(&state, 1, 50) > 0) break;
    if (Clock::now() >= give_up) throw std::runtime_error("no chunk came through");
  }
  const FrameHeader header = receiver.ExpectHeader(file::CMD_RELAY_CHUNK_A);
  if (header.Param2 != length) throw std::runtime_error("the chunk's length changed");
  ReadInt32(receiver.reader());  // Param3, Param4
  ReadInt32(receiver.reader());
  StreamHash hash;
  receiver.reader().Consume(kFrameBytes,
                            [&hash](const std::uint8_t* data, std::size_t size) { hash.Update(data, size); });
  if (hash.Final() != payload.HashFor(0)) throw std::runtime_error("the chunk arrived damaged (checksum)");
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// A client that connects while the crowd holds the table and waits in its
// room (a host whose viewer has not come yet), as its user would.
class WaitingClient {
 public:
  WaitingClient(int port, Target target) : peer_(port, 64 * 1024, kHonestAddress) {
    if (target == Target::kServer) peer_.ExpectWelcome();
    peer_.Join(kWaitingRoom, true);
  }
  // Whether the server has left it connected so far.
  bool Connected() { return !EndedByServer(peer_.socket().fd()); }

 private:
  ServerPeer peer_;
};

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
  double opening_s = 0;
  TimedTries trials;  // the pair meeting and passing its frame
  std::optional<bool> waiting_connected;  // the waiting client, after the trials
  std::string waiting_error;
  long reopened = 0;  // attacker connections opened again during the trials
  long evicted = 0;   // as the server's log counts them
  long refused = 0;
  std::optional<long> most_threads;
};

// One round: `plan`'s crowd holds a table of `table` connections on a
// server of its own, then the honest pairs try, a second apart, beside a
// client waiting in its room (when `with_waiting`).
TableOutcome PlayFullTable(const std::string& program, Target target, const CrowdPlan& plan, int table,
                           bool with_waiting) {
  std::vector<std::string> settings = {"MAX_CONNECTIONS=" + std::to_string(table)};
  if (plan.move == CrowdMove::kRoomList) settings.push_back("JOIN_GRACE_SECONDS=" + std::to_string(kGraceSeconds));
  OwnServer server(program, settings);
  const PayloadSet payload(1, kFrameBytes, 41);
  TableOutcome outcome;
  {
    Crowd crowd(server.port(), target, plan);
    outcome.opening_s = crowd.Open();
    outcome.held = crowd.Held();
    crowd.StartReopening();
    std::optional<WaitingClient> waiting;
    if (with_waiting) {
      try {
        waiting.emplace(server.port(), target);
      } catch (const std::exception& error) {
        outcome.waiting_connected = false;
        outcome.waiting_error = error.what();
      }
    }
    for (int trial = 0; trial < kTrials; ++trial) {
      if (trial > 0) std::this_thread::sleep_for(kBetweenTrials);
      outcome.trials.Run(kGoalMs, [&] {
        return target == Target::kServer ? MeetAndPass(server.port(), kFirstRoom + trial, payload)
                                         : MeetThroughRelay(server.port(), kFirstRoom + trial, payload);
      });
      const std::optional<long> threads = StatusField(server.pid(), "Threads");
      if (threads) outcome.most_threads = std::max(outcome.most_threads.value_or(0), *threads);
    }
    if (waiting) outcome.waiting_connected = waiting->Connected();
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

CrowdPlan SmallCrowd(CrowdMove move) {
  CrowdPlan plan;
  plan.move = move;
  plan.connections = kMaxConnections;
  plan.address_of = [move](int i) {
    if (move == CrowdMove::kHostJoin) {
      return "127." + std::to_string(kJoinCrowdFirstBlock + i % kJoinCrowdAddresses) + ".0.1";
    }
    return SpreadSourceAddress(kCrowdBlock, i, kPerAddress);
  };
  return plan;
}

// The figures every round shows, under `what`.
void AddOutcomeFigures(Target target, const std::string& what, const TableOutcome& outcome, Report& report) {
  const std::string path = PathOf(target);
  report.AddFigure(kScenario, path, what + "crowd held before the tries / opened again during them",
                   std::to_string(outcome.held) + " / " + std::to_string(outcome.reopened));
  report.AddFigure(kScenario, path, what + "each try, ms", outcome.trials.tries);
  report.AddFigure(kScenario, path, what + "ended to make room / refused (server's log)",
                   std::to_string(outcome.evicted) + " / " + std::to_string(outcome.refused));
  report.AddFigure(kScenario, path, what + "server threads, most seen",
                   outcome.most_threads ? std::to_string(*outcome.most_threads) : "unknown");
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
    const TableOutcome outcome = PlayFullTable(program, Target::kServer, SmallCrowd(move), kMaxConnections, false);
    const std::string what = move == CrowdMove::kIdle       ? "full table, idle: "
                             : move == CrowdMove::kRoomList ? "full table, room lists: "
                                                            : "full table, host joins: ";
    AddOutcomeFigures(Target::kServer, what, outcome, report);
    std::string now = outcome.trials.Summary(kTrials, "met");
    std::optional<bool> met;
    if (outcome.held == kMaxConnections) met = outcome.trials.within_goal == kTrials;
    if (outcome.held != kMaxConnections) now += " (the crowd held only " + std::to_string(outcome.held) + ")";
    report.AddAbuse(figure, kBefore, now, goal, met);
  } catch (const std::exception& error) {
    report.AddAbuse(figure, kBefore, std::string("failed: ") + error.what(), goal, std::nullopt);
  }
}

// The botnet's connections per address: 256, or as many as this process's
// descriptors hold beside its own.
int BotnetPerAddress() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return kBotnetPerAddress;
  const long spare = static_cast<long>(limit.rlim_cur) - kOwnDescriptors;
  return static_cast<int>(std::clamp<long>(spare / kBotnetAddresses, 1, kBotnetPerAddress));
}

// The botnet against `target` at a table of the default size (or the same
// share of the crowd that this process can hold): 5 honest pairs and a
// client waiting in its room beside it.
void ReportBotnet(const std::string& program, Target target, const std::string& label, Report& report) {
  const int per_address = BotnetPerAddress();
  const int connections = kBotnetAddresses * per_address;
  const int table = static_cast<int>(static_cast<long>(connections) * kBotnetTable /
                                     (kBotnetAddresses * kBotnetPerAddress));
  const std::string path = PathOf(target);
  const std::string crowd = std::to_string(kBotnetAddresses) + " addresses, each in its own /16, x " +
                            std::to_string(per_address) +
                            " connections each sending one host join (2001 \"N,1\", N 1 to " +
                            std::to_string(kBotnetRooms) + ")";
  const std::string figure = label + " " + path + ": honest pairs meet and pass a frame, " +
                             std::to_string(kTrials) + " tries, and a client waits in its room, at MAX_CONNECTIONS=" +
                             std::to_string(table) + " held by " + crowd + " (each opened again when ended)";
  const std::string goal = std::to_string(kTrials) + " of " + std::to_string(kTrials) + " within " +
                           Fixed(kGoalMs / 1000, 0) + " s, the waiting client still connected";
  const std::string& before = target == Target::kServer ? kBeforeBotnetServer : kBeforeBotnetRelay;
  std::cerr << "bench: abuse, a botnet at the connection table of " << path << " (" << crowd << ")\n";
  try {
    CrowdPlan plan;
    plan.move = CrowdMove::kHostJoin;
    plan.connections = connections;
    plan.address_of = [](int i) { return "127." + std::to_string(kBotnetFirstBlock + i % kBotnetAddresses) + ".0.1"; };
    plan.settle = kBotnetGreetedWithin;
    plan.rooms = kBotnetRooms;
    const TableOutcome outcome = PlayFullTable(program, target, plan, table, true);
    const std::string what = "botnet table: ";
    AddOutcomeFigures(target, what, outcome, report);
    report.AddFigure(kScenario, path, what + "crowd opened in, s", Fixed(outcome.opening_s, 1));
    const std::string waiting =
        !outcome.waiting_connected ? "unknown"
        : *outcome.waiting_connected ? "yes"
                                     : "no" + (outcome.waiting_error.empty() ? "" : ": " + outcome.waiting_error);
    report.AddFigure(kScenario, path, what + "waiting client still connected", waiting);
    std::string now = outcome.trials.Summary(kTrials, "met") + "; waiting client connected: " + waiting;
    // Tarn_Relay ends a join to a full room: the crowd holds the rooms'
    // seats and no more, and churns.
    std::optional<bool> met;
    if (outcome.held >= table || target == Target::kRelay) {
      met = outcome.trials.within_goal == kTrials && outcome.waiting_connected.value_or(false);
    }
    if (outcome.held < table) now += " (the crowd held " + std::to_string(outcome.held) + ")";
    report.AddAbuse(figure, before, now, goal, met);
  } catch (const std::exception& error) {
    report.AddAbuse(figure, before, std::string("failed: ") + error.what(), goal, std::nullopt);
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
  ReportBotnet(program, Target::kServer, "T4", report);
  try {
    ReportBotnet(ProgramOf(options.relay_pid), Target::kRelay, "T5", report);
  } catch (const std::exception& error) {
    report.AddAbuse("T5 Tarn_Relay: the botnet at the connection table", kBeforeBotnetRelay,
                    std::string("failed: ") + error.what(), "-", std::nullopt);
  }
}

}  // namespace tarn::bench
