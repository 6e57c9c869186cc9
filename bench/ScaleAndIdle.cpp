// Scenario 4: many rooms at once on Tarn_Server. 100 rooms, each a host that
// sends a 64 KiB frame ten times a second to its 4 viewers, for 10 seconds:
// every frame carries its sequence number and send time, so the viewers count
// what was lost and how long each frame took. The server's CPU time and peak
// RSS come from /proc. Then 2,000 idle connections are held and the RSS they
// cost is measured.
#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ControlProtocol.h"
#include "Latency.h"
#include "Payloads.h"
#include "ProcessProbe.h"
#include "Scenarios.h"
#include "ServerPeer.h"

namespace tarn::bench {
namespace {

using namespace tarn::control;

constexpr int kRooms = 100;
constexpr int kViewersPerRoom = 4;
constexpr std::size_t kFrameBytes = 64 * 1024;
constexpr auto kPeriod = std::chrono::milliseconds(100);  // 10 frames a second
constexpr int kFullSeconds = 10;
constexpr int kQuickSeconds = 2;
constexpr auto kLeadIn = std::chrono::milliseconds(1000);  // every thread runs before the first frame
constexpr auto kGrace = std::chrono::seconds(5);           // for frames still on their way
constexpr std::size_t kStampBytes = 16;                    // sequence number, then send time
constexpr std::size_t kHostBufferBytes = 4 * 1024;
constexpr std::size_t kViewerBufferBytes = 256 * 1024;
constexpr int kFullIdleConnections = 2000;
constexpr int kQuickIdleConnections = 200;
constexpr double kMaxIdleKib = 64;
// Connections are spread over source addresses, at most this many from one
// (the server's default cap per address is 256): rooms from 127.0.1.x, idle
// connections from 127.0.2.x.
constexpr int kConnectionsPerAddress = 200;
constexpr int kScaleAddressBlock = 1;
constexpr int kIdleAddressBlock = 2;

// The frame that one room's host sends, and the hash of what follows the stamp.
struct RoomPattern {
  std::vector<std::uint8_t> frame;
  std::uint64_t tail_hash = 0;
};

// Pseudo-random bytes of one frame, different for every room.
RoomPattern MakePattern(int room) {
  const PayloadSet bytes(1, kFrameBytes, 1000 + static_cast<std::uint64_t>(room));
  RoomPattern pattern;
  pattern.frame.assign(bytes.For(0).begin(), bytes.For(0).end());
  pattern.tail_hash = HashOf(std::span<const std::uint8_t>(pattern.frame).subspan(kStampBytes));
  return pattern;
}

// A host: frame i goes out at first_send + i periods, stamped with its
// sequence number and the time it was handed to the socket.
void SendPaced(ServerPeer& host, std::vector<std::uint8_t> frame, Clock::time_point first_send, int frames,
               std::string& error) {
  try {
    for (std::int64_t sequence = 0; sequence < frames; ++sequence) {
      std::this_thread::sleep_until(first_send + sequence * kPeriod);
      const std::int64_t sent_ns = NowNs();
      std::memcpy(frame.data(), &sequence, sizeof sequence);
      std::memcpy(frame.data() + sizeof sequence, &sent_ns, sizeof sent_ns);
      host.Send(OutFrame(
          {CMD_HOST_BROADCAST_B, static_cast<std::int32_t>(sequence), static_cast<std::int32_t>(frame.size())}, frame));
    }
  } catch (const std::exception& failure) {
    error = failure.what();
  }
}

// What one viewer counted.
struct ViewerTally {
  int received = 0;
  int lost = 0;
  std::vector<double> delays_ms;
  std::string error;
};

// Reads one frame's body: the stamp is copied out, the rest hashed in place.
void ReadStampedBody(StreamReader& reader, std::array<std::uint8_t, kStampBytes>& stamp, StreamHash& tail) {
  std::size_t offset = 0;
  reader.Consume(kFrameBytes, [&](const std::uint8_t* data, std::size_t size) {
    const std::size_t into_stamp = offset < kStampBytes ? std::min(size, kStampBytes - offset) : 0;
    std::memcpy(stamp.data() + offset, data, into_stamp);
    tail.Update(data + into_stamp, size - into_stamp);
    offset += size;
  });
}

// A viewer: reads its host's frames until the last one, or until its socket
// is shut down after the grace period; a gap in the sequence is a loss.
void ReceivePaced(ServerPeer& viewer, std::uint64_t tail_hash, int frames, const std::atomic<bool>& stopping,
                  ViewerTally& tally, std::atomic<int>& finished) {
  std::int64_t expected = 0;
  try {
    while (expected < frames) {
      const FrameHeader header = viewer.ExpectHeader(CMD_HOST_BROADCAST_B);
      if (header.Param2 != static_cast<std::int32_t>(kFrameBytes)) throw std::runtime_error("frame of wrong size");
      std::array<std::uint8_t, kStampBytes> stamp{};
      StreamHash tail;
      ReadStampedBody(viewer.reader(), stamp, tail);
      const std::int64_t arrived_ns = NowNs();
      std::int64_t sequence = 0;
      std::int64_t sent_ns = 0;
      std::memcpy(&sequence, stamp.data(), sizeof sequence);
      std::memcpy(&sent_ns, stamp.data() + sizeof sequence, sizeof sent_ns);
      if (tail.Final() != tail_hash) throw std::runtime_error("a frame arrived damaged (checksum)");
      if (sequence < expected) throw std::runtime_error("a frame came twice or out of order");
      tally.lost += static_cast<int>(sequence - expected);
      expected = sequence + 1;
      ++tally.received;
      tally.delays_ms.push_back(static_cast<double>(arrived_ns - sent_ns) / 1e6);
    }
  } catch (const std::exception& error) {
    if (!stopping.load()) tally.error = error.what();
  }
  tally.lost += static_cast<int>(frames - expected);
  ++finished;
}

// What the scale run measured.
struct ScaleFigures {
  int expected = 0;
  int delivered = 0;
  int lost = 0;
  LatencySummary delay_ms;
  std::optional<double> cpu_percent;
  std::optional<long> rss_before_kib;  // when the rooms were not yet set up
  std::optional<long> peak_rss_kib;
  bool peak_reset = false;
  std::string error;  // the first error of any peer
};

// The rooms of the run, each host told of its viewers, with the frame that
// each host sends.
struct ScaleRooms {
  std::vector<std::unique_ptr<ServerRoom>> rooms;
  std::vector<RoomPattern> patterns;
  std::vector<ServerPeer*> viewers;  // viewer i belongs to room i / kViewersPerRoom
};

// Connects and joins every room, one after another.
ScaleRooms SetUpRooms(int port) {
  ScaleRooms set_up;
  for (int room = 1; room <= kRooms; ++room) {
    const std::string source =
        SpreadSourceAddress(kScaleAddressBlock, (room - 1) * (1 + kViewersPerRoom), kConnectionsPerAddress);
    set_up.rooms.push_back(
        std::make_unique<ServerRoom>(port, room, kViewersPerRoom, kHostBufferBytes, kViewerBufferBytes, source));
    set_up.patterns.push_back(MakePattern(room));
    for (auto& viewer : set_up.rooms.back()->viewers) set_up.viewers.push_back(&viewer);
  }
  return set_up;
}

// Waits until every viewer has finished or the deadline passes; then shuts
// the sockets of those still waiting, so that they give up.
void CollectViewers(std::vector<ServerPeer*>& viewers, std::atomic<int>& finished, std::atomic<bool>& stopping,
                    Clock::time_point deadline) {
  while (finished.load() < static_cast<int>(viewers.size()) && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (finished.load() < static_cast<int>(viewers.size())) {
    stopping.store(true);
    for (ServerPeer* viewer : viewers) viewer->socket().Shutdown();
  }
}

// The timed part: a thread for every viewer and every host; the server's CPU
// time is read from the first frame until the last viewer is done.
void RunRooms(const BenchOptions& options, ScaleRooms& set_up, int frames, std::vector<ViewerTally>& tallies,
              std::vector<std::string>& host_errors, ScaleFigures& figures) {
  std::atomic<int> finished{0};
  std::atomic<bool> stopping{false};
  std::vector<std::jthread> viewer_threads;
  for (std::size_t i = 0; i < set_up.viewers.size(); ++i) {
    const std::uint64_t tail_hash = set_up.patterns[i / kViewersPerRoom].tail_hash;
    viewer_threads.emplace_back(
        [&, i, tail_hash] { ReceivePaced(*set_up.viewers[i], tail_hash, frames, stopping, tallies[i], finished); });
  }
  const auto first_send = Clock::now() + kLeadIn;
  std::vector<std::jthread> host_threads;
  for (std::size_t i = 0; i < set_up.rooms.size(); ++i) {
    // The rooms' sending times are spread evenly over the period.
    const auto offset = kPeriod * static_cast<int>(i) / kRooms;
    host_threads.emplace_back([&, i, offset] {
      SendPaced(set_up.rooms[i]->host, set_up.patterns[i].frame, first_send + offset, frames, host_errors[i]);
    });
  }

  std::this_thread::sleep_until(first_send);
  const std::optional<double> cpu_before = CpuSeconds(options.server_pid);
  host_threads.clear();  // joins them
  CollectViewers(set_up.viewers, finished, stopping, Clock::now() + kGrace);
  const auto stop = Clock::now();
  const std::optional<double> cpu_after = CpuSeconds(options.server_pid);
  viewer_threads.clear();
  if (cpu_before && cpu_after) {
    figures.cpu_percent = 100 * (*cpu_after - *cpu_before) / SecondsBetween(first_send, stop);
  }
}

// Adds up what the viewers counted and keeps the first error of any peer.
void TallyUp(const std::vector<ViewerTally>& tallies, const std::vector<std::string>& host_errors,
             ScaleFigures& figures) {
  std::vector<double> delays;
  for (const auto& tally : tallies) {
    figures.delivered += tally.received;
    figures.lost += tally.lost;
    delays.insert(delays.end(), tally.delays_ms.begin(), tally.delays_ms.end());
    if (figures.error.empty() && !tally.error.empty()) figures.error = "viewer: " + tally.error;
  }
  for (const auto& error : host_errors) {
    if (figures.error.empty() && !error.empty()) figures.error = "host: " + error;
  }
  figures.delay_ms = Summarize(std::move(delays));
}

// The whole scale run: set-up, timed part, figures.
ScaleFigures MeasureScale(const BenchOptions& options, int seconds) {
  ScaleFigures figures;
  const int pid = options.server_pid;
  figures.rss_before_kib = StatusField(pid, "VmRSS");
  figures.peak_reset = ResetPeakRss(pid);
  const int frames = seconds * static_cast<int>(std::chrono::seconds(1) / kPeriod);

  ScaleRooms set_up = SetUpRooms(options.server_port);
  std::vector<ViewerTally> tallies(set_up.viewers.size());
  std::vector<std::string> host_errors(set_up.rooms.size());
  RunRooms(options, set_up, frames, tallies, host_errors, figures);

  figures.peak_rss_kib = StatusField(pid, "VmHWM");
  figures.expected = frames * static_cast<int>(set_up.viewers.size());
  TallyUp(tallies, host_errors, figures);
  return figures;
}

// The scale run's figures and its target.
void ReportScale(const ScaleFigures& figures, int seconds, Report& report) {
  const std::string scenario =
      "4 Scale: 100 rooms x (host + 4 viewers), 64 KiB at 10/s, " + std::to_string(seconds) + " s";
  const std::string path = "Tarn_Server";
  report.AddFigure(scenario, path, "frames delivered / expected",
                   std::to_string(figures.delivered) + " / " + std::to_string(figures.expected));
  report.AddFigure(scenario, path, "frames lost", std::to_string(figures.lost));
  report.AddFigure(
      scenario, path, "frame delay p50 / p99 / max, ms",
      Fixed(figures.delay_ms.p50, 2) + " / " + Fixed(figures.delay_ms.p99, 2) + " / " + Fixed(figures.delay_ms.max, 2));
  report.AddFigure(scenario, path, "server CPU, % of one core",
                   figures.cpu_percent ? Fixed(*figures.cpu_percent, 1) : "unknown");
  const auto mib = [](const std::optional<long>& kib) {
    return kib ? Fixed(static_cast<double>(*kib) / 1024, 1) : std::string("unknown");
  };
  report.AddFigure(scenario, path,
                   figures.peak_reset ? "server RSS before / peak (VmHWM), MiB"
                                      : "server RSS before / peak since start (VmHWM), MiB",
                   mib(figures.rss_before_kib) + " / " + mib(figures.peak_rss_kib));
  if (!figures.error.empty()) report.AddFigure(scenario, path, "first error", figures.error);
  const bool none_lost = figures.lost == 0 && figures.delivered == figures.expected && figures.error.empty();
  report.AddTarget("4 Scale: no frame lost", std::to_string(figures.lost) + " lost", none_lost);
}

// Brings the Tarn_Server on `port` to rest before its RSS is taken: one
// connection makes its accept loop join the threads that ended earlier (their
// stacks are freed then); a second's pause lets the rest of that settle.
void SettleBeforeIdle(int port, int pid) {
  const std::optional<long> idle_threads = StatusField(pid, "Threads");
  {
    ServerPeer nudge(port, 64);
    nudge.ExpectWelcome();
  }
  if (idle_threads) WaitForThreadCount(pid, *idle_threads, 10000);
  std::this_thread::sleep_for(std::chrono::seconds(1));
}

// Holds `count` idle connections to the Tarn_Server on `port` and reports
// what they cost it, under `path`; the RSS target only for today's server.
// The connections are closed, and the server back to its threads, on return.
void MeasureIdle(int port, int pid, const std::string& path, int count, const std::string& scenario, bool with_target,
                 Report& report) {
  const std::string target = "4 Idle connection <= 64 KiB of RSS";
  try {
    SettleBeforeIdle(port, pid);
    const std::optional<long> rss_before = StatusField(pid, "VmRSS");
    const std::optional<long> threads_before = StatusField(pid, "Threads");
    std::optional<long> rss_after, threads_after;
    {
      std::vector<ServerPeer> held;
      held.reserve(static_cast<std::size_t>(count));
      for (int i = 0; i < count; ++i) {
        held.emplace_back(port, 64, SpreadSourceAddress(kIdleAddressBlock, i, kConnectionsPerAddress));
        held.back().ExpectWelcome();  // its thread runs: the connection is whole
      }
      std::this_thread::sleep_for(std::chrono::seconds(1));
      rss_after = StatusField(pid, "VmRSS");
      threads_after = StatusField(pid, "Threads");
    }
    if (threads_before) WaitForThreadCount(pid, *threads_before, 15000);
    if (!rss_before || !rss_after) throw std::runtime_error("the server's /proc/PID/status could not be read");
    const double per_connection = static_cast<double>(*rss_after - *rss_before) / count;
    report.AddFigure(
        scenario, path, "VmRSS before / after, MiB",
        Fixed(static_cast<double>(*rss_before) / 1024, 1) + " / " + Fixed(static_cast<double>(*rss_after) / 1024, 1));
    report.AddFigure(scenario, path, "server threads before / while held",
                     (threads_before ? std::to_string(*threads_before) : "?") + " / " +
                         (threads_after ? std::to_string(*threads_after) : "?"));
    if (threads_before && threads_after) {
      report.AddFigure(scenario, path, "threads per idle connection",
                       Fixed(static_cast<double>(*threads_after - *threads_before) / count, 2));
    }
    report.AddFigure(scenario, path, "RSS per idle connection, KiB", Fixed(per_connection, 1));
    if (with_target) report.AddTarget(target, Fixed(per_connection, 1) + " KiB", per_connection <= kMaxIdleKib);
  } catch (const std::exception& error) {
    report.AddFigure(scenario, path, "error", std::string("failed: ") + error.what());
    if (with_target) report.AddTarget(target, "-", std::nullopt);
  }
}

}  // namespace

void RunScale(const BenchOptions& options, Report& report) {
  const int seconds = options.quick ? kQuickSeconds : kFullSeconds;
  std::cerr << "bench: scale, " << kRooms << " rooms for " << seconds << " s\n";
  try {
    ReportScale(MeasureScale(options, seconds), seconds, report);
  } catch (const std::exception& error) {
    report.AddFigure("4 Scale", "Tarn_Server", "error", std::string("failed: ") + error.what());
    report.AddTarget("4 Scale: no frame lost", "-", std::nullopt);
  }
}

void RunIdleConnections(const BenchOptions& options, Report& report) {
  const int count = options.quick ? kQuickIdleConnections : kFullIdleConnections;
  const std::string scenario = "4 Scale: " + std::to_string(count) + " idle connections held";
  std::cerr << "bench: " << count << " idle connections\n";
  MeasureIdle(options.server_port, options.server_pid, "Tarn_Server", count, scenario, true, report);
  if (options.baseline_server_port > 0) {
    std::cerr << "bench: " << count << " idle connections, baseline\n";
    MeasureIdle(options.baseline_server_port, options.baseline_server_pid, BaselinePath(options, "Tarn_Server"), count,
                scenario, false, report);
  }
}

}  // namespace tarn::bench
