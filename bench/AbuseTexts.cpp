// The abuse scenario's attacks on what a message costs to read: comma texts
// that once built one object per item, and headers that announce a payload
// and send none of it, once charged to the memory budget before a byte came.
//
//   127.0.5.1          the comma texts, three connections at once
//   127.0.5.9          the honest host and viewer beside the header-only flood
//   127.6.1.1 to 127.6.4.1  the header-only flood, 256 connections each
//   127.0.5.10         the honest host and viewer beside the trickled bodies
//   127.0.5.11 to .20  the ten connections that come during the trickle
//   127.100.x.7 to 127.140.x.7  the trickled bodies, one connection an
//                      address, 100 addresses in each of 41 /16 blocks
//
// The texts are played against both programs as scripts/bench.sh started
// them (their defaults), where MAX_TEXT_BYTES refuses them at the header, and
// against a Tarn_Server of the scenario's own with MAX_TEXT_BYTES=0, where
// the split alone bounds what they cost; the trickled bodies go to a server
// of their own with a budget of kTrickleBudget. Each attack closes its
// sockets before it returns.
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Abuse.h"
#include "ControlProtocol.h"
#include "FileProtocol.h"
#include "OwnServer.h"
#include "Payloads.h"
#include "ProcessProbe.h"
#include "Report.h"
#include "Scenarios.h"
#include "ServerPeer.h"
#include "StreamHash.h"

namespace tarn::bench {
namespace {

const std::string kScenario = "6 Abuse, default settings";
const std::string kTextAddress = "127.0.5.1";
const std::string kPairAddress = "127.0.5.9";
constexpr int kHeaderOnlyBlock = 6;  // 127.0.6.x

constexpr int kTextConnections = 3;
constexpr std::size_t kTextBytes = 16 * 1024 * 1024;
constexpr long kMaxGrowthKib = 256 * 1024;

constexpr int kHeaderOnlyAddresses = 4;
constexpr int kHeaderOnlyPerAddress = 256;
constexpr std::int32_t kAnnouncedBytes = 60 * 1024 * 1024;
constexpr std::size_t kPairFrameBytes = 2 * 1024 * 1024;
constexpr int kPairFrames = 16;
constexpr int kPairRoom = 97;

// The trickled bodies: each connection sends 8 KiB of a 256 KiB body every
// half second, fast enough never to count as stalled. Against the default
// budget of 1 GiB the bodies fill it only in their last half second; half of
// it keeps it full for the second half of their 16 s.
const std::string kTricklePairAddress = "127.0.5.10";
constexpr int kTricklers = 4100;
constexpr int kTrickleBlocks = 41;
constexpr int kFirstTrickleBlock = 100;
constexpr std::size_t kTrickleBody = 256 * 1024;
constexpr std::size_t kTrickleStep = 8 * 1024;
constexpr auto kTrickleEvery = std::chrono::milliseconds(500);
constexpr std::uint64_t kTrickleBudget = std::uint64_t{512} << 20;
constexpr long kTrickleRssSlackKib = 64 * 1024;
constexpr int kTrickleRoom = 96;
constexpr int kNewcomers = 10;
// When, from the first step, the pair stops (the bodies end at 15.5 s) and
// the newcomers connect (the budget is full from about 8 s).
constexpr auto kTricklePairFor = std::chrono::seconds(15);
constexpr auto kNewcomersAt = std::chrono::seconds(10);
constexpr auto kBudgetFullAt = std::chrono::seconds(9);
const std::string kBeforeTrickle =
    "the honest viewer ended 0.3-0.4 s after the budget (1 GiB) filled; 2 of 10 new connections closed before their "
    "greeting; 2,221-3,585 of the attackers stayed";

const std::string kBeforeServerText = "1,081 MiB peak for one, 2,988 MiB for three (from 25 MiB)";
const std::string kBeforeRelayText = "1,075 MiB peak for one";
const std::string kBeforeHeaderOnly = "the honest host ended (1 GiB reserved, RSS 46 MiB)";

std::string Mib(const std::optional<long>& kib) {
  return kib ? Fixed(static_cast<double>(*kib) / 1024, 1) : std::string("unknown");
}

// Waits until `pid`'s RSS stops moving (two readings 250 ms apart within
// 1 MiB), at most 5 s.
void WaitForRssToSettle(int pid) {
  std::optional<long> last = StatusField(pid, "VmRSS");
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    const std::optional<long> now = StatusField(pid, "VmRSS");
    if (!now || !last || std::abs(*now - *last) < 1024) return;
    last = now;
  }
}

bool ClosedByPeer(int fd) {
  pollfd state{fd, static_cast<short>(POLLIN | POLLRDHUP), 0};
  if (::poll(&state, 1, 0) <= 0) return false;
  return (state.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

struct TextPeak {
  std::optional<long> rss_before_kib;
  std::optional<long> peak_kib;  // VmHWM after the texts, reset before them
  bool peak_reset = false;
  int sent_whole = 0;  // connections that got the whole text out
  int ended = 0;       // connections the program ended
};

// Three connections at once each send one message `code` whose text is 16 MiB
// of commas, to the program at `port`; its VmHWM is read once its RSS settles.
TextPeak SendCommaTexts(int port, int pid, std::int32_t code) {
  const std::vector<std::uint8_t> commas(kTextBytes, ',');
  std::vector<Socket> sockets;
  for (int i = 0; i < kTextConnections; ++i) sockets.push_back(ConnectLoopback(port, kTextAddress));
  TextPeak peak;
  peak.rss_before_kib = StatusField(pid, "VmRSS");
  peak.peak_reset = ResetPeakRss(pid);
  std::vector<int> whole(sockets.size(), 0);
  {
    std::vector<std::jthread> senders;
    for (std::size_t i = 0; i < sockets.size(); ++i) {
      senders.emplace_back([&, i] {
        try {
          SendFrame(sockets[i], OutFrame({code, static_cast<std::int32_t>(kTextBytes), 0}, commas));
          whole[i] = 1;
        } catch (const std::exception&) {
          // ended by the program before the text was out
        }
      });
    }
  }
  WaitForRssToSettle(pid);
  peak.peak_kib = StatusField(pid, "VmHWM");
  for (std::size_t i = 0; i < sockets.size(); ++i) {
    peak.sent_whole += whole[i];
    if (!whole[i] || ClosedByPeer(sockets[i].fd())) ++peak.ended;
  }
  return peak;
}

void ReportTextPeak(Report& report, const std::string& program, const std::string& what, std::int32_t code,
                    const std::string& before, int port, int pid) {
  const std::string figure = "10 " + program + " VmHWM growth, MiB, " + std::to_string(kTextConnections) +
                             " connections each sending a 16 MiB comma text as " + what;
  const std::string goal = "<= " + Mib(kMaxGrowthKib);
  if (port == 0) {
    report.AddAbuse(figure, before, "not run: " + program + " is not running", goal, std::nullopt);
    return;
  }
  std::cerr << "bench: abuse, 16 MiB comma texts to " << program << " (" << what << ")\n";
  try {
    const TextPeak peak = SendCommaTexts(port, pid, code);
    std::optional<long> growth;
    if (peak.peak_kib && peak.rss_before_kib) growth = *peak.peak_kib - *peak.rss_before_kib;
    report.AddFigure(kScenario, program,
                     "texts (" + what + "): RSS before / peak " + (peak.peak_reset ? "(VmHWM)" : "since start") +
                         ", MiB; sent whole / ended",
                     Mib(peak.rss_before_kib) + " / " + Mib(peak.peak_kib) + "; " + std::to_string(peak.sent_whole) +
                         " / " + std::to_string(peak.ended));
    std::optional<bool> met;
    if (growth && peak.peak_reset) met = *growth <= kMaxGrowthKib;
    report.AddAbuse(figure, before,
                    Mib(growth) + " (" + std::to_string(peak.ended) + " of " + std::to_string(kTextConnections) +
                        " ended by the program)",
                    goal, met);
  } catch (const std::exception& error) {
    report.AddAbuse(figure, before, std::string("failed: ") + error.what(), goal, std::nullopt);
  }
}

struct PairOutcome {
  int header_only_open = 0;    // of the header-only connections, still open at the end
  int header_only_failed = 0;  // could not connect
  std::optional<long> rss_before_kib, rss_held_kib;
  int frames = 0;  // frames that reached the viewer whole
  bool pair_ended = false;
  double pair_ms = 0;
  std::string error;
};

// 1,024 connections from four addresses each send a header announcing 60 MiB
// of host data and nothing more; then a host and a viewer from another
// address meet and pass 2 MiB frames, one at a time, each checked.
// The host sends frame `sequence` of `payloads` as host data and the viewer
// reads it whole, every byte checked; throws when it comes out of order or
// damaged.
void PassCheckedFrame(ServerPeer& host, ServerPeer& viewer, const PayloadSet& payloads, std::int32_t sequence) {
  const auto length = static_cast<std::int32_t>(kPairFrameBytes);
  host.Send(OutFrame({control::CMD_HOST_BROADCAST_A, sequence, length}, payloads.For(sequence)));
  const FrameHeader got = viewer.ExpectHeader(control::CMD_HOST_BROADCAST_A);
  if (got.Param1 != sequence || got.Param2 != length) throw std::runtime_error("a frame came out of order");
  StreamHash hash;
  viewer.reader().Consume(kPairFrameBytes,
                          [&hash](const std::uint8_t* data, std::size_t size) { hash.Update(data, size); });
  if (hash.Final() != payloads.HashFor(sequence)) throw std::runtime_error("a frame arrived damaged");
}

PairOutcome PairBesideHeaderOnly(const BenchOptions& options) {
  PairOutcome outcome;
  const int pid = options.server_pid;
  outcome.rss_before_kib = StatusField(pid, "VmRSS");
  const OutFrame header({control::CMD_HOST_BROADCAST_A, 0, kAnnouncedBytes});
  std::vector<Socket> flood;
  for (int i = 0; i < kHeaderOnlyAddresses * kHeaderOnlyPerAddress; ++i) {
    try {
      flood.push_back(
          ConnectLoopback(options.server_port, SpreadSourceAddress(kHeaderOnlyBlock, i, kHeaderOnlyPerAddress)));
      SendBytes(flood.back(), header.head());
    } catch (const std::exception&) {
      ++outcome.header_only_failed;
    }
  }
  // Let the server's threads read their headers and begin to wait.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  outcome.rss_held_kib = StatusField(pid, "VmRSS");

  const PayloadSet payloads(2, kPairFrameBytes, 97);
  const auto start = Clock::now();
  try {
    ServerPeer host(options.server_port, 64 * 1024, kPairAddress);
    host.ExpectWelcome();
    host.Join(kPairRoom, true);
    host.WaitUntilHandled();
    ServerPeer viewer(options.server_port, 256 * 1024, kPairAddress);
    viewer.ExpectWelcome();
    viewer.Join(kPairRoom, false);
    host.ExpectHeader(control::CMD_VIEWER_JOINED);
    for (std::int32_t sequence = 0; sequence < kPairFrames; ++sequence) {
      PassCheckedFrame(host, viewer, payloads, sequence);
      ++outcome.frames;
    }
    outcome.pair_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    host.WaitUntilHandled();  // the host is still served
    outcome.pair_ended = ClosedByPeer(host.socket().fd()) || ClosedByPeer(viewer.socket().fd());
  } catch (const std::exception& error) {
    outcome.error = error.what();
    outcome.pair_ended = true;
  }
  for (const Socket& socket : flood) outcome.header_only_open += ClosedByPeer(socket.fd()) ? 0 : 1;
  return outcome;  // the flood's sockets close here
}

void ReportPairBesideHeaderOnly(const BenchOptions& options, Report& report) {
  const int connections = kHeaderOnlyAddresses * kHeaderOnlyPerAddress;
  const std::string figure = "11 Honest host and viewer passing " + std::to_string(kPairFrames) +
                             " frames of 2 MiB beside " + std::to_string(connections) + " connections (" +
                             std::to_string(kHeaderOnlyAddresses) + " addresses x " +
                             std::to_string(kHeaderOnlyPerAddress) + ") that sent a header announcing 60 MiB only";
  const std::string goal = "untouched";
  std::cerr << "bench: abuse, " << connections << " header-only connections beside an honest pair\n";
  try {
    const PairOutcome outcome = PairBesideHeaderOnly(options);
    report.AddFigure(kScenario, "Tarn_Server", "header-only: RSS before / with the flood held, MiB",
                     Mib(outcome.rss_before_kib) + " / " + Mib(outcome.rss_held_kib));
    report.AddFigure(kScenario, "Tarn_Server", "header-only: connections still open / failed to connect",
                     std::to_string(outcome.header_only_open) + " / " + std::to_string(outcome.header_only_failed));
    const bool untouched = !outcome.pair_ended && outcome.frames == kPairFrames;
    const std::string now =
        untouched ? "untouched: " + std::to_string(outcome.frames) + " frames in " + Fixed(outcome.pair_ms, 0) + " ms"
                  : "ended after " + std::to_string(outcome.frames) + " frames: " + outcome.error;
    report.AddAbuse(figure, kBeforeHeaderOnly, now, goal, untouched);
  } catch (const std::exception& error) {
    report.AddAbuse(figure, kBeforeHeaderOnly, std::string("failed: ") + error.what(), goal, std::nullopt);
  }
}

// The source address of trickler `index`: its own address, 100 of them in
// each /16 block, each in a /24 of its own.
std::string TricklerAddress(int index) {
  const int per_block = kTricklers / kTrickleBlocks;
  return "127." + std::to_string(kFirstTrickleBlock + index / per_block) + "." +
         std::to_string(1 + index % per_block) + ".7";
}

// The trickling connections: each sends the stream of 256 KiB host data
// bodies (without a room, so the server reads and drops them) 8 KiB a step.
class Tricklers {
 public:
  explicit Tricklers(int port) {
    const OutFrame frame({control::CMD_HOST_BROADCAST_A, 0, static_cast<std::int32_t>(kTrickleBody)},
                         std::vector<std::uint8_t>(kTrickleBody, 0x3C));
    stream_.assign(frame.head().begin(), frame.head().end());
    stream_.insert(stream_.end(), frame.body().begin(), frame.body().end());
    for (int i = 0; i < kTricklers; ++i) {
      try {
        sockets_.push_back(ConnectLoopback(port, TricklerAddress(i)));
      } catch (const std::exception&) {
        ++connect_failed;
      }
    }
    sent_.assign(sockets_.size(), 0);
    ended_.assign(sockets_.size(), false);
  }

  // Sends each open connection its next step (the header with the first);
  // a connection whose send fails has been ended by the server.
  void Step() {
    for (std::size_t i = 0; i < sockets_.size(); ++i) {
      if (ended_[i]) continue;
      std::size_t left = kTrickleStep;
      while (left > 0) {
        const std::size_t at = sent_[i] % stream_.size();
        const std::size_t size = std::min(left, stream_.size() - at);
        const ssize_t sent = ::send(sockets_[i].fd(), stream_.data() + at, size, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent <= 0) {
          if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;  // the rest next step
          ended_[i] = true;
          break;
        }
        sent_[i] += static_cast<std::size_t>(sent);
        left -= static_cast<std::size_t>(sent);
      }
    }
  }
  // Connections the server has not ended.
  int Open() const {
    int open = 0;
    for (std::size_t i = 0; i < sockets_.size(); ++i) open += ended_[i] || ClosedByPeer(sockets_[i].fd()) ? 0 : 1;
    return open;
  }
  int connected() const { return static_cast<int>(sockets_.size()); }

  int connect_failed = 0;

 private:
  std::vector<std::uint8_t> stream_;  // one frame: its header, then its body
  std::vector<Socket> sockets_;
  std::vector<std::size_t> sent_;
  std::vector<bool> ended_;
};

struct TrickleOutcome {
  int frames = 0;            // 2 MiB frames that reached the viewer whole
  int frames_when_full = 0;  // of them, once the budget was full
  bool pair_ended = false;
  std::string pair_error;
  int greeted = 0;  // of the newcomers
  std::string newcomer_error;
  int tricklers_connected = 0, tricklers_failed = 0, tricklers_open = 0;
  std::optional<long> rss_idle_kib;  // the server with every connection made, before the bodies
  std::optional<long> peak_kib;      // VmHWM over the bodies
  bool peak_reset = false;
};

// A host and a viewer meet, 4,100 connections begin to trickle their bodies,
// and the host passes 2 MiB frames to the viewer, each checked, for 15 s; at
// 10 s, with the budget full, ten new connections come and wait for their
// greeting.
TrickleOutcome PairBesideTrickledBodies(int port, int pid) {
  TrickleOutcome outcome;
  ServerRoom room(port, kTrickleRoom, 1, 64 * 1024, 256 * 1024, kTricklePairAddress);
  ServerPeer& host = room.host;
  ServerPeer& viewer = room.viewers.front();
  Tricklers tricklers(port);
  outcome.tricklers_connected = tricklers.connected();
  outcome.tricklers_failed = tricklers.connect_failed;
  std::this_thread::sleep_for(std::chrono::seconds(1));  // the greetings out, every thread waiting
  outcome.rss_idle_kib = StatusField(pid, "VmRSS");
  outcome.peak_reset = ResetPeakRss(pid);

  const auto start = Clock::now();
  std::atomic<bool> trickling{true};
  std::jthread trickle([&] {
    for (auto next = start; trickling.load(); next += kTrickleEvery) {
      std::this_thread::sleep_until(next);
      tricklers.Step();
    }
  });
  std::jthread pair([&] {
    const PayloadSet payloads(2, kPairFrameBytes, 96);
    try {
      for (std::int32_t sequence = 0; Clock::now() - start < kTricklePairFor; ++sequence) {
        PassCheckedFrame(host, viewer, payloads, sequence);
        ++outcome.frames;
        if (Clock::now() - start >= kBudgetFullAt) ++outcome.frames_when_full;
      }
      host.WaitUntilHandled();  // the host is still served
      outcome.pair_ended = ClosedByPeer(host.socket().fd()) || ClosedByPeer(viewer.socket().fd());
    } catch (const std::exception& error) {
      outcome.pair_error = error.what();
      outcome.pair_ended = true;
    }
  });

  std::this_thread::sleep_until(start + kNewcomersAt);
  {
    std::vector<std::optional<ServerPeer>> newcomers(kNewcomers);
    for (int i = 0; i < kNewcomers; ++i) {
      try {
        newcomers[i].emplace(port, 16 * 1024, "127.0.5." + std::to_string(11 + i));
      } catch (const std::exception& error) {
        outcome.newcomer_error = error.what();
      }
    }
    for (auto& newcomer : newcomers) {
      if (!newcomer) continue;
      try {
        newcomer->ExpectWelcome();
        ++outcome.greeted;
      } catch (const std::exception& error) {
        outcome.newcomer_error = error.what();
      }
    }
  }
  pair.join();
  trickling.store(false);
  trickle.join();
  outcome.peak_kib = StatusField(pid, "VmHWM");
  outcome.tricklers_open = tricklers.Open();
  return outcome;  // every socket closes here
}

void ReportPairBesideTrickledBodies(const BenchOptions& options, Report& report) {
  const std::string budget = Mib(static_cast<long>(kTrickleBudget >> 10));
  const std::string figure =
      "15 Honest host and viewer passing 2 MiB frames for 15 s, and " + std::to_string(kNewcomers) +
      " new connections at 10 s, while " + std::to_string(kTricklers) + " connections (" +
      std::to_string(kTrickleBlocks) + " /16 blocks x 100 addresses) each send a 256 KiB body 8 KiB every 0.5 s; " +
      "a server of its own with MAX_BUFFERED_BYTES " + budget + " MiB";
  const std::string goal = "pair untouched, " + std::to_string(kNewcomers) + " of " + std::to_string(kNewcomers) +
                           " greeted, RSS growth <= budget + 64 MiB";
  if (options.server_pid <= 0) {
    report.AddAbuse(figure, kBeforeTrickle, "not run: Tarn_Server is not running", goal, std::nullopt);
    return;
  }
  std::cerr << "bench: abuse, " << kTricklers << " trickled bodies beside an honest pair\n";
  try {
    OwnServer server(ProgramOf(options.server_pid),
                     {"MAX_BUFFERED_BYTES=" + std::to_string(kTrickleBudget)});
    const TrickleOutcome outcome = PairBesideTrickledBodies(server.port(), server.pid());
    std::optional<long> growth;
    if (outcome.peak_kib && outcome.rss_idle_kib) growth = *outcome.peak_kib - *outcome.rss_idle_kib;
    report.AddFigure(kScenario, "Tarn_Server", "trickled bodies: RSS with the connections idle / peak, MiB",
                     Mib(outcome.rss_idle_kib) + " / " + Mib(outcome.peak_kib));
    report.AddFigure(kScenario, "Tarn_Server", "trickled bodies: attackers connected / failed / still open at 15 s",
                     std::to_string(outcome.tricklers_connected) + " / " + std::to_string(outcome.tricklers_failed) +
                         " / " + std::to_string(outcome.tricklers_open));
    const bool untouched = !outcome.pair_ended;
    const bool greeted = outcome.greeted == kNewcomers;
    const bool within = growth && outcome.peak_reset &&
                        *growth <= static_cast<long>(kTrickleBudget >> 10) + kTrickleRssSlackKib;
    std::string now = untouched ? "untouched: " + std::to_string(outcome.frames) + " frames (" +
                                      std::to_string(outcome.frames_when_full) + " with the budget full)"
                                : "ended after " + std::to_string(outcome.frames) + " frames: " + outcome.pair_error;
    now += "; " + std::to_string(outcome.greeted) + " of " + std::to_string(kNewcomers) + " greeted";
    if (!greeted && !outcome.newcomer_error.empty()) now += " (" + outcome.newcomer_error + ")";
    now += "; RSS +" + Mib(growth) + " MiB over " + Mib(outcome.rss_idle_kib) + " MiB with the connections idle";
    now += "; " + std::to_string(outcome.tricklers_open) + " of " + std::to_string(outcome.tricklers_connected) +
           " attackers left";
    std::optional<bool> met;
    if (growth && outcome.peak_reset) met = untouched && greeted && within;
    report.AddAbuse(figure, kBeforeTrickle, now, goal, met);
  } catch (const std::exception& error) {
    report.AddAbuse(figure, kBeforeTrickle, std::string("failed: ") + error.what(), goal, std::nullopt);
  }
}

}  // namespace

void RunTextAttacks(const BenchOptions& options, Report& report) {
  ReportTextPeak(report, "Tarn_Server", "join (2001)", control::CMD_JOIN_ROOM, kBeforeServerText, options.server_port,
                 options.server_pid);
  ReportTextPeak(report, "Tarn_Server", "login (3001)", control::CMD_LOGIN_CHECK, kBeforeServerText,
                 options.server_port, options.server_pid);
  ReportTextPeak(report, "Tarn_Relay", "join (2001)", file::CMD_JOIN_ROOM, kBeforeRelayText, options.relay_port,
                 options.relay_pid);
  // The split alone, without the bound: the texts are read whole.
  if (options.server_port != 0) {
    try {
      OwnServer unbounded(ProgramOf(options.server_pid), {"MAX_TEXT_BYTES=0"});
      ReportTextPeak(report, "Tarn_Server (MAX_TEXT_BYTES=0)", "join (2001)", control::CMD_JOIN_ROOM,
                     kBeforeServerText, unbounded.port(), unbounded.pid());
      ReportTextPeak(report, "Tarn_Server (MAX_TEXT_BYTES=0)", "login (3001)", control::CMD_LOGIN_CHECK,
                     kBeforeServerText, unbounded.port(), unbounded.pid());
    } catch (const std::exception& error) {
      report.AddAbuse("10 Tarn_Server (MAX_TEXT_BYTES=0): comma texts", kBeforeServerText,
                      std::string("failed: ") + error.what(), "<= " + Mib(kMaxGrowthKib), std::nullopt);
    }
  }
  ReportPairBesideHeaderOnly(options, report);
  ReportPairBesideTrickledBodies(options, report);
}

}  // namespace tarn::bench
