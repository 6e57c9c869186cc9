// The audit trail: its queue, the writer into a real SQLite file (batches,
// WAL, the spool while the file cannot be opened, the flood's summaries,
// retention), what both relays record over real sockets, and the reading
// back (filters, CSV, JSON lines, sessions).
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "audit/AuditCommand.h"
#include "audit/AuditQueue.h"
#include "audit/AuditReport.h"
#include "audit/AuditStore.h"
#include "audit/AuditTrail.h"
#include "CapturingLogSink.h"
#include "ChildProcess.h"
#include "ControlClient.h"
#include "ControlRelay.h"
#include "FileClient.h"
#include "FileRelay.h"
#include "Patience.h"
#include "PollUntil.h"

namespace tarn {
namespace {

using namespace test;
using namespace control;

// A folder of its own for each test, removed after it.
class AuditFolder {
 public:
  // Declare it before any trail that writes into it: locals are destroyed in reverse order, so the
  // trail is then closed before its folder is deleted.
  AuditFolder() : path_(MakeTempFolder()) {}
  ~AuditFolder() { std::filesystem::remove_all(path_); }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Fills in what the tests look for later: `instance` comes back on the rows and `program` as the
// detail of the start event. The other options keep their defaults.
AuditOptions OptionsFor(const std::string& location) {
  AuditOptions options;
  options.location = location;
  options.instance = "test:1";
  options.program = "AuditTest";
  return options;
}

std::vector<AuditRow> ReadRows(const std::string& location, const AuditFilter& filter = {}) {
  std::vector<AuditRow> rows;
  // Opens the store anew for each call, so it can also be polled while a trail is writing to the
  // same file. The callback returns true for each row so that the query goes on to the next.
  OpenAuditStore(location)->Query(filter, [&rows](const AuditRow& row) {
    rows.push_back(row);
    return true;
  });
  return rows;
}

std::size_t CountKind(const std::vector<AuditRow>& rows, AuditKind kind) {
  return static_cast<std::size_t>(
      std::count_if(rows.begin(), rows.end(), [kind](const AuditRow& row) { return row.event.kind == kind; }));
}

// Whether a line of `log` holds `text`.
bool LogHas(const CapturingLogSink& log, const std::string& text) {
  for (const std::string& line : log.Lines()) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

std::uint64_t Sum(const AuditStats::PerKind& counters) {
  // The counters are loaded one after another, so a sum taken while the trail is working is not a
  // snapshot of a single moment. Tests poll until it settles.
  std::uint64_t sum = 0;
  for (const auto& counter : counters) sum += counter.load();
  return sum;
}

// Many tests use `connection` as a running number, which lets them check the order of the rows
// read back.
AuditEvent Joined(const std::string& address, std::uint64_t connection, std::int32_t room = 7) {
  AuditEvent event(AuditKind::kJoin);
  event.address = address;
  event.connection = connection;
  event.room = room;
  event.role = "viewer";
  return event;
}

TEST(AuditQueue, EveryValueArrivesOnceAndInEachThreadsOrder) {
  AuditQueue<std::pair<int, int>> queue(64);  // small: the producers meet a full queue often
  constexpr int kThreads = 4;
  constexpr int kEach = 20000;
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([&queue, t] {
      for (int i = 0; i < kEach; ++i) {
        // TryPush takes the variable itself and leaves it intact when the queue is full, so the
        // same value can be offered again.
        std::pair<int, int> value{t, i};
        while (!queue.TryPush(value)) std::this_thread::yield();
      }
    });
  }
  // `next[t]` is the number expected from thread t. If thread 2 has delivered 0 to 5, only 6 is
  // accepted from it: a lost, repeated or swapped value fails at once, while the threads may
  // interleave freely.
  std::vector<int> next(kThreads, 0);
  int received = 0;
  std::pair<int, int> value;
  while (received < kThreads * kEach) {
    if (!queue.TryPop(value)) continue;
    ASSERT_EQ(value.second, next[value.first]) << "thread " << value.first;
    ++next[value.first];
    ++received;
  }
  for (auto& producer : producers) producer.join();
  // All 80,000 values have been taken out, so anything still in the queue would be a duplicate.
  EXPECT_FALSE(queue.TryPop(value));
}

TEST(AuditQueue, AFullQueueRefusesAtOnceAndKeepsTheValue) {
  AuditQueue<std::string> queue(2);
  std::string a = "a", b = "b", c = "c";
  ASSERT_TRUE(queue.TryPush(a));
  ASSERT_TRUE(queue.TryPush(b));
  // The capacity is 2, so the third push returns false instead of waiting. `c` still has its text
  // afterwards, so the caller can retry it or count it as lost.
  EXPECT_FALSE(queue.TryPush(c));
  EXPECT_EQ(c, "c");
  EXPECT_EQ(queue.Size(), 2u);
}

TEST(AuditTrail, StoresEveryEventInOrderInAWalFile) {
  AuditFolder folder;
  const std::string location = folder.File("sub/Audit.db");  // the folder is made
  constexpr int kThreads = 4;
  constexpr int kEach = 700;
  {
    AuditTrail trail(OptionsFor(location), nullptr);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&trail, t] {
        // Numbers start at 1 because the check below starts from a map entry of 0. The address
        // names the thread.
        for (int i = 0; i < kEach; ++i) trail.Record(Joined("127.0.0." + std::to_string(t + 1), i + 1));
      });
    }
    for (auto& thread : threads) thread.join();
    // Waits for all 2,800 joins to be written; leaving the scope then destroys the trail, which
    // adds the stop event.
    ASSERT_TRUE(PollUntil([&] { return trail.stats().written[static_cast<int>(AuditKind::kJoin)] == kThreads * kEach; }));
  }
  const std::vector<AuditRow> rows = ReadRows(location);
  // 4 × 700 joins and 2 more rows make 2,802.
  ASSERT_EQ(rows.size(), kThreads * kEach + 2u);  // with the start and the stop
  EXPECT_EQ(rows.front().event.kind, AuditKind::kStart);
  EXPECT_EQ(rows.front().event.detail, "AuditTest");
  EXPECT_EQ(rows.back().event.kind, AuditKind::kStop);
  std::map<std::string, std::uint64_t> last;  // each thread's events in its order
  for (const AuditRow& row : rows) {
    EXPECT_EQ(row.instance, "test:1");
    if (row.event.kind != AuditKind::kJoin) continue;
    // An address not seen before starts at 0 in the map, so its first connection must be 1 and
    // each later one exactly one higher.
    EXPECT_EQ(row.event.connection, last[row.event.address] + 1);
    last[row.event.address] = row.event.connection;
  }
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(location.c_str(), &db), SQLITE_OK);
  sqlite3_stmt* statement = nullptr;
  // WAL mode is stored in the database file, so this new connection reports what the trail set.
  sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &statement, nullptr);
  ASSERT_EQ(sqlite3_step(statement), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)), "wal");
  sqlite3_finalize(statement);
  sqlite3_close(db);
}

TEST(AuditTrail, SpoolsWhileTheDatabaseIsAwayAndWritesInOrderWhenBack) {
  AuditFolder folder;
  // A file where the database's folder should be: it cannot be opened.
  WriteFile(folder.File("blocked"), "not a folder");
  // The path leads through a regular file, so neither the database nor its folder can be created
  // until that file is removed.
  const std::string location = folder.File("blocked/Audit.db");
  CapturingLogSink log;
  AuditTrail trail(OptionsFor(location), &log);
  for (std::uint64_t i = 1; i <= 500; ++i) trail.Record(Joined("127.0.0.1", i));
  // The 500 joins and the start event, which has to wait in the spool like the others.
  ASSERT_TRUE(PollUntil([&] { return trail.stats().spool_events == 501; }));
  EXPECT_EQ(trail.stats().database_ok, 0);
  EXPECT_EQ(Sum(trail.stats().written), 0u);
  // `spooled` counts up, whereas `spool_events` is what waits at the moment: only the latter
  // returns to 0 below.
  EXPECT_GE(Sum(trail.stats().spooled), 501u);
  ASSERT_TRUE(PollUntil([&] { return LogHas(log, "감사 기록 저장소 오류"); }));

  // Clears the path while the trail is running. It has to notice by itself, make the folder and
  // open the database.
  std::filesystem::remove(folder.File("blocked"));
  ASSERT_TRUE(PollUntil([&] { return trail.stats().spool_events == 0; }));
  EXPECT_EQ(trail.stats().database_ok, 1);
  EXPECT_EQ(Sum(trail.stats().dropped), 0u);
  // Leaves out the start event, so that row i must hold connection i + 1.
  const std::vector<AuditRow> rows = ReadRows(location, AuditFilter{.kinds = {AuditKind::kJoin}});
  ASSERT_EQ(rows.size(), 500u);
  for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i].event.connection, i + 1);
}

TEST(AuditTrail, TheSpoolFileKeepsEventsAcrossAStopAndTheNextStartWritesThemInOrder) {
  AuditFolder folder;
  WriteFile(folder.File("blocked"), "not a folder");
  const std::string location = folder.File("blocked/Audit.db");
  AuditOptions options = OptionsFor(location);
  // Lies outside the blocked path, so the spool can be written while the database cannot.
  options.spool_file = folder.File("state/Test.audit-spool");
  constexpr std::uint64_t kEvents = 20000;  // several MiB: beyond what waits in memory
  {
    AuditTrail trail(options, nullptr);
    for (std::uint64_t i = 1; i <= kEvents; ++i) {
      trail.Record(Joined("127.0.0.1", i));
      // Lets the spool catch up with this loop every 5,000 events before more are sent. The start
      // event is counted too, so the number may already be one above i, hence `>=`.
      if (i % 5000 == 0) ASSERT_TRUE(PollUntil([&] { return trail.stats().spool_events >= i; }));
    }
    ASSERT_TRUE(PollUntil([&] { return trail.stats().spool_events == kEvents + 1; }));
    EXPECT_GT(std::filesystem::file_size(options.spool_file), 1024u * 1024);
  }  // stopped with the database still away
  // The destructor must leave the waiting events in the file, since nothing else carries them over
  // to the next trail.
  EXPECT_GT(std::filesystem::file_size(options.spool_file), 1024u * 1024);

  std::filesystem::remove(folder.File("blocked"));
  {
    // The same options, and so the same spool file; the database can now be opened.
    AuditTrail trail(options, nullptr);
    ASSERT_TRUE(
        PollUntil([&] { return trail.stats().written[static_cast<int>(AuditKind::kJoin)] == kEvents; }));
    EXPECT_EQ(Sum(trail.stats().dropped), 0u);
  }
  const std::vector<AuditRow> rows = ReadRows(location);
  // The first run's start, its 20,000 joins and its stop come to 20,002 rows; the second run's
  // start and stop make 20,004.
  ASSERT_EQ(rows.size(), kEvents + 4);  // two starts, two stops
  EXPECT_EQ(rows[0].event.kind, AuditKind::kStart);
  // Row 0 is the first start, so the joins fill rows 1 to 20,000 and the first stop is row 20,001.
  // The second run's own events must therefore come after everything taken from the spool.
  for (std::size_t i = 0; i < kEvents; ++i) EXPECT_EQ(rows[i + 1].event.connection, i + 1) << i;
  EXPECT_EQ(rows[kEvents + 1].event.kind, AuditKind::kStop);  // the first run's, from the file
  // Spooled events keep the number of the run that recorded them, even though a later run writes
  // them.
  EXPECT_EQ(rows[kEvents + 1].run, rows[0].run);
  EXPECT_LE(std::filesystem::file_size(options.spool_file), 8u);  // emptied
}

TEST(AuditTrail, BeyondTheSpoolEventsAreDroppedCountedAndSaid) {
  AuditFolder folder;
  WriteFile(folder.File("blocked"), "not a folder");
  AuditOptions options = OptionsFor(folder.File("blocked/Audit.db"));
  // The limit is in bytes, not in events. It is kept very small so that 100 joins overflow it.
  options.spool_bytes = 20 * sizeof(AuditEvent);
  CapturingLogSink log;
  AuditTrail trail(options, &log);
  for (std::uint64_t i = 1; i <= 100; ++i) trail.Record(Joined("127.0.0.1", i));
  // 100 joins and the start make 101 events. The database never opens, so each one ends up either
  // waiting or dropped, and the sum reaches 101 once all have been handled.
  ASSERT_TRUE(PollUntil([&] { return Sum(trail.stats().dropped) + trail.stats().spool_events == 101; }));
  EXPECT_GT(trail.stats().dropped[static_cast<int>(AuditKind::kJoin)], 0u);
  // At most 19 events stay in the spool, so at least 82 of the 101 were dropped.
  EXPECT_LT(trail.stats().spool_events, 20u);
  EXPECT_TRUE(PollUntil([&] { return LogHas(log, "건 버림"); }));
}

TEST(AuditTrail, AFloodOfSeatlessEventsIsSummarisedAndKeptEventsAllStay) {
  AuditFolder folder;
  const std::string location = folder.File("Audit.db");
  constexpr std::uint64_t kFlood = 3000;
  constexpr std::uint64_t kSeats = 200;
  {
    AuditTrail trail(OptionsFor(location), nullptr);
    for (std::uint64_t i = 1; i <= kFlood; ++i) {
      AuditEvent opened(AuditKind::kConnectionOpened);
      opened.address = "127.0.9." + std::to_string(i % 250);  // one /24
      opened.connection = i;
      // Events given to RecordSeatless may be folded into summaries in a flood; those given to
      // Record must each keep their own row.
      trail.RecordSeatless(std::move(opened));
      // 3000 / 200 = 15, so every fifteenth connection is followed by a join, spread over the
      // whole flood.
      if (i % (kFlood / kSeats) == 0) trail.Record(Joined("127.0.0.2", i));
    }
    // Each opened connection ends up either summarised or written as its own row, so the two
    // counters together show when the flood has been worked through.
    ASSERT_TRUE(PollUntil([&] {
      return trail.stats().summarised + trail.stats().written[static_cast<int>(AuditKind::kConnectionOpened)] == kFlood;
    }));
  }
  // Read only after the trail has been destroyed, so that summaries it writes while closing are
  // included.
  const std::vector<AuditRow> rows = ReadRows(location);
  EXPECT_EQ(CountKind(rows, AuditKind::kJoin), kSeats);
  const std::size_t kept = CountKind(rows, AuditKind::kConnectionOpened);
  // Fewer than 1,500 of the 3,000 may have rows of their own, or the flood was hardly held back.
  EXPECT_LT(kept, kFlood / 2);
  std::uint64_t summarised = 0;
  for (const AuditRow& row : rows) {
    if (row.event.kind != AuditKind::kFloodSummary) continue;
    EXPECT_TRUE(row.event.address == "127.0.9.0/24" || row.event.address == "*") << row.event.address;
    EXPECT_NE(row.event.detail.find("connection_opened"), std::string::npos);
    summarised += row.event.count;
  }
  // No connection goes missing: the rows kept and the counts inside the summaries add up to all
  // 3,000.
  EXPECT_EQ(kept + summarised, kFlood);
}

TEST(AuditTrail, PrunesEventsOlderThanTheRetention) {
  AuditFolder folder;
  const std::string location = folder.File("Audit.db");
  // One day in microseconds, the unit of `time_us`: 24 × 3,600 × 1,000,000.
  constexpr std::int64_t kDay = 86'400'000'000;
  {
    std::vector<AuditRow> old_rows;
    for (std::uint64_t i = 1; i <= 1500; ++i) {  // more than one pruning batch
      AuditRow row{.id = 0, .instance = "old", .run = 1, .event = Joined("127.0.0.1", i)};
      // 200 days ago, past the limit of 180. Adding i gives each row a time of its own.
      row.event.time_us = AuditNow() - 200 * kDay + static_cast<std::int64_t>(i);
      old_rows.push_back(row);
    }
    AuditRow recent{.id = 0, .instance = "old", .run = 1, .event = Joined("127.0.0.1", 9999)};
    recent.event.time_us = AuditNow() - 10 * kDay;
    old_rows.push_back(recent);
    // Writes straight through the store, before any trail exists, because a trail's own events
    // would not be this old.
    OpenAuditStore(location)->Insert(old_rows);
  }
  AuditTrail trail(OptionsFor(location), nullptr);  // 180 days
  // The filter on the instance leaves out the new trail's own start event, which carries "test:1".
  // Just one old row may remain, the one from 10 days ago.
  ASSERT_TRUE(PollUntil([&] { return ReadRows(location, AuditFilter{.instance = "old"}).size() == 1; }));
  EXPECT_EQ(ReadRows(location, AuditFilter{.instance = "old"}).front().event.connection, 9999u);
}

// ---- what the relays record --------------------------------------------------

class RelayAuditTest : public ::testing::Test {
 protected:
  AuditFolder folder_;
  const std::string location_ = folder_.File("Audit.db");
  CapturingLogSink log_;
  // Declared last, so it is destroyed first, while the folder it writes to and the log it reports
  // to still exist. Each test's relay is a local and is gone before the trail it was given a
  // pointer to.
  std::unique_ptr<AuditTrail> trail_ = std::make_unique<AuditTrail>(OptionsFor(location_), &log_);

  // Waits until the trail has written an event of `kind` `count` times.
  bool WaitForWritten(AuditKind kind, std::uint64_t count) {
    // Uses `>=` because the relay may already have recorded more events of this kind between two
    // polls.
    return PollUntil([&] { return trail_->stats().written[static_cast<int>(kind)] >= count; });
  }
};

TEST_F(RelayAuditTest, ControlRelayRecordsWhoWatchedWhichRoomWithWhichLoginAndFiles) {
  ControlRelay relay(
      log_, [](const std::string& id, const std::string& password) { return id == "kim" && password == "secret-pw"; },
      RelayLimits{}, "CP949", LoginPolicy{}, trail_.get());
  // Port 0 lets the system choose a free port; BindingPort tells which one after SetActive has
  // bound it.
  relay.FServer().AddBinding(0);
  relay.FServer().SetActive(true);
  const int port = relay.FServer().BindingPort();
  {
    ControlClient host(port, "127.0.0.1");
    host.Join("7,1");
    ControlClient viewer(port, "127.0.0.2");
    EXPECT_EQ(viewer.Login("kim,secret-pw"), "kim,TRUE");
    // A failed login after a good one: it gets its own event but does not replace "kim", as the
    // closing event and the session show below.
    EXPECT_EQ(viewer.Login("lee,wrong-pw"), "lee,FALSE");
    viewer.Join("7,0");
    EXPECT_EQ(host.ReceiveInts(3), (Ints{CMD_VIEWER_JOINED, 0, 0}));
    // The relay passes the request on unchanged, and it is what the session later counts as one
    // file.
    viewer.Send(Frame({CMD_FILE_REQUEST, 11, 22, 33}));
    EXPECT_EQ(host.ReceiveInts(4), (Ints{CMD_FILE_REQUEST, 11, 22, 33}));
    // The viewer goes first, so its leave is recorded while the host still holds the room. The
    // host closes at the end of the block, which closes the room.
    viewer.Close();
    ASSERT_TRUE(WaitForWritten(AuditKind::kLeave, 1));
  }
  ASSERT_TRUE(WaitForWritten(AuditKind::kRoomClosed, 1));
  // Connection events may come later than the room's, so they are waited for separately.
  ASSERT_TRUE(WaitForWritten(AuditKind::kConnectionClosed, 2));

  const std::vector<AuditRow> rows = ReadRows(location_);
  std::map<std::string, std::uint16_t> ports;
  for (const AuditRow& row : rows) {
    const AuditEvent& e = row.event;
    for (const std::string& text : {e.address, e.role, e.login_id, e.actor, e.detail}) {
      // Both passwords used above contain "pw" and no other text here does, so one search catches
      // the right and the wrong one.
      EXPECT_EQ(text.find("pw"), std::string::npos) << "a password in the trail: " << text;
    }
    if (e.kind == AuditKind::kConnectionOpened) {
      EXPECT_NE(e.port, 0);
      EXPECT_NE(e.connection, 0u);
      // Each client has an address of its own, so the address is enough to find its port again for
      // the session checks.
      ports[e.address] = e.port;
    }
  }
  const AuditRow* viewer_closed = nullptr;
  std::vector<std::string> logins;
  for (const AuditRow& row : rows) {
    if (row.event.kind == AuditKind::kLogin) logins.push_back(row.event.login_id + "=" + row.event.detail);
    // Points into `rows`, which is not changed after this.
    if (row.event.kind == AuditKind::kConnectionClosed && row.event.address == "127.0.0.2") viewer_closed = &row;
  }
  EXPECT_EQ(logins, (std::vector<std::string>{"kim=true", "lee=false"}));
  ASSERT_NE(viewer_closed, nullptr);
  // The closing event repeats who was logged in, so it can be read without looking for the login.
  EXPECT_EQ(viewer_closed->event.login_id, "kim");
  EXPECT_FALSE(viewer_closed->event.detail.empty());  // "closed", or the reset that ended it
  EXPECT_GT(viewer_closed->event.bytes_in, 0u);
  EXPECT_GT(viewer_closed->event.bytes_out, 0u);
  EXPECT_GT(viewer_closed->event.duration_us, 0);

  // Sessions are not stored: they are worked out from the rows of the kinds that SessionKinds
  // lists.
  const std::vector<AuditSession> sessions = BuildSessions(ReadRows(location_, AuditFilter{.kinds = SessionKinds()}));
  ASSERT_EQ(sessions.size(), 1u);
  const AuditSession& session = sessions.front();
  EXPECT_EQ(session.room, 7);
  EXPECT_EQ(session.host, "127.0.0.1:" + std::to_string(ports["127.0.0.1"]));
  ASSERT_EQ(session.viewers.size(), 1u);
  EXPECT_TRUE(session.viewers.front().starts_with("kim@127.0.0.2:" + std::to_string(ports["127.0.0.2"]) + " ("))
      << session.viewers.front();
  EXPECT_EQ(session.files, 1u);
  EXPECT_EQ(session.most_viewers, 1u);
  EXPECT_GT(session.end_us, session.start_us);
  EXPECT_GT(session.start_us, 0);
}

TEST_F(RelayAuditTest, ControlRelayRecordsARefusedJoinAndTheDisplacedHost) {
  LoginPolicy policy;
  // Login is required and the callback refuses everyone, yet both hosts below get their room: only
  // the viewer is turned away.
  policy.require_login = 1;
  ControlRelay relay(log_, [](const std::string&, const std::string&) { return false; }, RelayLimits{}, "CP949",
                     policy, trail_.get());
  relay.FServer().AddBinding(0);
  relay.FServer().SetActive(true);
  const int port = relay.FServer().BindingPort();
  ControlClient first(port, "127.0.0.1");
  first.Join("3,1");
  ControlClient second(port, "127.0.0.2");
  second.Join("3,1");  // takes the room over
  ControlClient viewer(port, "127.0.0.3");
  // SendJoin rather than Join, because the relay answers a refused join by closing the connection.
  viewer.SendJoin("3,0");  // no login: refused
  EXPECT_TRUE(viewer.WaitClosed());
  ASSERT_TRUE(WaitForWritten(AuditKind::kSecurity, 1));
  ASSERT_TRUE(WaitForWritten(AuditKind::kDisplaced, 1));
  const auto security = ReadRows(location_, AuditFilter{.kinds = {AuditKind::kSecurity}});
  EXPECT_EQ(security.front().event.address, "127.0.0.3");
  EXPECT_EQ(security.front().event.room, 3);
  EXPECT_EQ(security.front().event.detail, "join refused: no login");
  const auto displaced = ReadRows(location_, AuditFilter{.kinds = {AuditKind::kDisplaced}});
  // The event names the host that lost the room, not the one that took it.
  EXPECT_EQ(displaced.front().event.address, "127.0.0.1");
  // A takeover counts as opening the room again, so two joins as host give two events.
  EXPECT_EQ(ReadRows(location_, AuditFilter{.kinds = {AuditKind::kRoomOpened}}).size(), 2u);
}

TEST_F(RelayAuditTest, FileRelayRecordsEachPartysTransfer) {
  FileRelay relay(log_, RelayLimits{}, trail_.get());
  relay.FServer().AddBinding(0);
  relay.FServer().SetActive(true);
  const int port = relay.FServer().BindingPort();
  {
    FileClient host(port, "127.0.0.1");
    host.SendJoin("4,1");
    FileClient other(port, "127.0.0.2");
    other.SendJoin("4,0");
    // Both parties must be in the room before the chunk is sent, or there might be no one to pass
    // it on to.
    ASSERT_TRUE(WaitForWritten(AuditKind::kJoin, 2));
    const std::string data(1000, 'x');
    host.Send(Frame({file::CMD_RELAY_CHUNK_A, 1, 1000, 2, 3}, data));
    // Five integers of 4 bytes and 1,000 bytes of data make 1,020, passed on whole.
    EXPECT_EQ(other.Receive(20 + 1000).size(), 1020u);
  }
  ASSERT_TRUE(WaitForWritten(AuditKind::kRoomClosed, 1));
  ASSERT_TRUE(WaitForWritten(AuditKind::kFileTransfer, 2));
  const auto transfers = ReadRows(location_, AuditFilter{.kinds = {AuditKind::kFileTransfer}});
  std::map<std::string, std::uint64_t> sent;
  // `bytes_in` is seen from the relay, so it is what the party sent. For the host that is more
  // than the 1,000 bytes of data, since the frames' integers count as well.
  for (const AuditRow& row : transfers) sent[row.event.address] = row.event.bytes_in;
  EXPECT_GT(sent["127.0.0.1"], 1000u);
  const auto closed = ReadRows(location_, AuditFilter{.kinds = {AuditKind::kRoomClosed}});
  EXPECT_EQ(closed.front().event.room, 4);
  EXPECT_GE(closed.front().event.bytes_out, 1020u);
}

// ---- reading it back ----------------------------------------------------------

TEST(AuditReport, CsvCellsNeverStartAFormula) {
  // Two steps: a cell that begins with =, +, -, @, a tab or a carriage return gets an apostrophe
  // in front, and a cell with a comma, a quote or a carriage return is put in quotes with its own
  // quotes doubled. "\rx" needs both, "\tx" only the first.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"kim", "kim"},
      {"=HYPERLINK(\"x\")", "\"'=HYPERLINK(\"\"x\"\")\""},
      {"+1", "'+1"},
      {"-1", "'-1"},
      {"@SUM(A1)", "'@SUM(A1)"},
      {"\tx", "'\tx"},
      {"\rx", "\"'\rx\""},
      {"a,b", "\"a,b\""},
      {"", ""},
  };
  for (const auto& [text, cell] : cases) EXPECT_EQ(CsvCell(text), cell) << text;
}

TEST(AuditReport, ReadsIsoAndLocalTimes) {
  const std::int64_t utc = 1'799'236'800'000'000;  // 2027-01-06T12:00:00Z
  EXPECT_EQ(ParseAuditTime("2027-01-06T12:00:00Z"), utc);
  // 21:00 at nine hours ahead of UTC is 12:00 UTC, the same moment.
  EXPECT_EQ(ParseAuditTime("2027-01-06T21:00:00+09:00"), utc);
  // A fraction is read as part of a second, not as a count of microseconds: .25 is 250,000.
  EXPECT_EQ(ParseAuditTime("2027-01-06T12:00:00.25Z"), utc + 250'000);
  EXPECT_EQ(ParseAuditTime("2027-01-06T12:00Z"), utc);
  // Month 13, hour 25 and text left over after a complete time are refused, not adjusted or
  // ignored.
  for (const char* bad : {"", "yesterday", "2027-13-01", "2027-01-06T25:00", "2027-01-06 12:00 junk"}) {
    EXPECT_FALSE(ParseAuditTime(bad)) << bad;
  }
  // Local time is the machine's: whatever the zone, it reads back as written.
  const auto local = ParseAuditTime("2027-01-06 14:30");
  ASSERT_TRUE(local);
  EXPECT_TRUE(FormatAuditTime(*local).starts_with("2027-01-06T14:30:00.000000")) << FormatAuditTime(*local);
  // The text keeps single microseconds, so formatting and parsing lose nothing.
  EXPECT_EQ(ParseAuditTime(FormatAuditTime(utc + 5)), utc + 5);
  EXPECT_EQ(FormatAuditTime(utc, true), "2027-01-06T12:00:00.000000Z");
}

TEST(AuditReport, JsonStringsEscapeWhatWouldBreakALine) {
  EXPECT_EQ(JsonString("a\"b\\c\nd\x01"), "\"a\\\"b\\\\c\\nd\\u0001\"");
  EXPECT_EQ(JsonString("김"), "\"김\"");
}

// Puts five events straight into a store and runs the command on it in process, with its output
// caught in two streams. No trail is involved, so no start or stop adds to the counts.
class AuditCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<AuditRow> rows;
    const auto add = [&](AuditEvent event) {
      // `rows.size()` is taken before the row is added, so the five events fall at 12:00:00 to
      // 12:00:04, one second apart.
      event.time_us = base_ + static_cast<std::int64_t>(rows.size()) * 1'000'000;
      rows.push_back(AuditRow{.id = 0, .instance = "relay-a", .run = 1, .event = std::move(event)});
    };
    AuditEvent opened(AuditKind::kRoomOpened);
    opened.address = "10.1.2.3";
    opened.port = 5000;
    opened.room = 7;
    add(opened);
    AuditEvent join = Joined("10.1.2.4", 2);
    join.port = 5001;
    // A login id that a spreadsheet would take for a formula; the CSV tests look for it with an
    // apostrophe in front.
    join.login_id = "=cmd|' /C calc'!A0";
    add(join);
    // The one event in room 8; the other four are in room 7.
    add(Joined("192.168.0.9", 3, 8));
    AuditEvent other_instance = Joined("2001:db8::5", 4);
    add(other_instance);
    AuditEvent closed(AuditKind::kRoomClosed);
    closed.address = "10.1.2.3";
    closed.port = 5000;
    closed.room = 7;
    closed.bytes_out = 4096;
    add(closed);
    OpenAuditStore(location_)->Insert(rows);
  }

  int Run(const std::vector<std::string>& args) {
    // Empties both streams first, so that they hold the output of the latest command only.
    out_.str("");
    err_.str("");
    return RunAuditCommand("Tarn_Server", args, location_, out_, err_, [] { return true; });
  }
  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    std::istringstream in(out_.str());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  AuditFolder folder_;
  const std::string location_ = folder_.File("Audit.db");
  const std::int64_t base_ = 1'799'236'800'000'000;  // 2027-01-06T12:00:00Z
  std::ostringstream out_, err_;
};

TEST_F(AuditCommandTest, FiltersByRoomTimeAddressAndKind) {
  struct Case {
    std::vector<std::string> args;
    std::size_t rows;
  };
  // In the time case, room 7 has events at seconds 0, 1, 3 and 4. From 1 until 4 gives two, the
  // ones at 1 and 3: the start of the range is included and its end is not.
  const std::vector<Case> cases = {
      {{"--format", "json"}, 5},
      {{"--format", "json", "--room", "7"}, 4},
      {{"--format", "json", "--room", "7", "--since", "2027-01-06T12:00:01Z", "--until", "2027-01-06T12:00:04Z"}, 2},
      {{"--format", "json", "--address", "10.1.0.0/16"}, 3},
      {{"--format", "json", "--address", "2001:db8::/32"}, 1},
      {{"--format", "json", "--kind", "room_opened,room_closed"}, 2},
      {{"--format", "json", "--id", "=cmd|' /C calc'!A0"}, 1},
      {{"--format", "json", "--instance", "relay-b"}, 0},
  };
  for (const Case& c : cases) {
    // Finding nothing is no failure: the case with "relay-b" prints no line and still returns 0.
    ASSERT_EQ(Run(c.args), 0) << err_.str();
    EXPECT_EQ(Lines().size(), c.rows) << testing::PrintToString(c.args) << "\n" << out_.str();
    for (const std::string& line : Lines()) EXPECT_TRUE(line.starts_with("{\"id\":")) << line;
  }
}

TEST_F(AuditCommandTest, CsvNeutralisesFormulasAndTableAligns) {
  ASSERT_EQ(Run({"--format", "csv", "--room", "7"}), 0) << err_.str();
  const std::vector<std::string> lines = Lines();
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_TRUE(lines[0].starts_with("id,time,time_us,instance,run,kind,address,port,"));
  EXPECT_NE(lines[2].find(",'=cmd|' /C calc'!A0,"), std::string::npos) << lines[2];
  ASSERT_EQ(Run({"--room", "7"}), 0);
  const std::vector<std::string> table = Lines();
  ASSERT_EQ(table.size(), 5u);
  EXPECT_TRUE(table[0].starts_with("time"));
  // Compares positions: the value has to begin in the same column as its heading.
  EXPECT_EQ(table[1].find("room_opened"), table[0].find("kind"));
}

TEST_F(AuditCommandTest, SessionsGiveOneRowPerRoomSession) {
  ASSERT_EQ(Run({"sessions", "--room", "7", "--format", "csv"}), 0) << err_.str();
  const std::vector<std::string> lines = Lines();
  // The header and one session. The opening of the room begins it, the closing ends it, and the
  // two viewers between them share its row.
  ASSERT_EQ(lines.size(), 2u) << out_.str();
  EXPECT_TRUE(lines[0].starts_with("room,instance,host,viewers,start,end,duration,bytes,files"));
  EXPECT_TRUE(lines[1].starts_with("7,relay-a,10.1.2.3:5000,")) << lines[1];
  // The viewers' cell begins with the login id, so it needs the apostrophe just as the id's own
  // cell does.
  EXPECT_NE(lines[1].find("'=cmd|' /C calc'!A0@10.1.2.4:5001"), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find(",4096,"), std::string::npos) << lines[1];
}

TEST_F(AuditCommandTest, FollowPrintsWhatComesAfterTheRowsShown) {
  int calls = 0;
  // Ends the command even if the new event never shows up, so a failure cannot hang the test.
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  // The command asks this whether to stop. The first call inserts a new event and says no; later
  // calls say yes once the event has been printed or the time is up.
  const auto stop = [&] {
    if (++calls == 1) {  // after the first rows: one more event comes
      AuditRow later{.id = 0, .instance = "relay-a", .run = 1, .event = Joined("10.9.9.9", 99)};
      later.event.time_us = base_ - 1'000'000;  // stamped earlier than all: still shown, by its row
      later.event.login_id = "follow-me";
      OpenAuditStore(location_)->Insert({later});
      return false;
    }
    return out_.str().find("follow-me") != std::string::npos || std::chrono::steady_clock::now() > deadline;
  };
  ASSERT_EQ(RunAuditCommand("Tarn_Server", {"--follow", "--format", "json", "--room", "7"}, location_, out_, err_, stop),
            0);
  const std::vector<std::string> lines = Lines();
  // The four rows of room 7 that were there from the start and the new one, each printed once.
  ASSERT_EQ(lines.size(), 5u) << out_.str();
  EXPECT_NE(lines.back().find("\"login_id\":\"follow-me\""), std::string::npos) << lines.back();
}

TEST_F(AuditCommandTest, ATrailThatDoesNotExistIsSaidAndNotMade) {
  const std::string missing = folder_.File("nowhere/Audit.db");
  // Returns 1 for a trail that cannot be read; 2 is kept for wrong arguments, as the next test
  // shows.
  EXPECT_EQ(RunAuditCommand("Tarn_Server", {}, missing, out_, err_, [] { return true; }), 1);
  EXPECT_NE(err_.str().find("no audit trail at " + missing), std::string::npos) << err_.str();
  // Not even the folder may appear: reading must not create an empty trail, though a writing trail
  // does make its folder.
  EXPECT_FALSE(std::filesystem::exists(folder_.File("nowhere")));
}

TEST_F(AuditCommandTest, BadArgumentsAreUsageErrorsThatReadNothing) {
  // Besides unknown names and values, these cover a room number out of range, a prefix longer than
  // the 32 bits of an IPv4 address, a range that ends before it begins, and `--follow`, which does
  // not go with sessions.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--room", "101"}, {"--since", "soon"}, {"--address", "10.0.0.0/33"}, {"--kind", "nothing"},
           {"--format", "xml"}, {"--bogus", "1"}, {"stray"}, {"sessions", "--follow"},
           {"--since", "2027-01-06T12:00:00Z", "--until", "2027-01-06T11:00:00Z"}}) {
    EXPECT_EQ(Run(args), 2) << testing::PrintToString(args);
    EXPECT_NE(err_.str().find("usage:"), std::string::npos);
    // The store does hold rows, so empty output shows that the arguments are checked before
    // anything is printed.
    EXPECT_TRUE(out_.str().empty());
  }
}

}  // namespace
}  // namespace tarn
