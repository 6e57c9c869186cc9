// Scenario 1: one party sends 1 GiB as 1 MiB CMD_RELAY_CHUNKs to another,
// through Tarn_Relay, through socat (its default buffer and -b 65536) and
// over a direct loopback connection; with --metrics also through a second
// Tarn_Relay that serves /metrics, with --baseline through the baseline's.
// Paths take turns, three rounds, and the median of each path is reported.
#include <algorithm>
#include <atomic>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "FileProtocol.h"
#include "Latency.h"
#include "LoopbackSocket.h"
#include "Payloads.h"
#include "ProcessProbe.h"
#include "Scenarios.h"
#include "ServerPeer.h"
#include "SocatForwarder.h"
#include "StreamReader.h"

namespace tarn::bench {
namespace {

using file::CMD_RELAY_CHUNK_A;
using file::MessageShape;
using file::ShapeOf;

constexpr std::size_t kChunkBytes = std::size_t{1} << 20;
constexpr int kFullChunkCount = 1024;  // 1 GiB
constexpr int kQuickChunkCount = 64;   // --quick: 64 MiB
constexpr int kRounds = 3;
constexpr int kSocatWideBuffer = 65536;
constexpr std::int32_t kFileId = 7;          // Param1 of every chunk
constexpr std::int32_t kProbeSequence = -1;  // Param3 of a probe chunk
constexpr std::size_t kReceiveBufferBytes = std::size_t{2} << 20;
constexpr auto kAcceptWait = std::chrono::seconds(5);

const std::string kTarnPath = "Tarn_Relay";
const std::string kTarnMetricsPath = "Tarn_Relay, metrics on";
const std::string kSocatDefaultPath = "socat (default 8 KiB buffer)";
const std::string kSocatWidePath = "socat -b 65536";
const std::string kDirectPath = "direct loopback";

// The two ends of one transfer.
struct Ends {
  Socket sender;
  Socket receiver;
};

// What one transfer measured: MB/s (10^6 bytes) and the relay's CPU time, or
// why it failed.
struct TransferResult {
  double mb_per_s = 0;
  double generator_cpu_seconds = 0;         // the sending and the receiving party together
  std::optional<double> relay_cpu_seconds;  // Tarn_Relay or socat; none for a direct connection
  std::string error;
};

// What the receiving thread found.
struct ReceiverOutcome {
  Clock::time_point last_byte;
  std::string error;
};

// Reads one chunk's header and data, hashing the data in place. Returns its
// sequence number (Param3); `hash` and `length` describe its data.
std::int32_t ReadChunk(StreamReader& reader, StreamHash& hash, std::int32_t& length) {
  const FrameHeader header = ReadFrameHeader(reader);
  if (ShapeOf(header.Code) != MessageShape::kRelayChunk || header.Param2 < 1) {
    throw std::runtime_error("unexpected message with code " + std::to_string(header.Code));
  }
  const std::int32_t sequence = ReadInt32(reader);
  ReadInt32(reader);  // Param4
  length = header.Param2;
  reader.Consume(static_cast<std::size_t>(length),
                 [&hash](const std::uint8_t* data, std::size_t size) { hash.Update(data, size); });
  return sequence;
}

// The receiving party: reads chunks until the last one, checking their order
// and every byte, and notes when the last byte came. Probe chunks only raise
// `probe_seen`.
void ReceiveChunks(Socket& socket, const PayloadSet& payloads, int chunk_count, std::atomic<bool>& probe_seen,
                   ReceiverOutcome& outcome) {
  try {
    StreamReader reader(socket.fd(), kReceiveBufferBytes);
    std::int32_t expected = 0;
    while (expected < chunk_count) {
      StreamHash hash;
      std::int32_t length = 0;
      const std::int32_t sequence = ReadChunk(reader, hash, length);
      if (sequence == kProbeSequence) {
        probe_seen.store(true);
        continue;
      }
      if (sequence != expected) {
        throw std::runtime_error("chunk " + std::to_string(sequence) + " came where " + std::to_string(expected) +
                                 " was due");
      }
      if (static_cast<std::size_t>(length) != payloads.bytes() || hash.Final() != payloads.HashFor(sequence)) {
        throw std::runtime_error("chunk " + std::to_string(sequence) + " arrived damaged (checksum)");
      }
      ++expected;
    }
    outcome.last_byte = Clock::now();
  } catch (const std::exception& error) {
    outcome.error = error.what();
    socket.Shutdown();  // so that the sender stops at once
  }
}

// Sends small probe chunks until the receiver has one: then the path is open
// end to end (both joins handled, socat connected). False after 5 s.
bool OpenPath(const Socket& sender, const std::atomic<bool>& probe_seen) {
  static const std::uint8_t kProbe[8] = {};
  for (int attempt = 0; attempt < 100 && !probe_seen.load(); ++attempt) {
    SendFrame(sender, OutFrame({CMD_RELAY_CHUNK_A, kFileId, sizeof kProbe, kProbeSequence, 0}, kProbe));
    for (int waited = 0; waited < 50 && !probe_seen.load(); ++waited) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  return probe_seen.load();
}

// Sends `chunk_count` chunks from one end to the other and times them from
// the first chunk's first byte out to the last chunk's last byte in.
TransferResult MeasureTransfer(Ends ends, const PayloadSet& payloads, int chunk_count) {
  std::atomic<bool> probe_seen{false};
  ReceiverOutcome outcome;
  std::thread receiving([&] { ReceiveChunks(ends.receiver, payloads, chunk_count, probe_seen, outcome); });
  TransferResult result;
  Clock::time_point start;
  double generator_cpu_before = 0;
  try {
    if (!OpenPath(ends.sender, probe_seen)) throw std::runtime_error("no probe chunk came through within 5 s");
    start = Clock::now();
    generator_cpu_before = SelfCpuSeconds();
    const auto length = static_cast<std::int32_t>(payloads.bytes());
    for (std::int32_t sequence = 0; sequence < chunk_count; ++sequence) {
      SendFrame(ends.sender, OutFrame({CMD_RELAY_CHUNK_A, kFileId, length, sequence, 0}, payloads.For(sequence)));
    }
  } catch (const std::exception& error) {
    result.error = std::string("sender: ") + error.what();
    ends.receiver.Shutdown();
  }
  receiving.join();
  result.generator_cpu_seconds = SelfCpuSeconds() - generator_cpu_before;
  if (result.error.empty() && !outcome.error.empty()) result.error = "receiver: " + outcome.error;
  if (result.error.empty()) {
    const double bytes = static_cast<double>(payloads.bytes()) * chunk_count;
    result.mb_per_s = bytes / 1e6 / SecondsBetween(start, outcome.last_byte);
  }
  return result;
}

// Two parties in `room` of Tarn_Relay: the receiver joins first.
Ends ConnectThroughRelay(int port, int room) {
  Ends ends;
  ends.receiver = ConnectLoopback(port);
  SendJoin(ends.receiver, room, false);
  ends.sender = ConnectLoopback(port);
  SendJoin(ends.sender, room, true);
  return ends;
}

// The sender and the receiver meet in `room` of the Tarn_Relay on `port`,
// whose CPU time for the transfer is read from /proc.
TransferResult MeasureThroughRelay(int port, int pid, int room, const PayloadSet& payloads, int chunk_count) {
  const std::optional<double> cpu_before = CpuSeconds(pid);
  TransferResult result = MeasureTransfer(ConnectThroughRelay(port, room), payloads, chunk_count);
  const std::optional<double> cpu_after = CpuSeconds(pid);
  if (cpu_before && cpu_after) result.relay_cpu_seconds = *cpu_after - *cpu_before;
  return result;
}

// socat listens; the receiver is a plain listener that socat connects to.
// socat's CPU time is known once it has ended and been waited for.
TransferResult MeasureThroughSocat(const BenchOptions& options, std::optional<int> buffer_bytes,
                                   const PayloadSet& payloads, int chunk_count) {
  const double children_before = ChildrenCpuSeconds();
  TransferResult result;
  {
    int receiver_port = 0;
    const Socket listener = ListenLoopback(receiver_port);
    SocatForwarder socat(options.socat_path, receiver_port, buffer_bytes);
    Ends ends;
    ends.sender = ConnectLoopback(socat.listen_port());
    ends.receiver = AcceptWithin(listener, kAcceptWait);
    result = MeasureTransfer(std::move(ends), payloads, chunk_count);
  }
  result.relay_cpu_seconds = ChildrenCpuSeconds() - children_before;
  return result;
}

// The sender connects straight to the receiver's listener.
TransferResult MeasureDirect(const PayloadSet& payloads, int chunk_count) {
  int receiver_port = 0;
  const Socket listener = ListenLoopback(receiver_port);
  Ends ends;
  ends.sender = ConnectLoopback(receiver_port);
  ends.receiver = AcceptWithin(listener, kAcceptWait);
  return MeasureTransfer(std::move(ends), payloads, chunk_count);
}

// Runs `measure`, turning a failure to set the path up into a failed result.
TransferResult Guarded(const std::function<TransferResult()>& measure) {
  try {
    return measure();
  } catch (const std::exception& error) {
    TransferResult failed;
    failed.error = error.what();
    return failed;
  }
}

// How fast a receiver checks bytes, in MB/s: the share of a receiver's time
// that goes to checking rather than receiving.
double ChecksumSpeed(const PayloadSet& payloads) {
  constexpr int kPasses = 256;
  StreamHash hash;
  const auto start = Clock::now();
  for (int i = 0; i < kPasses; ++i) hash.Update(payloads.For(i).data(), payloads.bytes());
  const double seconds = SecondsBetween(start, Clock::now());
  volatile std::uint64_t keep = hash.Final();  // the work must not be optimised away
  (void)keep;
  return static_cast<double>(payloads.bytes()) * kPasses / 1e6 / seconds;
}

// The middle value (of an odd count, as here).
double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// The results of one path over all rounds.
struct PathResults {
  std::vector<double> mb_per_s;
  std::vector<double> cpu_seconds_per_gib;            // the relay's, where known
  std::vector<double> generator_cpu_seconds_per_gib;  // sender and receiver together
  std::string error;                                  // the first failure, if any
  std::optional<double> median() const {
    if (!error.empty() || mb_per_s.empty()) return std::nullopt;
    return Median(mb_per_s);
  }
  std::optional<double> median_cpu() const {
    if (!error.empty() || cpu_seconds_per_gib.empty()) return std::nullopt;
    return Median(cpu_seconds_per_gib);
  }
  std::optional<double> median_generator_cpu() const {
    if (!error.empty() || generator_cpu_seconds_per_gib.empty()) return std::nullopt;
    return Median(generator_cpu_seconds_per_gib);
  }
};

// Adds a target met when tarn / reference reaches `wanted`; not measured when
// either figure is missing.
void AddRatioTarget(Report& report, const std::string& target, const std::optional<double>& tarn,
                    const std::optional<double>& reference, double wanted) {
  if (!tarn || !reference) {
    report.AddTarget(target, "-", std::nullopt);
    return;
  }
  const double ratio = *tarn / *reference;
  report.AddTarget(target, Fixed(ratio, 3) + " x", ratio >= wanted);
}

// Every path in turn, kRounds times; the results by path name.
std::map<std::string, PathResults> MeasureAllPaths(const BenchOptions& options, const PayloadSet& payloads,
                                                   int chunk_count) {
  const std::optional<long> relay_threads =
      options.relay_pid > 0 ? StatusField(options.relay_pid, "Threads") : std::nullopt;
  const std::optional<long> metrics_relay_threads =
      options.metrics_relay_pid > 0 ? StatusField(options.metrics_relay_pid, "Threads") : std::nullopt;
  const std::optional<long> baseline_relay_threads =
      options.baseline_relay_pid > 0 ? StatusField(options.baseline_relay_pid, "Threads") : std::nullopt;
  const std::string baseline_path = BaselinePath(options, kTarnPath);
  std::map<std::string, PathResults> results;
  for (int round = 0; round < kRounds; ++round) {
    std::cerr << "bench: file relay throughput, round " << round + 1 << " of " << kRounds << "\n";
    std::vector<std::pair<std::string, std::function<TransferResult()>>> paths{
        {kSocatDefaultPath, [&] { return MeasureThroughSocat(options, std::nullopt, payloads, chunk_count); }},
        {kSocatWidePath, [&] { return MeasureThroughSocat(options, kSocatWideBuffer, payloads, chunk_count); }},
        {kDirectPath, [&] { return MeasureDirect(payloads, chunk_count); }},
    };
    if (options.baseline_relay_port > 0) {
      paths.insert(paths.begin(), {baseline_path, [&] {
                                     return MeasureThroughRelay(options.baseline_relay_port, options.baseline_relay_pid,
                                                                round + 1, payloads, chunk_count);
                                   }});
    }
    if (options.metrics_relay_port > 0) {
      paths.insert(paths.begin(), {kTarnMetricsPath, [&] {
                                     return MeasureThroughRelay(options.metrics_relay_port, options.metrics_relay_pid,
                                                                round + 1, payloads, chunk_count);
                                   }});
    }
    if (options.relay_port > 0) {
      // A room of its own each round: the last round's leaves cannot touch it.
      paths.insert(paths.begin(), {kTarnPath, [&] {
                                     return MeasureThroughRelay(options.relay_port, options.relay_pid, round + 1,
                                                                payloads, chunk_count);
                                   }});
    }
    // The Tarn_Relays (metrics off and on, the baseline's) go in reverse
    // order every other round: none always goes first.
    const int relays = (options.relay_port > 0) + (options.metrics_relay_port > 0) + (options.baseline_relay_port > 0);
    if (round % 2 == 1) std::reverse(paths.begin(), paths.begin() + relays);
    for (const auto& [path, measure] : paths) {
      const TransferResult result = Guarded(measure);
      PathResults& path_results = results[path];
      if (!result.error.empty() && path_results.error.empty()) path_results.error = result.error;
      if (result.error.empty()) path_results.mb_per_s.push_back(result.mb_per_s);
      const double gib = static_cast<double>(payloads.bytes()) * chunk_count / (1u << 30);
      if (result.error.empty())
        path_results.generator_cpu_seconds_per_gib.push_back(result.generator_cpu_seconds / gib);
      if (result.error.empty() && result.relay_cpu_seconds) {
        path_results.cpu_seconds_per_gib.push_back(*result.relay_cpu_seconds / gib);
      }
      if (path == kTarnPath && relay_threads) WaitForThreadCount(options.relay_pid, *relay_threads, 10000);
      if (path == kTarnMetricsPath && metrics_relay_threads) {
        WaitForThreadCount(options.metrics_relay_pid, *metrics_relay_threads, 10000);
      }
      if (path == baseline_path && baseline_relay_threads) {
        WaitForThreadCount(options.baseline_relay_pid, *baseline_relay_threads, 10000);
      }
    }
  }
  return results;
}

// The figure of one path: its median, or why there is none.
std::string DescribePath(const BenchOptions& options, const std::string& path, const PathResults& results) {
  if (path == kTarnPath && options.relay_port == 0) return "not run: Tarn_Relay did not start";
  if (const auto median = results.median()) return Fixed(*median, 0);
  return "failed: " + results.error;
}

// Adds the ratio of Tarn_Relay to `reference` as a figure, when both exist.
void AddRatioFigure(Report& report, const std::string& scenario, const std::string& name,
                    const std::optional<double>& tarn, const std::optional<double>& reference) {
  if (tarn && reference) report.AddFigure(scenario, "ratio", name, Fixed(*tarn / *reference, 2));
}

}  // namespace

void RunFileThroughput(const BenchOptions& options, Report& report) {
  const int chunk_count = options.quick ? kQuickChunkCount : kFullChunkCount;
  const PayloadSet payloads(4, kChunkBytes, 1);
  const std::string scenario = "1 File relay: " + std::to_string(chunk_count) + " MiB as 1 MiB chunks";
  std::map<std::string, PathResults> results = MeasureAllPaths(options, payloads, chunk_count);
  std::vector<std::string> paths{kTarnPath, kSocatDefaultPath, kSocatWidePath, kDirectPath};
  if (options.metrics_relay_port > 0) paths.insert(paths.begin() + 1, kTarnMetricsPath);
  const std::string baseline_path = BaselinePath(options, kTarnPath);
  if (options.baseline_relay_port > 0) paths.insert(paths.begin() + (options.metrics_relay_port > 0 ? 2 : 1), baseline_path);

  for (const std::string& path : paths) {
    report.AddFigure(scenario, path, "MB/s, median of 3", DescribePath(options, path, results[path]));
  }
  // Where the CPU time goes: the relay's own, and the two parties' (which a
  // relay on the same machine competes with).
  for (const std::string& path : paths) {
    if (const auto cpu = results[path].median_cpu()) {
      report.AddFigure(scenario, path, "relay CPU seconds per GiB, median", Fixed(*cpu, 3));
    }
    if (const auto cpu = results[path].median_generator_cpu()) {
      report.AddFigure(scenario, path, "sender + receiver CPU seconds per GiB, median", Fixed(*cpu, 3));
    }
  }
  report.AddFigure(scenario, "load generator", "checksum speed, MB/s (cost of checking)",
                   Fixed(ChecksumSpeed(payloads), 0));
  const auto tarn = results[kTarnPath].median();
  const auto socat_wide = results[kSocatWidePath].median();
  const auto direct = results[kDirectPath].median();
  AddRatioFigure(report, scenario, "Tarn_Relay / socat default", tarn, results[kSocatDefaultPath].median());
  AddRatioFigure(report, scenario, "Tarn_Relay / socat -b 65536", tarn, socat_wide);
  AddRatioFigure(report, scenario, "Tarn_Relay / direct", tarn, direct);
  AddRatioFigure(report, scenario, "Tarn_Relay metrics on / off", results[kTarnMetricsPath].median(), tarn);
  if (options.baseline_relay_port > 0) {
    const auto before = results[baseline_path].median();
    AddRatioFigure(report, scenario, "Tarn_Relay / baseline", tarn, before);
    AddRatioFigure(report, scenario, "baseline / socat -b 65536", before, socat_wide);
    AddRatioFigure(report, scenario, "baseline / direct", before, direct);
  }
  AddRatioTarget(report, "1 File relay >= 1.0 x socat -b 65536", tarn, socat_wide, 1.0);
  AddRatioTarget(report, "1 File relay >= 0.5 x direct", tarn, direct, 0.5);
}

}  // namespace tarn::bench
