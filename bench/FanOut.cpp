// Scenario 3: a host of Tarn_Server sends 256 KiB host-data frames
// (CMD_HOST_BROADCAST_B) to 1, 4 and 16 viewers of its room; what counts is
// the bytes delivered to all viewers together per second.
#include <algorithm>
#include <atomic>
#include <iostream>
#include <map>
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

constexpr std::size_t kFrameBytes = 256 * 1024;
constexpr int kFullFrames = 1024;  // 256 MiB to every viewer
constexpr int kQuickFrames = 64;
constexpr int kViewerCounts[] = {1, 4, 16};
constexpr int kFirstRoom = 20;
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
      const FrameHeader header = viewer.ExpectHeader(CMD_HOST_BROADCAST_B);
      if (header.Param1 != sequence || header.Param2 != static_cast<std::int32_t>(payloads.bytes())) {
        throw std::runtime_error("frame " + std::to_string(header.Param1) + " came where " + std::to_string(sequence) +
                                 " was due");
      }
      StreamHash hash;
      viewer.reader().Consume(payloads.bytes(),
                              [&hash](const std::uint8_t* data, std::size_t size) { hash.Update(data, size); });
      if (hash.Final() != payloads.HashFor(sequence)) {
        throw std::runtime_error("frame " + std::to_string(sequence) + " arrived damaged (checksum)");
      }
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

}  // namespace

void RunFanOut(const BenchOptions& options, Report& report) {
  const int frames = options.quick ? kQuickFrames : kFullFrames;
  const std::string scenario = "3 Fan-out: " + std::to_string(frames) + " frames of 256 KiB";
  const PayloadSet payloads(4, kFrameBytes, 3);
  const std::optional<long> server_threads = StatusField(options.server_pid, "Threads");
  std::map<int, double> totals;
  for (std::size_t i = 0; i < std::size(kViewerCounts); ++i) {
    const int viewers = kViewerCounts[i];
    std::cerr << "bench: fan-out to " << viewers << " viewers\n";
    const std::string path = "Tarn_Server, " + std::to_string(viewers) + " viewer" + (viewers > 1 ? "s" : "");
    try {
      totals[viewers] = MeasureFanOut(options.server_port, kFirstRoom + static_cast<int>(i), viewers, payloads, frames);
      report.AddFigure(scenario, path, "delivered MB/s, all viewers", Fixed(totals[viewers], 0));
    } catch (const std::exception& error) {
      report.AddFigure(scenario, path, "delivered MB/s, all viewers", std::string("failed: ") + error.what());
    }
    if (server_threads) WaitForThreadCount(options.server_pid, *server_threads, 10000);
  }
  if (totals.count(1) && totals.count(16)) {
    const double ratio = totals[16] / totals[1];
    report.AddFigure(scenario, "ratio", "16 viewers / 1 viewer", Fixed(ratio, 2));
    report.AddTarget("3 Fan-out to 16 >= 0.8 x fan-out to 1", Fixed(ratio, 3) + " x", ratio >= 0.8);
  } else {
    report.AddTarget("3 Fan-out to 16 >= 0.8 x fan-out to 1", "-", std::nullopt);
  }
}

}  // namespace tarn::bench
