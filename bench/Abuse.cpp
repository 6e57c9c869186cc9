// Scenario 6: abuse. Four attacks on Tarn_Server as it runs on its default
// settings, each figure printed beside the one measured before the server
// had limits and beside its goal:
//   1 failed login checks timed: an unknown id against a wrong password;
//   2 one address hammering a known id with wrong passwords: how many
//     password verifications it gets per minute once its first minute is over;
//   3 40 connections announcing 60 MiB of host data, sending 48 MiB, then
//     stalling: the server's RSS;
//   4 2,000 connections from one address opened at once and held, while a
//     host and a viewer from another address meet in a room;
//   L1 to L12 the login attacks (Abuse.h, RunLoginAttacks).
//   T1 to T5 a full connection table (AbuseTable.h) on servers of its own.
//   M1, M2 unfinished requests held on the metrics endpoint (AbuseMetrics.h),
//     on a server of its own.
//   C1 the console under a botnet of sign-ins and unfinished heads
//     (AbuseConsole.h), on a server of its own.
// The attacks themselves are in AbuseLogins.cpp and AbuseFloods.cpp.
#include "Abuse.h"

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <optional>
#include <string>

#include "AbuseConsole.h"
#include "AbuseLogs.h"
#include "AbuseMetrics.h"
#include "AbuseReaders.h"
#include "AbuseTable.h"
#include "ProcessProbe.h"
#include "Scenarios.h"

namespace tarn::bench {
namespace {

const std::string kScenario = "6 Abuse, default settings";
const std::string kPath = "Tarn_Server";

constexpr int kFullTimingSamples = 32;  // per kind
constexpr int kQuickTimingSamples = 8;
constexpr double kMinTimingRatio = 0.8;
constexpr double kMaxTimingRatio = 1.25;

constexpr int kHammerConnections = 4;
constexpr int kFullHammerSeconds = 120;
constexpr int kQuickHammerSeconds = 20;
constexpr int kMaxWarmUpSeconds = 60;
constexpr double kMaxVerificationsPerMinute = 10;

constexpr int kPayloadConnections = 40;
constexpr std::int32_t kAnnouncedBytes = 60 * 1024 * 1024;
constexpr std::size_t kSentBytes = 48 * 1024 * 1024;
constexpr long kBudgetCeilingKib = 1024 * 1024;  // 1 GiB
constexpr long kBudgetMarginKib = 64 * 1024;

constexpr int kFloodConnections = 2000;
constexpr int kRoomFrames = 5;
constexpr double kMaxRoomMs = 1000;

// The figures measured before the server had its limits.
const std::string kBeforeTiming = "60 us / 42 ms = 0.0014";
const std::string kBeforeHammer = "about 24/s per connection, unlimited (1,440+ a minute per connection)";
const std::string kBeforeMemory = "2.4 GB expected (20 such connections: 20 MiB to 1.4 GB)";
const std::string kBeforeFlood = "not measured (every connection held, a thread each)";

std::string Mib(const std::optional<long>& kib) {
  return kib ? Fixed(static_cast<double>(*kib) / 1024, 1) : std::string("unknown");
}

// The server's memory budget on its default settings: a quarter of the
// physical memory, at most 1 GiB.
long DefaultBudgetKib() {
  const long physical_kib = ::sysconf(_SC_PHYS_PAGES) * (::sysconf(_SC_PAGE_SIZE) / 1024);
  return std::min(physical_kib / 4, kBudgetCeilingKib);
}

// Waits until the server runs no more threads than at rest, so that one
// attack's connections are gone before the next one starts.
void SettleServer(const BenchOptions& options, const std::optional<long>& idle_threads) {
  if (idle_threads) WaitForThreadCount(options.server_pid, *idle_threads, 30000);
}

std::optional<LoginTiming> RunTiming(const BenchOptions& options, Report& report) {
  const int samples = options.quick ? kQuickTimingSamples : kFullTimingSamples;
  const std::string figure = "1 Failed login check, median: unknown id / wrong password (" + std::to_string(samples) +
                             " each, one address each)";
  const std::string goal = "ratio " + Fixed(kMinTimingRatio, 2) + " to " + Fixed(kMaxTimingRatio, 2);
  std::cerr << "bench: abuse, " << samples << " failed login checks of each kind\n";
  try {
    const LoginTiming timing = TimeFailedLogins(options, samples);
    const double unknown = timing.unknown_us.p50;
    const double wrong = timing.wrong_password_us.p50;
    const double ratio = unknown / wrong;
    report.AddFigure(kScenario, kPath, "login check, unknown id: p50 / max, us",
                     Fixed(unknown, 1) + " / " + Fixed(timing.unknown_us.max, 1));
    report.AddFigure(kScenario, kPath, "login check, wrong password: p50 / max, us",
                     Fixed(wrong, 1) + " / " + Fixed(timing.wrong_password_us.max, 1));
    const auto cpu = [](const std::optional<double>& ms) { return ms ? Fixed(*ms, 1) : std::string("unknown"); };
    report.AddFigure(kScenario, kPath, "server CPU per check, unknown id / wrong password, ms",
                     cpu(timing.unknown_cpu_ms) + " / " + cpu(timing.wrong_password_cpu_ms));
    report.AddAbuse(figure, kBeforeTiming, Fixed(unknown, 1) + " us / " + Fixed(wrong, 1) + " us = " + Fixed(ratio, 4),
                    goal, ratio >= kMinTimingRatio && ratio <= kMaxTimingRatio);
    return timing;
  } catch (const std::exception& error) {
    report.AddAbuse(figure, kBeforeTiming, std::string("failed: ") + error.what(), goal, std::nullopt);
    return std::nullopt;
  }
}

void RunHammer(const BenchOptions& options, const std::optional<LoginTiming>& timing, Report& report) {
  const int seconds = options.hammer_seconds > 0 ? options.hammer_seconds
                      : options.quick            ? kQuickHammerSeconds
                                                 : kFullHammerSeconds;
  const int warm_up = std::min(kMaxWarmUpSeconds, seconds / 2);
  const std::string figure = "2 Password verifications a minute for one address (" +
                             std::to_string(kHammerConnections) + " connections, wrong passwords back to back, " +
                             "counted after " + std::to_string(warm_up) + " s of " + std::to_string(seconds) + " s)";
  const std::string goal = "<= " + Fixed(kMaxVerificationsPerMinute, 0);
  if (!timing) {
    report.AddAbuse(figure, kBeforeHammer, "not run: the check times of 1 are missing", goal, std::nullopt);
    return;
  }
  // An answer slower than half a verification took one; a penalised one
  // comes back at once.
  const double verified_above_us = timing->wrong_password_us.p50 / 2;
  std::cerr << "bench: abuse, one address hammering wrong passwords for " << seconds << " s\n";
  try {
    const HammerCounts counts = HammerPasswords(options, kHammerConnections, std::chrono::seconds(seconds),
                                                std::chrono::seconds(warm_up), verified_above_us);
    const double minutes = counts.counted_seconds / 60;
    // The server's log when it could be read; the answer times otherwise.
    const long verified = counts.logged_verified.value_or(counts.verified);
    const double per_minute = static_cast<double>(verified) / minutes;
    report.AddFigure(kScenario, kPath,
                     "hammer: answers / took over " + Fixed(verified_above_us / 1000, 1) + " ms, in " +
                         Fixed(counts.counted_seconds, 1) + " s counted",
                     std::to_string(counts.answers) + " / " + std::to_string(counts.verified));
    // How many verifications the server's CPU time would pay for at the cost
    // of one measured in 1: a cross-check that does not depend on answer
    // times (an upper bound, as far as that cost holds: answering takes CPU too).
    std::string cpu = "unknown";
    if (counts.server_cpu_seconds) {
      cpu = Fixed(*counts.server_cpu_seconds, 2);
      if (timing->wrong_password_cpu_ms && *timing->wrong_password_cpu_ms > 0) {
        cpu += " (" + Fixed(1000 * *counts.server_cpu_seconds / *timing->wrong_password_cpu_ms / minutes, 1) +
               " verifications a minute at the CPU of one in 1)";
      }
    }
    report.AddFigure(kScenario, kPath, "hammer: server CPU in the counted part, s", cpu);
    report.AddFigure(kScenario, kPath, "hammer: connections ended by the server, made again",
                     std::to_string(counts.reconnects));
    report.AddFigure(kScenario, kPath, "hammer: looked up, as the server's log counts them",
                     counts.logged_verified ? std::to_string(*counts.logged_verified) : "unknown");
    report.AddAbuse(figure, kBeforeHammer,
                    Fixed(per_minute, 1) + " (" + std::to_string(verified) + " of " +
                        std::to_string(counts.answers) + " answers)",
                    goal, per_minute <= kMaxVerificationsPerMinute);
  } catch (const std::exception& error) {
    report.AddAbuse(figure, kBeforeHammer, std::string("failed: ") + error.what(), goal, std::nullopt);
  }
}

void RunStalledPayloads(const BenchOptions& options, Report& report) {
  const long budget_kib = DefaultBudgetKib();
  const long limit_kib = budget_kib + kBudgetMarginKib;
  const std::string figure = "3 Server RSS, MiB, with " + std::to_string(kPayloadConnections) +
                             " connections announcing 60 MiB of host data, stalled after 48 MiB";
  const std::string goal = "<= " + Mib(limit_kib) + " (budget " + Mib(budget_kib) + " + 64)";
  std::cerr << "bench: abuse, " << kPayloadConnections << " huge payloads stalled\n";
  try {
    const StalledPayloads result = StallHugePayloads(options, kPayloadConnections, kAnnouncedBytes, kSentBytes);
    report.AddFigure(kScenario, kPath,
                     result.peak_reset ? "payloads: RSS before / stalled / peak (VmHWM), MiB"
                                       : "payloads: RSS before / stalled / peak since start (VmHWM), MiB",
                     Mib(result.rss_before_kib) + " / " + Mib(result.rss_after_kib) + " / " + Mib(result.peak_rss_kib));
    report.AddFigure(kScenario, kPath, "payloads: connections all sent / stalled / ended by the server",
                     std::to_string(result.all_sent) + " / " + std::to_string(result.stalled) + " / " +
                         std::to_string(result.ended));
    report.AddFigure(kScenario, kPath, "payloads: sent, MiB (all connections)", Fixed(result.sent_mib, 0));
    std::optional<bool> met;
    if (result.rss_after_kib) met = *result.rss_after_kib <= limit_kib;
    report.AddAbuse(figure, kBeforeMemory, Mib(result.rss_after_kib), goal, met);
    report.AddAbuse("3 Of those connections, ended by the server", "-",
                    std::to_string(result.ended) + " of " + std::to_string(kPayloadConnections), "-", std::nullopt);
  } catch (const std::exception& error) {
    report.AddAbuse(figure, kBeforeMemory, std::string("failed: ") + error.what(), goal, std::nullopt);
  }
}

void RunFlood(const BenchOptions& options, Report& report) {
  const std::string figure = "4 Host and viewer from 127.0.0.2 meet and get " + std::to_string(kRoomFrames) +
                             " frames across while " + std::to_string(kFloodConnections) +
                             " connections from 127.0.0.1 are opened and held";
  const std::string goal = "yes, within 1 s";
  std::cerr << "bench: abuse, " << kFloodConnections << " connections from one address\n";
  try {
    const FloodOutcome flood = FloodBesideRoom(options, kFloodConnections, kRoomFrames);
    report.AddFigure(
        kScenario, kPath, "flood: opened / failed to connect, in ms",
        std::to_string(flood.opened) + " / " + std::to_string(flood.connect_failed) + ", " + Fixed(flood.open_ms, 0));
    report.AddFigure(
        kScenario, kPath, "flood: held / closed by the server / not yet greeted",
        std::to_string(flood.held) + " / " + std::to_string(flood.closed) + " / " + std::to_string(flood.unanswered));
    report.AddFigure(kScenario, kPath, "flood: server threads, most seen while held",
                     flood.server_threads ? std::to_string(*flood.server_threads) : "unknown");
    std::string now;
    if (flood.pair_done) {
      now = std::string(flood.pair_ms <= kMaxRoomMs ? "yes" : "no") + ", " + Fixed(flood.pair_ms, 1) + " ms";
    } else {
      now = "no: " + flood.pair_error;
    }
    report.AddFigure(kScenario, kPath, "flood: host and viewer from 127.0.0.2, ms",
                     flood.pair_done ? Fixed(flood.pair_ms, 1) : "failed: " + flood.pair_error);
    report.AddAbuse(figure, kBeforeFlood, now, goal, flood.pair_done && flood.pair_ms <= kMaxRoomMs);
    report.AddAbuse("4 Of the " + std::to_string(kFloodConnections) +
                        " from 127.0.0.1: held / closed at once by the server / not yet greeted / failed to connect",
                    "-",
                    std::to_string(flood.held) + " / " + std::to_string(flood.closed) + " / " +
                        std::to_string(flood.unanswered) + " / " + std::to_string(flood.connect_failed),
                    "-", std::nullopt);
  } catch (const std::exception& error) {
    report.AddAbuse(figure, kBeforeFlood, std::string("failed: ") + error.what(), goal, std::nullopt);
  }
}

// The attack groups to play: all, or those named in TARN_ABUSE_ONLY (a comma
// list of timing, hammer, logins, payloads, flood, table, metrics, console,
// texts, readers, logs), for measuring one change without the whole scenario.
bool Plays(const std::string& group) {
  const char* only = std::getenv("TARN_ABUSE_ONLY");
  if (only == nullptr || *only == '\0') return true;
  const std::string list = std::string(",") + only + ",";
  return list.find("," + group + ",") != std::string::npos;
}

}  // namespace

void RunAbuse(const BenchOptions& options, Report& report) {
  const std::optional<long> idle_threads = StatusField(options.server_pid, "Threads");
  report.AddFigure(kScenario, kPath, "source addresses",
                   "flood 127.0.0.1, room beside it .2, payloads .3, hammer .4, login burst .5, own account .6, "
                   "honest login .7 beside the crowd 127.0.5.1-20, check times .8 and up, clear-text row 127.0.6.x");
  const auto settle = [&] { SettleServer(options, idle_threads); };
  // Plays `attack` when its group is wanted, on a settled server.
  const auto play = [&](const std::string& group, const std::function<void()>& attack) {
    if (!Plays(group)) return;
    settle();
    attack();
  };
  std::optional<LoginTiming> timing;
  if (Plays("timing") || Plays("hammer")) timing = RunTiming(options, report);
  play("hammer", [&] { RunHammer(options, timing, report); });
  play("logins", [&] { RunLoginAttacks(options, report, settle); });
  play("payloads", [&] { RunStalledPayloads(options, report); });
  play("flood", [&] { RunFlood(options, report); });
  if (Plays("table")) RunFullTableAttacks(options, report);       // on servers of its own
  if (Plays("metrics")) RunMetricsHoldAttacks(options, report);  // on a server of its own
  if (Plays("console")) RunConsoleAttacks(options, report);      // on a server of its own
  play("texts", [&] { RunTextAttacks(options, report); });
  play("readers", [&] { RunReaderAttacks(options, report); });
  play("logs", [&] { RunLogFloods(options, report); });
}

}  // namespace tarn::bench
