// Scenario 3b: one slow viewer beside fast ones. A host of Tarn_Server sends
// 64 KiB host-data frames (CMD_HOST_BROADCAST_B) at a steady pace (500 a
// second unless --slowfan-fps says otherwise; 0: as fast as the server takes
// them) to 2 fast viewers of its room for a fixed time; then again, in a fresh
// room, beside a third viewer that reads at most 256 KiB a second through a
// 64 KiB receive buffer. What counts is each fast viewer's rate beside the
// slow one against its rate alone, on a Tarn_Server that ends a lagging
// receiver (MAX_RECEIVER_LAG_SECONDS=5), on today's defaults, and on the
// baseline's Tarn_Server when one runs; then once more on the defaults with
// a host that sends as fast as the server takes its frames.
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ControlProtocol.h"
#include "HostFrames.h"
#include "Latency.h"
#include "Payloads.h"
#include "ProcessProbe.h"
#include "Scenarios.h"
#include "ServerPeer.h"

namespace tarn::bench {
namespace {

using namespace tarn::control;

constexpr std::size_t kFrameBytes = 64 * 1024;
constexpr int kFastViewers = 2;
constexpr int kFullSeconds = 10;
constexpr int kQuickSeconds = 3;
constexpr double kSlowBytesPerSecond = 256 * 1024;
constexpr int kSlowReceiveBufferBytes = 64 * 1024;      // SO_RCVBUF, set before the connect
constexpr double kSlowBurstBytes = 16 * 1024;           // the most the slow reader takes at once
constexpr std::size_t kSlowLeastRead = 1024;            // it waits until it may take this much
constexpr int kSlowTickMs = 5;
constexpr int kFirstRoom = 40;
constexpr std::size_t kHostBufferBytes = 64 * 1024;
constexpr std::size_t kViewerBufferBytes = 1024 * 1024;
constexpr int kUnpacedSeconds = 20;  // the slow one holds the others back up to MAX_VIEWER_HOLDBACK_SECONDS (2)
constexpr double kGoal = 0.8;
const std::string kTarget = "slowfan: fast viewer with a 256 KiB/s viewer >= 0.8 x without (MAX_RECEIVER_LAG_SECONDS=5)";
const std::string kUnpacedTarget =
    "slowfan, unpaced host, defaults: fast viewer with a 256 KiB/s viewer >= 0.8 x without, neither ended";

// What one fast viewer counted: the bytes of whole frames in order that
// arrived within the timed window.
struct FastTally {
  std::uint64_t bytes = 0;
  std::string error;
  std::optional<double> failed_after_s;  // since the window began, with `error`
};

// A fast viewer: reads frames until the run stops, checks their order and
// every byte, and counts those whose last byte came before `window_end`.
// A stream cut once `stopping` is set is the run's end, not a failure.
void ReadFast(ServerPeer& viewer, const PayloadSet& payloads, Clock::time_point start, Clock::time_point window_end,
              const std::atomic<bool>& stopping, FastTally& tally) {
  try {
    for (std::int32_t sequence = 0;; ++sequence) {
      ReceiveHostFrame(viewer, payloads, sequence);
      if (Clock::now() <= window_end) tally.bytes += payloads.bytes();
    }
  } catch (const std::exception& error) {
    if (stopping.load()) return;
    tally.error = error.what();
    tally.failed_after_s = SecondsBetween(start, Clock::now());
  }
}

// What the slow viewer saw: the bytes it took, and when the server ended its
// connection (seconds after it joined), if it did.
struct SlowTally {
  std::uint64_t bytes = 0;
  std::optional<double> ended_after_s;
};

// The slow viewer: a token bucket of kSlowBytesPerSecond that never holds
// more than kSlowBurstBytes, so however long it waited, it takes no more
// than a burst at once. Bytes are taken raw, not parsed: only the pace
// matters. Notes the moment the server shuts the connection (the peer's
// half-close or a reset shows at once, before the bytes still buffered are
// read).
void ReadSlowly(const Socket& socket, Clock::time_point joined, const std::atomic<bool>& stopping, SlowTally& tally) {
  std::vector<std::uint8_t> buffer(static_cast<std::size_t>(kSlowBurstBytes));
  const auto start = Clock::now();
  double taken = 0;
  while (!stopping.load()) {
    const double earned = kSlowBytesPerSecond * SecondsBetween(start, Clock::now());
    taken = std::max(taken, earned - kSlowBurstBytes);
    const auto allowance = static_cast<std::size_t>(earned - taken);
    const bool may_read = allowance >= kSlowLeastRead;
    pollfd waiting{socket.fd(), static_cast<short>(POLLRDHUP | (may_read ? POLLIN : 0)), 0};
    const int ready = ::poll(&waiting, 1, kSlowTickMs);
    if (stopping.load()) break;
    if (ready > 0 && (waiting.revents & (POLLRDHUP | POLLHUP | POLLERR))) {
      tally.ended_after_s = SecondsBetween(joined, Clock::now());
      return;
    }
    if (ready <= 0 || !may_read) continue;
    const ssize_t got = ::recv(socket.fd(), buffer.data(), std::min(allowance, buffer.size()), MSG_DONTWAIT);
    if (got > 0) {
      taken += static_cast<double>(got);
      tally.bytes += static_cast<std::uint64_t>(got);
    } else if (got == 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) {
      if (!stopping.load()) tally.ended_after_s = SecondsBetween(joined, Clock::now());
      return;
    }
  }
}

// The host: frames numbered from 0, frame i due at `start` + i / `per_second`
// (0: as fast as the server takes them), until the run stops.
void SendUntilStopped(ServerPeer& host, const PayloadSet& payloads, Clock::time_point start, int per_second,
                      const std::atomic<bool>& stopping, std::string& error) {
  try {
    const auto length = static_cast<std::int32_t>(payloads.bytes());
    for (std::int32_t sequence = 0; !stopping.load(); ++sequence) {
      if (per_second > 0) {
        std::this_thread::sleep_until(start + std::chrono::duration_cast<Clock::duration>(
                                                  std::chrono::duration<double>(double(sequence) / per_second)));
        if (stopping.load()) break;
      }
      host.Send(OutFrame({CMD_HOST_BROADCAST_B, sequence, length}, payloads.For(sequence)));
    }
  } catch (const std::exception& failure) {
    if (!stopping.load()) error = failure.what();
  }
}

// What one timed run found.
struct RunFigures {
  std::vector<double> fast_mb_per_s;  // each fast viewer's, 10^6 bytes a second
  std::optional<SlowTally> slow;      // with a slow viewer only
};

// One timed run in a fresh `room` of the Tarn_Server on `port`: the host and
// the fast viewers, and with `with_slow` the slow viewer, who joins last.
// Stops the host and shuts every socket down at the end of the window.
// Throws on failure.
RunFigures MeasureRun(int port, int room_number, bool with_slow, const PayloadSet& payloads, int seconds,
                      int per_second) {
  ServerRoom room(port, room_number, kFastViewers, kHostBufferBytes, kViewerBufferBytes);
  std::optional<ServerPeer> slow;
  if (with_slow) {
    slow.emplace(ConnectLoopback(port, {}, kSlowReceiveBufferBytes), 64);
    slow->ExpectWelcome();
    slow->Join(room_number, false);
    room.host.ExpectHeader(CMD_VIEWER_JOINED);
  }
  const auto start = Clock::now();
  const auto window_end = start + std::chrono::seconds(seconds);
  std::atomic<bool> stopping{false};
  std::vector<FastTally> fast(room.viewers.size());
  SlowTally slow_tally;
  std::string host_error;
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < room.viewers.size(); ++i) {
    threads.emplace_back([&, i] { ReadFast(room.viewers[i], payloads, start, window_end, stopping, fast[i]); });
  }
  if (slow) threads.emplace_back([&] { ReadSlowly(slow->socket(), start, stopping, slow_tally); });
  threads.emplace_back([&] { SendUntilStopped(room.host, payloads, start, per_second, stopping, host_error); });
  std::this_thread::sleep_until(window_end);
  stopping.store(true);
  room.host.socket().Shutdown();
  for (auto& viewer : room.viewers) viewer.socket().Shutdown();
  if (slow) slow->socket().Shutdown();
  for (auto& thread : threads) thread.join();
  if (!host_error.empty()) throw std::runtime_error("host: " + host_error);
  RunFigures figures;
  for (std::size_t i = 0; i < fast.size(); ++i) {
    const FastTally& tally = fast[i];
    if (!tally.error.empty()) {
      throw std::runtime_error("fast viewer " + std::to_string(i + 1) + ", " + Fixed(*tally.failed_after_s, 2) +
                               " s in: " + tally.error);
    }
    figures.fast_mb_per_s.push_back(static_cast<double>(tally.bytes) / 1e6 / seconds);
  }
  if (slow) figures.slow = slow_tally;
  return figures;
}

// One Tarn_Server to measure, by the path name its rows carry.
struct SlowFanServer {
  std::string path;
  int port;
  int pid;
  bool has_goal;  // the lag-limited one: its ratio is the target's
};

// "612 / 608": each fast viewer's MB/s.
std::string EachRate(const std::vector<double>& rates) {
  std::string text;
  for (double rate : rates) text += (text.empty() ? "" : " / ") + Fixed(rate, rate < 10 ? 2 : 0);
  return text;
}

// Both runs on one server, with their figures; returns the worse fast
// viewer's ratio of beside the slow one to alone, or nothing on failure.
std::optional<double> MeasureServer(const SlowFanServer& server, int room_number, const PayloadSet& payloads,
                                    int seconds, int per_second, const std::string& scenario, Report& report) {
  const std::optional<long> idle_threads = StatusField(server.pid, "Threads");
  const auto settle = [&] {
    if (idle_threads) WaitForThreadCount(server.pid, *idle_threads, 15000);
  };
  RunFigures alone, beside;
  try {
    std::cerr << "bench: slow viewer, " << server.path << ": 2 fast viewers alone\n";
    alone = MeasureRun(server.port, room_number, false, payloads, seconds, per_second);
    settle();
    std::cerr << "bench: slow viewer, " << server.path << ": beside a 256 KiB/s viewer\n";
    beside = MeasureRun(server.port, room_number + 1, true, payloads, seconds, per_second);
    settle();
  } catch (const std::exception& error) {
    report.AddFigure(scenario, server.path, "fast viewers, MB/s", std::string("failed: ") + error.what());
    settle();
    return std::nullopt;
  }
  report.AddFigure(scenario, server.path, "each fast viewer alone, MB/s", EachRate(alone.fast_mb_per_s));
  report.AddFigure(scenario, server.path, "each fast viewer beside the slow one, MB/s", EachRate(beside.fast_mb_per_s));
  double worst = 0;
  for (std::size_t i = 0; i < alone.fast_mb_per_s.size(); ++i) {
    const double ratio = alone.fast_mb_per_s[i] > 0 ? beside.fast_mb_per_s[i] / alone.fast_mb_per_s[i] : 0;
    worst = i == 0 ? ratio : std::min(worst, ratio);
  }
  report.AddFigure(scenario, server.path, "beside / alone, the worse fast viewer", Fixed(worst, 3));
  const SlowTally& slow = *beside.slow;
  report.AddFigure(scenario, server.path, "slow viewer: read, MB",
                   Fixed(static_cast<double>(slow.bytes) / 1e6, 2));
  report.AddFigure(scenario, server.path, "slow viewer: ended by the server",
                   slow.ended_after_s ? "yes, " + Fixed(*slow.ended_after_s, 2) + " s after it joined" : "no");
  return worst;
}

}  // namespace

void RunSlowViewerFanOut(const BenchOptions& options, Report& report) {
  const int seconds = options.quick ? kQuickSeconds : kFullSeconds;
  const int per_second = options.slowfan_frames_per_second;
  const std::string pace = per_second > 0 ? " at " + std::to_string(per_second) + "/s" : " unpaced";
  const std::string scenario = "3b Slow viewer: 64 KiB frames" + pace + " to 2 fast viewers for " +
                               std::to_string(seconds) + " s, beside one reading 256 KiB/s";
  const PayloadSet payloads(4, kFrameBytes, 5);
  std::vector<SlowFanServer> servers;
  if (options.lag_server_port > 0) {
    servers.push_back({"Tarn_Server, MAX_RECEIVER_LAG_SECONDS=5", options.lag_server_port, options.lag_server_pid, true});
  } else {
    report.AddFigure(scenario, "Tarn_Server, MAX_RECEIVER_LAG_SECONDS=5", "fast viewers, MB/s",
                     "not run: no lag-limited Tarn_Server (scripts/bench.sh starts one)");
  }
  if (options.server_port > 0) {
    servers.push_back({"Tarn_Server, defaults", options.server_port, options.server_pid, false});
  }
  if (options.baseline_server_port > 0) {
    servers.push_back({BaselinePath(options, "Tarn_Server"), options.baseline_server_port,
                       options.baseline_server_pid, false});
  }
  std::optional<double> goal_ratio;
  for (std::size_t i = 0; i < servers.size(); ++i) {
    const auto ratio =
        MeasureServer(servers[i], kFirstRoom + 2 * static_cast<int>(i), payloads, seconds, per_second, scenario, report);
    if (servers[i].has_goal) goal_ratio = ratio;
  }
  if (goal_ratio) {
    report.AddTarget(kTarget, Fixed(*goal_ratio, 3) + " x", *goal_ratio >= kGoal);
  } else {
    report.AddTarget(kTarget, "-", std::nullopt);
  }

  // A host faster than anyone reads, on the defaults: the fast viewers are
  // behind together and pace it; the slow one holds them back and is ended.
  // A fast viewer ended fails its run.
  if (options.server_port <= 0) return;
  const int unpaced_seconds = options.quick ? kQuickSeconds : kUnpacedSeconds;
  const std::string unpaced_scenario = "3b Slow viewer: 64 KiB frames unpaced to 2 fast viewers for " +
                                       std::to_string(unpaced_seconds) + " s, beside one reading 256 KiB/s";
  const auto unpaced = MeasureServer({"Tarn_Server, defaults", options.server_port, options.server_pid, true},
                                     kFirstRoom + 2 * static_cast<int>(servers.size()), payloads, unpaced_seconds, 0,
                                     unpaced_scenario, report);
  if (unpaced) {
    report.AddTarget(kUnpacedTarget, Fixed(*unpaced, 3) + " x", *unpaced >= kGoal);
  } else {
    report.AddTarget(kUnpacedTarget, "-", std::nullopt);
  }
}

}  // namespace tarn::bench
