// tarn_audit_bench: the audit trail's own figures (BENCHMARKS.md, "Audit
// trail"). A program, not a test: it prints figures and asserts none.
//   tarn_audit_bench [--rows N] [--flood-seconds S] [--folder DIR] [--postgres]
// 1. What recording costs a relaying thread: events handed to the trail by
//    4 threads at once, beside the same calls with the trail off.
// 2. Floods of 10,000 events a second from 1,000 addresses into SQLite:
//    connections that never take a seat, and events that are always kept:
//    written, summarised, dropped, the spool's and the process's peak.
// 3. `audit --since ... --room 7 --format csv` over N events (default 10
//    million, 30 days, 100 rooms).
// 4. With --postgres, on a server of its own (initdb, as the tests do): the
//    kept flood into PostgreSQL, and the server stopped for a while under
//    1,000 events a second: events lost, and how long after its return the
//    spool is written. Then a fleet: ten trails, each an instance of its own
//    with its own connection, writing into the one registry at once, each
//    instance's events counted back.
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "audit/AuditCommand.h"
#include "audit/AuditReport.h"
#include "audit/AuditStore.h"
#include "audit/AuditTrail.h"
#include "audit/PostgresAuditStore.h"
#include "store/PostgresLocation.h"
#include "PostgresServer.h"

namespace {

using Clock = std::chrono::steady_clock;
using tarn::AuditEvent;
using tarn::AuditKind;

double Seconds(Clock::duration duration) { return std::chrono::duration<double>(duration).count(); }

long PeakRssKib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

long RssKib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
  }
  return 0;
}

std::uint64_t Sum(const tarn::AuditStats::PerKind& counters) {
  std::uint64_t sum = 0;
  for (const auto& counter : counters) sum += counter.load();
  return sum;
}

tarn::AuditOptions Options(const std::string& location) {
  tarn::AuditOptions options;
  options.location = location;
  options.instance = "bench:1";
  options.program = "tarn_audit_bench";
  return options;
}

AuditEvent Event(AuditKind kind, int address, std::uint64_t connection) {
  AuditEvent event(kind);
  event.address = "10.0." + std::to_string(address / 250) + "." + std::to_string(address % 250 + 1);
  event.port = static_cast<std::uint16_t>(40000 + connection % 20000);
  event.connection = connection;
  return event;
}

// 1. Nanoseconds a thread spends handing one event over, trail on and off.
void RecordingCost(const std::string& folder) {
  constexpr int kThreads = 4;
  constexpr int kEach = 20'000;
  for (const bool on : {false, true}) {
    std::unique_ptr<tarn::AuditTrail> trail;
    if (on) trail = std::make_unique<tarn::AuditTrail>(Options(folder + "/cost.db"), nullptr);
    std::atomic<std::int64_t> nanos{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        // Timed in blocks of 100 calls, with a pause between blocks that is
        // not counted: 40,000 events a second in all, within the writer's
        // pace, so that what is measured is a push that succeeds.
        for (int block = 0; block < kEach / 100; ++block) {
          const auto start = Clock::now();
          for (int i = 0; i < 100; ++i) {
            AuditEvent event = Event(AuditKind::kJoin, t, static_cast<std::uint64_t>(block * 100 + i));
            event.room = 7;
            event.role = "viewer";
            if (trail) trail->Record(std::move(event));
          }
          nanos += std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
      });
    }
    for (auto& thread : threads) thread.join();
    const std::uint64_t dropped = trail ? Sum(trail->stats().dropped) : 0;
    std::printf("| recording, %d threads, trail %s | %.0f ns per event (the event built and handed over) | dropped %llu |\n",
                kThreads, on ? "on (SQLite)" : "off", static_cast<double>(nanos) / (kThreads * kEach),
                static_cast<unsigned long long>(dropped));
  }
}

// 2. A connect/close flood at `per_second` events a second for `seconds`:
// of connections that never take a seat (`seatless`, summarised beyond the
// blocks' rate), or of events that are always kept (each one written).
void Flood(const std::string& location, int seconds, int per_second, bool seatless) {
  const long rss_before = RssKib();
  tarn::AuditTrail trail(Options(location), nullptr);
  const auto start = Clock::now();
  std::uint64_t connection = 0;
  std::uint64_t offered = 0;
  std::uint64_t max_spool = 0;
  std::int64_t max_lag_us = 0;
  long max_rss = 0;
  const int per_tick = per_second / 100;  // every 10 ms
  for (int tick = 0; tick < seconds * 100; ++tick) {
    for (int i = 0; i < per_tick; i += 2) {
      ++connection;
      const int address = static_cast<int>(connection % 1000);
      AuditEvent opened = Event(AuditKind::kConnectionOpened, address, connection);
      AuditEvent closed = Event(AuditKind::kConnectionClosed, address, connection);
      closed.detail = "closed";
      if (seatless) {
        trail.RecordSeatless(std::move(opened));
        trail.RecordSeatless(std::move(closed));
      } else {
        trail.Record(std::move(opened));
        trail.Record(std::move(closed));
      }
      offered += 2;
    }
    if (tick % 10 == 0) {  // an honest seat now and then, which must be kept
      AuditEvent seat = Event(AuditKind::kJoin, 999, ++connection);
      seat.room = 7;
      trail.Record(std::move(seat));
      ++offered;
    }
    max_spool = std::max<std::uint64_t>(max_spool, trail.stats().spool_events);
    max_lag_us = std::max<std::int64_t>(max_lag_us, trail.stats().lag_us);
    max_rss = std::max(max_rss, RssKib());
    std::this_thread::sleep_until(start + std::chrono::milliseconds(10 * (tick + 1)));
  }
  const double elapsed = Seconds(Clock::now() - start);
  const auto& stats = trail.stats();
  const char* store = tarn::IsPostgresLocation(location) ? "PostgreSQL" : "SQLite";
  std::printf("| flood of %s, %d events/s from 1,000 addresses, %d s, %s | %.0f events/s offered; written %llu "
              "(seats %llu of %d), summarised %llu, dropped %llu | spool peak %llu events, writer lag peak %.2f s, "
              "RSS %+ld KiB |\n",
              seatless ? "seatless connections" : "kept events", per_second, seconds, store,
              static_cast<double>(offered) / elapsed, static_cast<unsigned long long>(Sum(stats.written)),
              static_cast<unsigned long long>(stats.written[static_cast<int>(AuditKind::kJoin)].load()), seconds * 10,
              static_cast<unsigned long long>(stats.summarised.load()),
              static_cast<unsigned long long>(Sum(stats.dropped)), static_cast<unsigned long long>(max_spool),
              static_cast<double>(max_lag_us) / 1e6, max_rss - rss_before);
}

// 3. The query over `rows` events.
void Query(const std::string& folder, std::int64_t rows) {
  const std::string location = folder + "/query.db";
  constexpr std::int64_t kDays = 30;
  const std::int64_t end_us = tarn::AuditNow();
  const std::int64_t start_us = end_us - kDays * 86'400'000'000;
  {
    const auto fill_start = Clock::now();
    const auto store = tarn::OpenAuditStore(location);
    std::vector<tarn::AuditRow> batch;
    constexpr std::int64_t kBatch = 20'000;
    const AuditKind kinds[] = {AuditKind::kConnectionOpened, AuditKind::kJoin, AuditKind::kLeave,
                               AuditKind::kConnectionClosed, AuditKind::kLogin};
    for (std::int64_t i = 0; i < rows; ++i) {
      tarn::AuditRow row;
      row.instance = "relay-" + std::to_string(i % 10);
      row.run = 1;
      row.event = Event(kinds[i % 5], static_cast<int>(i % 1000), static_cast<std::uint64_t>(i));
      row.event.time_us = start_us + (end_us - start_us) / rows * i;
      row.event.room = static_cast<std::int32_t>(i / 5 % 100 + 1);
      row.event.login_id = "user" + std::to_string(i % 5000);
      batch.push_back(std::move(row));
      if (static_cast<std::int64_t>(batch.size()) == kBatch) {
        store->Insert(batch);
        batch.clear();
      }
    }
    if (!batch.empty()) store->Insert(batch);
    std::printf("| filling %lld events (30 days, 100 rooms, 10 instances) | %.0f s, %.0f MiB on disk |\n",
                static_cast<long long>(rows), Seconds(Clock::now() - fill_start),
                static_cast<double>(std::filesystem::file_size(location)) / (1024 * 1024));
  }
  for (const auto& [label, since_us] : std::vector<std::pair<const char*, std::int64_t>>{
           {"the last day", end_us - 86'400'000'000}, {"the last 7 days", end_us - 7 * 86'400'000'000}}) {
    std::ostringstream out;
    std::ostringstream err;
    const auto query_start = Clock::now();
    const int status = tarn::RunAuditCommand(
        "tarn_audit_bench", {"--since", tarn::FormatAuditTime(since_us), "--room", "7", "--format", "csv"}, location,
        out, err, [] { return true; });
    const double seconds = Seconds(Clock::now() - query_start);
    const std::string text = out.str();
    const auto lines = std::count(text.begin(), text.end(), '\n');
    std::printf("| audit --since (%s) --room 7 --format csv over %lld events | %.3f s, %lld rows, status %d %s|\n",
                label, static_cast<long long>(rows), seconds, static_cast<long long>(lines - 1), status,
                err.str().c_str());
  }
}

// 4. PostgreSQL stopped for `outage_seconds` under 1,000 events a second.
void Outage(tarn::test::PostgresServer& server, int outage_seconds) {
  tarn::AuditOptions options = Options(server.Uri());
  options.instance = "outage:1";  // apart from the flood's events in the same table
  tarn::AuditTrail trail(options, nullptr);
  std::uint64_t sent = 0;
  const auto record_for = [&](Clock::duration span) {
    const auto until = Clock::now() + span;
    while (Clock::now() < until) {
      for (int i = 0; i < 10; ++i) {
        ++sent;
        AuditEvent seat = Event(AuditKind::kJoin, static_cast<int>(sent % 1000), sent);
        seat.room = 7;
        trail.Record(std::move(seat));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  };
  record_for(std::chrono::seconds(2));
  server.Stop();
  record_for(std::chrono::seconds(outage_seconds));
  const std::uint64_t spooled = trail.stats().spool_events;
  server.Start();
  const auto back = Clock::now();
  while (trail.stats().written[static_cast<int>(AuditKind::kJoin)] + Sum(trail.stats().dropped) < sent &&
         Clock::now() - back < std::chrono::seconds(120)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const double drained = Seconds(Clock::now() - back);
  std::uint64_t out_of_order = 0;
  std::uint64_t last = 0;
  tarn::AuditFilter filter;
  filter.kinds = {AuditKind::kJoin};
  filter.instance = options.instance;
  tarn::OpenAuditStore(server.Uri())->Query(filter, [&](const tarn::AuditRow& row) {
    if (row.event.connection != last + 1) ++out_of_order;
    last = row.event.connection;
    return true;
  });
  std::printf("| PostgreSQL stopped %d s under 1,000 events/s | %llu events, %llu spooled at the return, all written "
              "%.1f s after it; dropped %llu, out of order %llu |\n",
              outage_seconds, static_cast<unsigned long long>(sent), static_cast<unsigned long long>(spooled), drained,
              static_cast<unsigned long long>(Sum(trail.stats().dropped)), static_cast<unsigned long long>(out_of_order));
}

// 5. Ten instances writing into one PostgreSQL registry at once, 1,000 kept
// events a second each for `seconds`: each instance's events read back.
void Fleet(const std::string& uri, int seconds) {
  constexpr int kInstances = 10;
  std::vector<std::unique_ptr<tarn::AuditTrail>> trails;
  for (int i = 0; i < kInstances; ++i) {
    tarn::AuditOptions options = Options(uri);
    options.instance = "fleet:" + std::to_string(i + 1);
    trails.push_back(std::make_unique<tarn::AuditTrail>(options, nullptr));
  }
  std::vector<std::uint64_t> sent(kInstances, 0);
  std::vector<std::thread> relays;
  for (int i = 0; i < kInstances; ++i) {
    relays.emplace_back([&, i] {
      const auto until = Clock::now() + std::chrono::seconds(seconds);
      while (Clock::now() < until) {
        for (int n = 0; n < 10; ++n) {
          AuditEvent seat = Event(AuditKind::kJoin, i, ++sent[i]);
          seat.room = 1 + i;
          trails[i]->Record(std::move(seat));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
  }
  for (auto& relay : relays) relay.join();
  const auto stop = Clock::now();
  std::uint64_t dropped = 0;
  for (int i = 0; i < kInstances; ++i) {
    while (trails[i]->stats().written[static_cast<int>(AuditKind::kJoin)] + Sum(trails[i]->stats().dropped) < sent[i] &&
           Clock::now() - stop < std::chrono::seconds(60)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    dropped += Sum(trails[i]->stats().dropped);
  }
  const double drained = Seconds(Clock::now() - stop);
  trails.clear();  // every writer done
  const auto store = tarn::OpenAuditStore(uri);
  std::uint64_t all_sent = 0, all_found = 0, short_instances = 0;
  for (int i = 0; i < kInstances; ++i) {
    tarn::AuditFilter filter;
    filter.kinds = {AuditKind::kJoin};
    filter.instance = "fleet:" + std::to_string(i + 1);
    std::uint64_t found = 0;
    store->Query(filter, [&](const tarn::AuditRow&) {
      ++found;
      return true;
    });
    all_sent += sent[i];
    all_found += found;
    if (found != sent[i]) ++short_instances;
  }
  std::printf("| fleet: %d instances into one PostgreSQL registry, 1,000 events/s each for %d s | %llu of %llu events "
              "found, %llu instances short, dropped %llu, all written %.1f s after the last |\n",
              kInstances, seconds, static_cast<unsigned long long>(all_found),
              static_cast<unsigned long long>(all_sent), static_cast<unsigned long long>(short_instances),
              static_cast<unsigned long long>(dropped), drained);
}

}  // namespace

int main(int argc, char** argv) {
  std::int64_t rows = 10'000'000;
  int flood_seconds = 10;
  int outage_seconds = 60;
  bool postgres = false;
  std::string folder;
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    if (option == "--postgres") {
      postgres = true;
      continue;
    }
    if (i + 1 >= argc) break;
    if (option == "--outage-seconds") {
      outage_seconds = std::atoi(argv[++i]);
      continue;
    }
    if (option == "--rows") {
      rows = std::atoll(argv[++i]);
    } else if (option == "--flood-seconds") {
      flood_seconds = std::atoi(argv[++i]);
    } else if (option == "--folder") {
      folder = argv[++i];
    }
  }
  const bool own_folder = folder.empty();
  if (own_folder) {
    std::string pattern = (std::filesystem::temp_directory_path() / "tarn-audit-bench.XXXXXX").string();
    if (!::mkdtemp(pattern.data())) return 1;
    folder = pattern;
  }
  std::printf("| audit trail | figure | notes |\n|---|---|---|\n");
  RecordingCost(folder);
  Flood(folder + "/flood.db", flood_seconds, 10'000, /*seatless=*/true);
  Flood(folder + "/kept.db", flood_seconds, 10'000, /*seatless=*/false);
  if (rows > 0) Query(folder, rows);
  if (postgres) {
    tarn::test::PostgresServer server;
    tarn::UpgradeAuditSchema(server.Uri());
    Flood(server.Uri(), flood_seconds, 10'000, /*seatless=*/false);
    Outage(server, outage_seconds);
    Fleet(server.Uri(), flood_seconds);
  }
  std::printf("peak RSS of the benchmark: %ld KiB\n", PeakRssKib());
  if (own_folder) std::filesystem::remove_all(folder);
  return 0;
}
