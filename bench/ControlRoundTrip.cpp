// Scenario 2: a viewer sends a control event (1003: code, P1, P2, P3), the
// host answers with 64 bytes of host data (1001: code, P1, 64, then the
// bytes), one at a time; the viewer times each round trip. The same two
// peers talk through Tarn_Server, through socat forwarding both ways, and
// over a direct connection (with --metrics also through a second Tarn_Server
// that serves /metrics, with --baseline through the baseline's), the paths
// taking turns in eight rounds.
#include <algorithm>
#include <functional>
#include <iostream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ControlProtocol.h"
#include "Latency.h"
#include "LoopbackSocket.h"
#include "Payloads.h"
#include "ProcessProbe.h"
#include "Scenarios.h"
#include "ServerPeer.h"
#include "SocatForwarder.h"

namespace tarn::bench {
namespace {

using namespace tarn::control;

constexpr int kFullRoundTrips = 20000;
constexpr int kQuickRoundTrips = 2000;
constexpr int kRounds = 8;              // the paths take turns
constexpr int kWarmUpRoundTrips = 500;  // per round, before the clock is read, on every path alike
constexpr std::size_t kHostDataBytes = 64;
constexpr int kFirstRoom = 10;
constexpr std::size_t kReadBufferBytes = 64 * 1024;
constexpr double kMaxRoundTripUs = 40000;
constexpr auto kAcceptWait = std::chrono::seconds(5);

// The host's side: answers every control event with the host data, whose
// Param1 repeats the event's so that the viewer can match the answer.
void AnswerEvents(ServerPeer& host, int count, std::span<const std::uint8_t> host_data, std::string& error) {
  try {
    for (int i = 0; i < count; ++i) {
      const FrameHeader event = host.ExpectHeader(CMD_CONTROL_EVENT_FIRST);
      ReadInt32(host.reader());  // Param3
      host.Send(OutFrame({CMD_HOST_BROADCAST_A, event.Param1, static_cast<std::int32_t>(host_data.size())}, host_data));
    }
  } catch (const std::exception& failure) {
    error = failure.what();
    host.socket().Shutdown();
  }
}

// The viewer's side: one event out, waits for its answer and checks every
// byte; returns the round trips after the warm-up, in microseconds.
std::vector<double> AskEvents(ServerPeer& viewer, int warm_up, int count, std::uint64_t host_data_hash) {
  std::vector<double> samples;
  samples.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < warm_up + count; ++i) {
    const auto sent = Clock::now();
    viewer.Send(OutFrame({CMD_CONTROL_EVENT_FIRST, i, 0, 0}));
    const FrameHeader answer = viewer.ExpectHeader(CMD_HOST_BROADCAST_A);
    if (answer.Param1 != i || answer.Param2 != static_cast<std::int32_t>(kHostDataBytes)) {
      throw std::runtime_error("answer " + std::to_string(answer.Param1) + " came for event " + std::to_string(i));
    }
    StreamHash hash;
    viewer.reader().Consume(kHostDataBytes,
                            [&hash](const std::uint8_t* data, std::size_t size) { hash.Update(data, size); });
    const auto received = Clock::now();
    if (hash.Final() != host_data_hash) throw std::runtime_error("host data arrived damaged (checksum)");
    if (i >= warm_up) samples.push_back(std::chrono::duration<double, std::micro>(received - sent).count());
  }
  return samples;
}

// Runs the exchange between `host` and `viewer`, each on its own thread;
// returns the timed round trips.
std::vector<double> MeasureRoundTrips(ServerPeer& host, ServerPeer& viewer, int count) {
  const PayloadSet host_data(1, kHostDataBytes, 2);
  std::string host_error;
  std::thread answering([&] { AnswerEvents(host, kWarmUpRoundTrips + count, host_data.For(0), host_error); });
  std::vector<double> samples;
  try {
    samples = AskEvents(viewer, kWarmUpRoundTrips, count, host_data.HashFor(0));
  } catch (...) {
    host.socket().Shutdown();
    answering.join();
    throw;
  }
  answering.join();
  if (!host_error.empty()) throw std::runtime_error("host: " + host_error);
  return samples;
}

// The timed round trips of one round, and what the relay in between (the
// server or socat) spent on all of the round's exchanges, warm-up included.
struct RoundResult {
  std::vector<double> us;
  std::optional<double> relay_cpu_seconds;
};

// Host and viewer meet in `room_number` of the Tarn_Server on `port`, whose
// CPU time is read from /proc.
RoundResult MeasureThroughServer(int port, int pid, int room_number, int count) {
  ServerRoom room(port, room_number, 1, kReadBufferBytes, kReadBufferBytes);
  const std::optional<double> cpu_before = CpuSeconds(pid);
  RoundResult result{MeasureRoundTrips(room.host, room.viewers.front(), count), std::nullopt};
  const std::optional<double> cpu_after = CpuSeconds(pid);
  if (cpu_before && cpu_after) result.relay_cpu_seconds = *cpu_after - *cpu_before;
  return result;
}

// socat listens for the viewer and connects to the host's listener. socat's
// CPU time is known once it has ended and been waited for.
RoundResult MeasureThroughSocat(const BenchOptions& options, int count) {
  const double children_before = ChildrenCpuSeconds();
  RoundResult result;
  {
    int host_port = 0;
    const Socket listener = ListenLoopback(host_port);
    SocatForwarder socat(options.socat_path, host_port, std::nullopt);
    ServerPeer viewer(socat.listen_port(), kReadBufferBytes);
    ServerPeer host(AcceptWithin(listener, kAcceptWait), kReadBufferBytes);
    result.us = MeasureRoundTrips(host, viewer, count);
  }
  result.relay_cpu_seconds = ChildrenCpuSeconds() - children_before;
  return result;
}

// The viewer connects straight to the host's listener.
RoundResult MeasureDirect(int count) {
  int host_port = 0;
  const Socket listener = ListenLoopback(host_port);
  ServerPeer viewer(host_port, kReadBufferBytes);
  ServerPeer host(AcceptWithin(listener, kAcceptWait), kReadBufferBytes);
  return {MeasureRoundTrips(host, viewer, count), std::nullopt};
}

// "p50 / p99 / max" of a summary.
std::string Describe(const LatencySummary& summary) {
  return Fixed(summary.p50, 1) + " / " + Fixed(summary.p99, 1) + " / " + Fixed(summary.max, 1);
}

// The round trips of one path over all rounds, or its first failure.
struct PathSamples {
  std::vector<double> us;
  double relay_cpu_seconds = 0;  // over all rounds
  int exchanges = 0;             // round trips the relay carried, warm-up included
  bool cpu_known = false;
  std::string error;
};

// Adds one round of a path to its samples; a failure is kept instead.
void MeasureRound(PathSamples& samples, const std::function<RoundResult()>& measure) {
  if (!samples.error.empty()) return;
  try {
    const RoundResult round = measure();
    samples.us.insert(samples.us.end(), round.us.begin(), round.us.end());
    if (round.relay_cpu_seconds) {
      samples.relay_cpu_seconds += *round.relay_cpu_seconds;
      samples.exchanges += kWarmUpRoundTrips + static_cast<int>(round.us.size());
      samples.cpu_known = true;
    }
  } catch (const std::exception& error) {
    samples.error = error.what();
  }
}

// One Tarn_Server to measure: its samples, port (0: not running), process and
// the threads it runs when idle.
struct ServerPath {
  ServerPath(PathSamples& samples, int port, int pid)
      : samples(samples), port(port), pid(pid), idle_threads(pid > 0 ? StatusField(pid, "Threads") : std::nullopt) {}
  PathSamples& samples;
  int port;
  int pid;
  std::optional<long> idle_threads;
};

// One round through `server` in `room_number`, then a wait until its
// connection threads have ended. Nothing when it is not running.
void MeasureServerRound(ServerPath& server, int room_number, int count) {
  if (server.port == 0) return;
  MeasureRound(server.samples, [&] { return MeasureThroughServer(server.port, server.pid, room_number, count); });
  if (server.idle_threads) WaitForThreadCount(server.pid, *server.idle_threads, 10000);
}

// Puts the figure of one path in the report; its summary unless it failed.
std::optional<LatencySummary> ReportPath(const std::string& scenario, const std::string& path,
                                         const PathSamples& samples, Report& report) {
  if (!samples.error.empty()) {
    report.AddFigure(scenario, path, "p50 / p99 / max, us", "failed: " + samples.error);
    return std::nullopt;
  }
  const LatencySummary summary = Summarize(samples.us);
  report.AddFigure(scenario, path, "p50 / p99 / max, us", Describe(summary));
  if (samples.cpu_known && samples.exchanges > 0) {
    report.AddFigure(scenario, path, "relay CPU per round trip, us",
                     Fixed(1e6 * samples.relay_cpu_seconds / samples.exchanges, 1));
  }
  return summary;
}

// The ratios to socat and the three targets of the scenario.
void ReportTargets(const std::string& scenario, const std::optional<LatencySummary>& tarn,
                   const std::optional<LatencySummary>& socat, Report& report) {
  if (tarn && socat) {
    report.AddFigure(scenario, "ratio", "Tarn_Server / socat, p50", Fixed(tarn->p50 / socat->p50, 2));
    report.AddFigure(scenario, "ratio", "Tarn_Server / socat, p99", Fixed(tarn->p99 / socat->p99, 2));
    report.AddTarget("2 Round trip p50 <= 1.0 x socat", Fixed(tarn->p50 / socat->p50, 3) + " x",
                     tarn->p50 <= socat->p50);
    report.AddTarget("2 Round trip p99 <= 1.2 x socat", Fixed(tarn->p99 / socat->p99, 3) + " x",
                     tarn->p99 <= 1.2 * socat->p99);
  } else {
    report.AddTarget("2 Round trip p50 <= 1.0 x socat", "-", std::nullopt);
    report.AddTarget("2 Round trip p99 <= 1.2 x socat", "-", std::nullopt);
  }
  if (tarn) {
    report.AddTarget("2 No round trip above 40 ms", "max " + Fixed(tarn->max / 1000, 2) + " ms",
                     tarn->max <= kMaxRoundTripUs);
  } else {
    report.AddTarget("2 No round trip above 40 ms", "-", std::nullopt);
  }
}

}  // namespace

void RunControlRoundTrip(const BenchOptions& options, Report& report) {
  const int count = (options.quick ? kQuickRoundTrips : kFullRoundTrips) / kRounds;
  const std::string scenario = "2 Control round trip, " + std::to_string(count * kRounds) + " times";
  PathSamples through_server;
  PathSamples through_metrics_server;
  PathSamples through_baseline_server;
  PathSamples through_socat;
  PathSamples direct;
  ServerPath metrics_off(through_server, options.server_port, options.server_pid);
  ServerPath metrics_on(through_metrics_server, options.metrics_server_port, options.metrics_server_pid);
  ServerPath baseline(through_baseline_server, options.baseline_server_port, options.baseline_server_pid);
  // The paths take turns, so that a passing disturbance of the machine
  // does not fall on one of them alone.
  for (int round = 0; round < kRounds; ++round) {
    std::cerr << "bench: control round trip, round " << round + 1 << " of " << kRounds << "\n";
    // The servers change places every round: none always goes first.
    ServerPath* order[] = {&metrics_off, &metrics_on, &baseline};
    std::rotate(std::begin(order), std::begin(order) + round % std::size(order), std::end(order));
    for (ServerPath* path : order) MeasureServerRound(*path, kFirstRoom + round, count);
    MeasureRound(through_socat, [&] { return MeasureThroughSocat(options, count); });
    MeasureRound(direct, [&] { return MeasureDirect(count); });
  }
  std::optional<LatencySummary> tarn;
  if (options.server_port > 0) {
    tarn = ReportPath(scenario, "Tarn_Server", through_server, report);
  } else {
    report.AddFigure(scenario, "Tarn_Server", "p50 / p99 / max, us", "not run: Tarn_Server did not start");
  }
  std::optional<LatencySummary> with_metrics;
  if (options.metrics_server_port > 0) {
    with_metrics = ReportPath(scenario, "Tarn_Server, metrics on", through_metrics_server, report);
  }
  std::optional<LatencySummary> before;
  if (options.baseline_server_port > 0) {
    before = ReportPath(scenario, BaselinePath(options, "Tarn_Server"), through_baseline_server, report);
  }
  const auto socat = ReportPath(scenario, "socat", through_socat, report);
  ReportPath(scenario, "direct loopback", direct, report);
  if (tarn && with_metrics) {
    report.AddFigure(scenario, "ratio", "Tarn_Server metrics on / off, p50", Fixed(with_metrics->p50 / tarn->p50, 2));
    report.AddFigure(scenario, "ratio", "Tarn_Server metrics on / off, p99", Fixed(with_metrics->p99 / tarn->p99, 2));
  }
  if (tarn && before) {
    report.AddFigure(scenario, "ratio", "Tarn_Server / baseline, p50", Fixed(tarn->p50 / before->p50, 2));
    report.AddFigure(scenario, "ratio", "Tarn_Server / baseline, p99", Fixed(tarn->p99 / before->p99, 2));
    if (socat) {
      report.AddFigure(scenario, "ratio", "baseline / socat, p50", Fixed(before->p50 / socat->p50, 2));
      report.AddFigure(scenario, "ratio", "baseline / socat, p99", Fixed(before->p99 / socat->p99, 2));
    }
  }

  ReportTargets(scenario, tarn, socat, report);
}

}  // namespace tarn::bench
