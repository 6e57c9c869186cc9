// The attacks of peers that do not read: slow viewers that hold a host's
// frames back, and requesters that leave their replies in the server's
// socket buffers.
//
// Figures before the server bounded a frame's write and the replies a peer
// leaves unread (measured on the same kind of machine, see BENCHMARKS.md).
#include "AbuseReaders.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <iostream>
#include <memory>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ControlProtocol.h"
#include "Latency.h"
#include "OwnServer.h"
#include "ProcessProbe.h"
#include "ServerPeer.h"

namespace tarn::bench {
namespace {

using namespace tarn::control;

const std::string kScenario = "6 Abuse, default settings";
const std::string kPath = "Tarn_Server";

const std::string kSlowAddress = "127.0.7.1";
constexpr int kSlowRoom = 77;
constexpr std::size_t kSlowFrameBytes = 2 * 1024 * 1024;
constexpr std::size_t kTrickleBytes = 64 * 1024;
constexpr auto kTricklePause = std::chrono::seconds(2);
constexpr int kSlowSendTimeout = 5;
constexpr auto kSlowRun = std::chrono::seconds(30);
constexpr auto kRunOnAfterEnds = std::chrono::seconds(5);
constexpr double kSlowGoalSeconds = 8;

constexpr int kAskBlock = 31;  // 127.31.x.1
constexpr int kAskAddresses = 4;
constexpr int kAskPerAddress = 256;
constexpr std::size_t kRequestsPerSend = 5461;  // 12 bytes each: 64 KiB
constexpr auto kAskDeadline = std::chrono::seconds(20);
constexpr auto kStalledFor = std::chrono::seconds(2);  // no request went out for this long
constexpr double kAskGoalMib = 128;

const std::string kBeforeSlow =
    "SEND_TIMEOUT=30: never-reader ended after ~95 s; a reader of 64 KiB every 10 s never; "
    "the honest viewer got 0.75 MiB in 80 s";
const std::string kBeforeAsk = "890 MiB (Send-Q 640 MiB)";

double Mib(double bytes) { return bytes / (1024 * 1024); }

// Whether the server has closed or reset `fd`, without reading from it.
bool Ended(int fd) {
  pollfd state{fd, static_cast<short>(POLLRDHUP), 0};
  return ::poll(&state, 1, 0) > 0 && (state.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// The seconds from `start` to now.
double Since(Clock::time_point start) { return SecondsBetween(start, Clock::now()); }

}  // namespace

SlowViewers PlaySlowViewers(int port, std::chrono::seconds duration) {
  ServerPeer host(port, 64 * 1024, kSlowAddress);
  host.ExpectWelcome();
  host.Join(kSlowRoom, true);
  host.WaitUntilHandled();
  std::vector<std::unique_ptr<ServerPeer>> viewers;  // honest, never reads, trickles
  for (int i = 0; i < 3; ++i) {
    viewers.push_back(std::make_unique<ServerPeer>(port, 1024 * 1024, kSlowAddress));
    viewers.back()->ExpectWelcome();
    viewers.back()->Join(kSlowRoom, false);
    host.ExpectHeader(CMD_VIEWER_JOINED);
  }
  ServerPeer& honest = *viewers[0];
  const int never_fd = viewers[1]->socket().fd();
  const int trickle_fd = viewers[2]->socket().fd();

  SlowViewers result;
  std::atomic<std::uint64_t> honest_bytes{0};
  std::atomic<bool> stop{false};
  const std::vector<std::uint8_t> payload(kSlowFrameBytes, 0x3C);
  const auto start = Clock::now();
  const auto end_by = start + duration;
  {
    std::jthread sending([&] {
      for (std::int32_t sequence = 0; !stop.load() && Clock::now() < end_by; ++sequence) {
        try {
          host.Send(OutFrame({CMD_HOST_BROADCAST_A, sequence, static_cast<std::int32_t>(payload.size())}, payload));
        } catch (const std::exception&) {
          return;  // held longer than the socket's time-out: the run shows it
        }
      }
    });
    std::jthread honest_reading([&] {
      try {
        while (!stop.load()) {
          const FrameHeader header = honest.ExpectHeader(CMD_HOST_BROADCAST_A);
          honest.reader().Consume(static_cast<std::size_t>(header.Param2), [](const std::uint8_t*, std::size_t) {});
          honest_bytes.fetch_add(12 + static_cast<std::uint64_t>(header.Param2));
        }
      } catch (const std::exception&) {
        // Silent past the socket's time-out, or ended: the figures show it.
      }
    });
    std::vector<std::uint8_t> piece(kTrickleBytes);
    auto next_trickle = start + kTricklePause;
    std::optional<Clock::time_point> both_ended;
    std::uint64_t honest_at_ends = 0;
    while (Clock::now() < end_by && !(both_ended && Clock::now() >= *both_ended + kRunOnAfterEnds)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (!result.never_reader_ended_s && Ended(never_fd)) result.never_reader_ended_s = Since(start);
      if (!result.trickle_reader_ended_s) {
        if (Ended(trickle_fd)) {
          result.trickle_reader_ended_s = Since(start);
        } else if (Clock::now() >= next_trickle) {
          next_trickle += kTricklePause;
          const ssize_t got = ::recv(trickle_fd, piece.data(), piece.size(), MSG_DONTWAIT);
          if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
            result.trickle_reader_ended_s = Since(start);
          }
        }
      }
      if (!both_ended && result.never_reader_ended_s && result.trickle_reader_ended_s) {
        both_ended = Clock::now();
        honest_at_ends = honest_bytes.load();
      }
    }
    stop.store(true);
    result.seconds = Since(start);
    result.honest_mib = Mib(static_cast<double>(honest_bytes.load()));
    if (both_ended) {
      result.honest_mib_after = Mib(static_cast<double>(honest_bytes.load() - honest_at_ends));
      result.seconds_after = SecondsBetween(*both_ended, Clock::now());
    }
    // Wake both threads: the honest viewer's read and the host's send end.
    honest.socket().Shutdown();
    host.socket().Shutdown();
  }
  return result;
}

namespace {

// Sums what `ss` says of the server's sockets on `port`: their skmem and
// their queues.
void ReadServerSockets(int port, UnreadReplies& result) {
  const std::string command = "ss -tmnaH '( sport = :" + std::to_string(port) + " )' 2>/dev/null";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  if (!pipe) throw std::runtime_error("cannot run ss");
  std::string text;
  std::array<char, 4096> chunk{};
  while (std::size_t got = std::fread(chunk.data(), 1, chunk.size(), pipe.get())) text.append(chunk.data(), got);
  static const std::regex kSocket(R"((\S+)\s+(\d+)\s+(\d+)\s+\S+:\d+\s+\S+)");
  static const std::regex kMemory(R"(skmem:\(r(\d+),rb\d+,t\d+,tb\d+,f\d+,w(\d+))");
  double receive = 0, send = 0, send_queue = 0;
  int sockets = 0;
  for (std::sregex_iterator it(text.begin(), text.end(), kSocket), end; it != end; ++it) {
    if ((*it)[1] == "LISTEN") continue;
    ++sockets;
    send_queue += std::stod((*it)[3]);
  }
  for (std::sregex_iterator it(text.begin(), text.end(), kMemory), end; it != end; ++it) {
    receive += std::stod((*it)[1]);
    send += std::stod((*it)[2]);
  }
  if (sockets == 0 && text.empty()) throw std::runtime_error("ss showed nothing (is it installed?)");
  result.server_sockets = sockets;
  result.receive_mib = Mib(receive);
  result.send_mib = Mib(send);
  result.send_queue_mib = Mib(send_queue);
}

}  // namespace

UnreadReplies AskWithoutReading(int port, int addresses, int per_address) {
  UnreadReplies result;
  std::vector<Socket> askers;
  const int connections = addresses * per_address;
  for (int i = 0; i < connections; ++i) {
    try {
      askers.push_back(ConnectLoopback(port, SpreadSourceAddress(kAskBlock, i, per_address)));
    } catch (const std::exception&) {
      // Counted below: fewer connected.
    }
  }
  result.connected = static_cast<int>(askers.size());

  std::vector<std::uint8_t> requests;
  for (std::size_t i = 0; i < kRequestsPerSend; ++i) {
    const OutFrame request({CMD_ROOM_LIST, 0, 0});
    requests.insert(requests.end(), request.head().begin(), request.head().end());
  }
  std::vector<std::size_t> offsets(askers.size(), 0);  // within `requests`; a multiple of 12 after each turn
  std::uint64_t sent = 0;
  const auto start = Clock::now();
  auto last_progress = start;
  while (Clock::now() < start + kAskDeadline && Clock::now() < last_progress + kStalledFor) {
    bool progress = false;
    for (std::size_t i = 0; i < askers.size(); ++i) {
      const ssize_t put = ::send(askers[i].fd(), requests.data() + offsets[i], requests.size() - offsets[i],
                                 MSG_DONTWAIT | MSG_NOSIGNAL);
      if (put <= 0) continue;
      sent += static_cast<std::uint64_t>(put);
      offsets[i] = (offsets[i] + static_cast<std::size_t>(put)) % requests.size();
      progress = true;
    }
    if (progress) {
      last_progress = Clock::now();
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  result.seconds_to_stall = SecondsBetween(start, last_progress);
  result.requests_mib = Mib(static_cast<double>(sent));
  for (const Socket& asker : askers) result.ended += Ended(asker.fd()) ? 1 : 0;
  ReadServerSockets(port, result);
  return result;  // the sockets close here, their replies unread (a reset each)
}

void RunReaderAttacks(const BenchOptions& options, Report& report) {
  const std::string slow_figure = "R1 Slow viewers of a host sending 2 MiB frames (SEND_TIMEOUT=" +
                                  std::to_string(kSlowSendTimeout) +
                                  "): never-reader / 64 KiB every 2 s ended after, s; honest viewer after both ended";
  const std::string slow_goal = "both <= " + Fixed(kSlowGoalSeconds, 0) + " s, honest viewer still receiving";
  std::cerr << "bench: abuse, slow viewers on a server with SEND_TIMEOUT=" << kSlowSendTimeout << "\n";
  try {
    OwnServer server(ProgramOf(options.server_pid), {"SEND_TIMEOUT=" + std::to_string(kSlowSendTimeout)});
    const SlowViewers slow = PlaySlowViewers(server.port(), kSlowRun);
    const auto seconds = [](const std::optional<double>& s) { return s ? Fixed(*s, 1) : std::string("not ended"); };
    report.AddFigure(kScenario, kPath, "slow viewers: honest viewer, MiB in all / in the run's s",
                     Fixed(slow.honest_mib, 1) + " / " + Fixed(slow.seconds, 1));
    const double rate_after = slow.seconds_after > 0 ? slow.honest_mib_after / slow.seconds_after : 0;
    const std::string now = seconds(slow.never_reader_ended_s) + " / " + seconds(slow.trickle_reader_ended_s) +
                            "; honest " + Fixed(slow.honest_mib_after, 1) + " MiB in " +
                            Fixed(slow.seconds_after, 1) + " s after";
    const bool met = slow.never_reader_ended_s && *slow.never_reader_ended_s <= kSlowGoalSeconds &&
                     slow.trickle_reader_ended_s && *slow.trickle_reader_ended_s <= kSlowGoalSeconds &&
                     rate_after > 0;
    report.AddAbuse(slow_figure, kBeforeSlow, now, slow_goal, met);
  } catch (const std::exception& error) {
    report.AddAbuse(slow_figure, kBeforeSlow, std::string("failed: ") + error.what(), slow_goal, std::nullopt);
  }

  const int connections = kAskAddresses * kAskPerAddress;
  const std::string ask_figure = "R2 Kernel memory of the server's sockets (rmem + wmem), MiB, with " +
                                 std::to_string(connections) + " connections (" + std::to_string(kAskAddresses) +
                                 " addresses x " + std::to_string(kAskPerAddress) +
                                 ") asking for room lists and never reading";
  const std::string ask_goal = "<= " + Fixed(kAskGoalMib, 0);
  std::cerr << "bench: abuse, " << connections << " connections leaving their replies unread\n";
  try {
    const UnreadReplies ask = AskWithoutReading(options.server_port, kAskAddresses, kAskPerAddress);
    report.AddFigure(kScenario, kPath, "unread replies: connected / ended by the server / server sockets",
                     std::to_string(ask.connected) + " / " + std::to_string(ask.ended) + " / " +
                         std::to_string(ask.server_sockets));
    report.AddFigure(kScenario, kPath, "unread replies: rmem / wmem / Send-Q, MiB",
                     Fixed(ask.receive_mib, 1) + " / " + Fixed(ask.send_mib, 1) + " / " + Fixed(ask.send_queue_mib, 1));
    report.AddFigure(kScenario, kPath, "unread replies: requests sent, MiB, until none went out, s",
                     Fixed(ask.requests_mib, 1) + ", " + Fixed(ask.seconds_to_stall, 1));
    const double total = ask.receive_mib + ask.send_mib;
    report.AddAbuse(ask_figure, kBeforeAsk, Fixed(total, 1) + " (Send-Q " + Fixed(ask.send_queue_mib, 1) + ")",
                    ask_goal, ask.connected == connections ? std::optional<bool>(total <= kAskGoalMib) : std::nullopt);
  } catch (const std::exception& error) {
    report.AddAbuse(ask_figure, kBeforeAsk, std::string("failed: ") + error.what(), ask_goal, std::nullopt);
  }
}

}  // namespace tarn::bench
