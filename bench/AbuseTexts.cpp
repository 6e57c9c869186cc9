// The abuse scenario's attacks on what a message costs to read: comma texts
// that once built one object per item, and headers that announce a payload
// and send none of it, once charged to the memory budget before a byte came.
//
//   127.0.5.1          the comma texts, three connections at once
//   127.0.5.9          the honest host and viewer beside the header-only flood
//   127.6.1.1 to 127.6.4.1  the header-only flood, 256 connections each
//
// The texts are played against both programs as scripts/bench.sh started
// them (their defaults), where MAX_TEXT_BYTES refuses them at the header, and
// against a Tarn_Server of the scenario's own with MAX_TEXT_BYTES=0, where
// the split alone bounds what they cost; each attack closes its sockets
// before it returns.
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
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
  const auto length = static_cast<std::int32_t>(kPairFrameBytes);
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
      host.Send(OutFrame({control::CMD_HOST_BROADCAST_A, sequence, length}, payloads.For(sequence)));
      const FrameHeader got = viewer.ExpectHeader(control::CMD_HOST_BROADCAST_A);
      if (got.Param1 != sequence || got.Param2 != length) throw std::runtime_error("a frame came out of order");
      StreamHash hash;
      viewer.reader().Consume(kPairFrameBytes,
                              [&hash](const std::uint8_t* data, std::size_t size) { hash.Update(data, size); });
      if (hash.Final() != payloads.HashFor(sequence)) throw std::runtime_error("a frame arrived damaged");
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
}

}  // namespace tarn::bench
