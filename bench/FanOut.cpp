// Scenario 3: a host of Tarn_Server sends 256 KiB host-data frames
// (CMD_HOST_BROADCAST_B) to 1, 4 and 16 viewers of its room, then 64 KiB
// frames (as many bytes in all); what counts is the bytes delivered to all
// viewers together per second. With a baseline's Tarn_Server running, it
// takes turns with today's.
#include <algorithm>
#include <atomic>
#include <iostream>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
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

constexpr std::size_t kFrameSizes[] = {256 * 1024, 64 * 1024};
constexpr std::size_t kFullBytes = std::size_t{256} << 20;  // to every viewer
constexpr std::size_t kQuickBytes = std::size_t{16} << 20;
constexpr int kViewerCounts[] = {1, 4, 16};
constexpr int kFirstRoom = 20;  // and up: a room of its own per frame size and viewer count
constexpr std::size_t kHostBufferBytes = 64 * 1024;
constexpr std::size_t kViewerBufferBytes = 1024 * 1024;

// What one viewer found.
struct ViewerOutcome {
  Clock::time_point last_byte;
  std::string error;
};

// One viewer: reads every frame, checks its order and every byte, and notes
// when the last byte came.
void ReceiveFrames(ServerPeer& viewer, const PayloadSet& payloads, int frames, ViewerOutcome& outcome) {
  try {
    for (std::int32_t sequence = 0; sequence < frames; ++sequence) {
      ReceiveHostFrame(viewer, payloads, sequence);
    }
    outcome.last_byte = Clock::now();
  } catch (const std::exception& error) {
    outcome.error = error.what();
    viewer.socket().Shutdown();
  }
}

// Sends `frames` frames from the room's host while every viewer reads on a
// thread of its own; returns MB/s (10^6 bytes) delivered to all viewers
// together, from the first byte out to the last byte in. Throws on failure.
double MeasureFanOut(int port, int room_number, int viewer_count, const PayloadSet& payloads, int frames) {
  ServerRoom room(port, room_number, viewer_count, kHostBufferBytes, kViewerBufferBytes);
  std::vector<ViewerOutcome> outcomes(room.viewers.size());
  std::vector<std::thread> receiving;
  for (std::size_t i = 0; i < room.viewers.size(); ++i) {
    receiving.emplace_back([&, i] { ReceiveFrames(room.viewers[i], payloads, frames, outcomes[i]); });
  }
  std::string host_error;
  const auto start = Clock::now();
  try {
    const auto length = static_cast<std::int32_t>(payloads.bytes());
    for (std::int32_t sequence = 0; sequence < frames; ++sequence) {
      room.host.Send(OutFrame({CMD_HOST_BROADCAST_B, sequence, length}, payloads.For(sequence)));
    }
  } catch (const std::exception& error) {
    host_error = error.what();
    for (auto& viewer : room.viewers) viewer.socket().Shutdown();
  }
  for (auto& thread : receiving) thread.join();
  if (!host_error.empty()) throw std::runtime_error("host: " + host_error);
  Clock::time_point last = start;
  for (const auto& outcome : outcomes) {
    if (!outcome.error.empty()) throw std::runtime_error("viewer: " + outcome.error);
    last = std::max(last, outcome.last_byte);
  }
  const double delivered = static_cast<double>(payloads.bytes()) * frames * viewer_count;
  return delivered / 1e6 / SecondsBetween(start, last);
}

// One Tarn_Server to measure: the path names' start, its port and process,
// and the threads it runs when idle.
struct FanOutServer {
  std::string name;
  int port;
  int pid;
  std::optional<long> idle_threads;
};

// Fan-out of `frame_bytes` frames to 1, 4 and 16 viewers on every server in
// turn; the figures of one scenario, and the 16-to-1 target for 256 KiB.
void RunFrameSize(const BenchOptions& options, const std::vector<FanOutServer>& servers, std::size_t size_index,
                  Report& report) {
  const std::size_t frame_bytes = kFrameSizes[size_index];
  const int frames = static_cast<int>((options.quick ? kQuickBytes : kFullBytes) / frame_bytes);
  const std::string scenario =
      "3 Fan-out: " + std::to_string(frames) + " frames of " + std::to_string(frame_bytes / 1024) + " KiB";
  const PayloadSet payloads(4, frame_bytes, 3);
  std::map<std::pair<std::size_t, int>, double> totals;  // by server and viewer count
  for (std::size_t i = 0; i < std::size(kViewerCounts); ++i) {
    const int viewers = kViewerCounts[i];
    const int room = kFirstRoom + static_cast<int>(size_index * std::size(kViewerCounts) + i);
    std::cerr << "bench: fan-out of " << frame_bytes / 1024 << " KiB frames to " << viewers << " viewers\n";
    for (std::size_t turn = 0; turn < servers.size(); ++turn) {
      // The servers swap places every other count: none always goes first.
      const std::size_t s = (turn + i) % servers.size();
      const FanOutServer& server = servers[s];
      const std::string path = server.name + ", " + std::to_string(viewers) + " viewer" + (viewers > 1 ? "s" : "");
      try {
        totals[{s, viewers}] = MeasureFanOut(server.port, room, viewers, payloads, frames);
      } catch (const std::exception& error) {
        report.AddFigure(scenario, path, "delivered MB/s, all viewers", std::string("failed: ") + error.what());
      }
      if (server.idle_threads) WaitForThreadCount(server.pid, *server.idle_threads, 10000);
    }
    for (std::size_t s = 0; s < servers.size(); ++s) {
      if (!totals.count({s, viewers})) continue;
      const std::string path =
          servers[s].name + ", " + std::to_string(viewers) + " viewer" + (viewers > 1 ? "s" : "");
      report.AddFigure(scenario, path, "delivered MB/s, all viewers", Fixed(totals[{s, viewers}], 0));
    }
    if (servers.size() > 1 && totals.count({0, viewers}) && totals.count({1, viewers})) {
      report.AddFigure(scenario, "ratio", "Tarn_Server / baseline, " + std::to_string(viewers) + " viewers",
                       Fixed(totals[{0, viewers}] / totals[{1, viewers}], 2));
    }
  }
  const bool have_both = totals.count({0, 1}) && totals.count({0, 16});
  if (have_both) {
    const double ratio = totals[{0, 16}] / totals[{0, 1}];
    report.AddFigure(scenario, "ratio", "16 viewers / 1 viewer", Fixed(ratio, 2));
    if (size_index == 0) {
      report.AddTarget("3 Fan-out to 16 >= 0.8 x fan-out to 1", Fixed(ratio, 3) + " x", ratio >= 0.8);
    }
  } else if (size_index == 0) {
    report.AddTarget("3 Fan-out to 16 >= 0.8 x fan-out to 1", "-", std::nullopt);
  }
}

}  // namespace

void RunFanOut(const BenchOptions& options, Report& report) {
  std::vector<FanOutServer> servers{
      {"Tarn_Server", options.server_port, options.server_pid, StatusField(options.server_pid, "Threads")}};
  if (options.baseline_server_port > 0) {
    servers.push_back({BaselinePath(options, "Tarn_Server"), options.baseline_server_port,
                       options.baseline_server_pid, StatusField(options.baseline_server_pid, "Threads")});
  }
  for (std::size_t size_index = 0; size_index < std::size(kFrameSizes); ++size_index) {
    RunFrameSize(options, servers, size_index, report);
  }
}

}  // namespace tarn::bench
