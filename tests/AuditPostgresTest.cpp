// The audit trail in a PostgreSQL database of its own (initdb in a
// temporary folder): the table made by the schema command, a fleet's
// instances writing to it and read back together or apart, and a database
// that goes away and comes back with every event spooled and written in order.
#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "audit/AuditCommand.h"
#include "audit/AuditStore.h"
#include "audit/AuditTrail.h"
#include "audit/PostgresAuditStore.h"
#include "CapturingLogSink.h"
#include "PollUntil.h"
#include "PostgresServer.h"

namespace tarn {
namespace {

using namespace test;

AuditOptions OptionsFor(const std::string& uri, const std::string& instance) {
  AuditOptions options;
  options.location = uri;
  options.instance = instance;
  options.program = "AuditPostgresTest";
  return options;
}

AuditEvent Seat(std::uint64_t connection) {
  AuditEvent event(AuditKind::kJoin);
  event.address = "127.0.0.5";
  event.port = 4000;
  event.connection = connection;
  event.room = 7;
  event.role = "viewer";
  event.login_id = "kim";
  return event;
}

std::uint64_t Written(const AuditTrail& trail, AuditKind kind) {
  return trail.stats().written[static_cast<std::size_t>(kind)].load();
}

class AuditPostgres : public ::testing::Test {
 protected:
  int Audit(const std::vector<std::string>& args) {
    out_.str("");
    err_.str("");
    return RunAuditCommand("Tarn_Server", args, server_.Uri(), out_, err_, [] { return true; });
  }
  std::size_t OutLines() const {
    const std::string text = out_.str();
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  }

  PostgresServer server_;
  std::ostringstream out_, err_;
};

TEST_F(AuditPostgres, TheSchemaCommandMakesTheTableAndAFleetIsReadTogetherOrApart) {
  EXPECT_EQ(UpgradeAuditSchema(server_.Uri()), "audit trail: table audit_events created with its indexes");
  EXPECT_EQ(UpgradeAuditSchema(server_.Uri()), "audit trail: table audit_events present, indexes checked");
  {
    AuditTrail a(OptionsFor(server_.Uri(), "edge-a:7777"), nullptr);
    AuditTrail b(OptionsFor(server_.Uri(), "edge-b:7777"), nullptr);
    for (std::uint64_t i = 1; i <= 300; ++i) {
      a.Record(Seat(i));
      b.Record(Seat(i));
    }
    ASSERT_TRUE(PollUntil([&] { return Written(a, AuditKind::kJoin) == 300 && Written(b, AuditKind::kJoin) == 300; }));
  }
  ASSERT_EQ(Audit({"--format", "json", "--kind", "join", "--room", "7", "--id", "kim", "--address", "127.0.0.0/8"}), 0)
      << err_.str();
  EXPECT_EQ(OutLines(), 600u);
  ASSERT_EQ(Audit({"--format", "csv", "--instance", "edge-b:7777"}), 0) << err_.str();
  EXPECT_EQ(OutLines(), 1u + 300 + 2);  // the header, the seats, start and stop
  // Newest first, a page after another from where it ended (the console's
  // paging): 600 seats in pages of 250 that meet, times falling.
  AuditFilter page;
  page.kinds = {AuditKind::kJoin};
  page.newest_first = true;
  page.limit = 250;
  std::vector<AuditRow> seen;
  for (int pages = 0; pages < 4; ++pages) {
    std::size_t got = 0;
    OpenAuditStore(server_.Uri())->Query(page, [&](const AuditRow& row) {
      seen.push_back(row);
      return ++got, true;
    });
    if (got == 0) break;
    page.before = std::make_pair(seen.back().event.time_us, seen.back().id);
  }
  ASSERT_EQ(seen.size(), 600u);
  for (std::size_t i = 1; i < seen.size(); ++i) {
    EXPECT_TRUE(std::make_pair(seen[i - 1].event.time_us, seen[i - 1].id) >
                std::make_pair(seen[i].event.time_us, seen[i].id));
  }
  // The URI's password is never in a message.
  EXPECT_EQ(OpenAuditStore(server_.Uri())->Describe().find(PostgresServer::kPassword), std::string::npos);
  // libpq's keyword=value form names the same database (not a SQLite file
  // of that name), its password in no message either.
  const std::string keywords = "host=127.0.0.1 port=" + std::to_string(server_.port()) + " user=" +
                               PostgresServer::kUser + " password=" + PostgresServer::kPassword +
                               " dbname=" + PostgresServer::kDatabase;
  const auto by_keywords = OpenAuditStore(keywords);
  EXPECT_EQ(by_keywords->Describe().find(PostgresServer::kPassword), std::string::npos);
  std::size_t joins = 0;
  by_keywords->Query(AuditFilter{.kinds = {AuditKind::kJoin}}, [&](const AuditRow&) { return ++joins, true; });
  EXPECT_EQ(joins, 600u);
}

TEST_F(AuditPostgres, EventsWaitWhileTheDatabaseIsAwayAndAreWrittenInOrderWhenItIsBack) {
  UpgradeAuditSchema(server_.Uri());
  CapturingLogSink log;
  AuditTrail trail(OptionsFor(server_.Uri(), "edge-a:7777"), &log);
  ASSERT_TRUE(PollUntil([&] { return Written(trail, AuditKind::kStart) == 1; }));
  server_.Stop();
  for (std::uint64_t i = 1; i <= 500; ++i) trail.Record(Seat(i));
  ASSERT_TRUE(PollUntil([&] { return trail.stats().spool_events == 500 && trail.stats().database_ok == 0; }));
  EXPECT_EQ(Written(trail, AuditKind::kJoin), 0u);
  server_.Start();
  ASSERT_TRUE(PollUntil([&] { return Written(trail, AuditKind::kJoin) == 500; }));
  EXPECT_EQ(trail.stats().spool_events, 0u);
  EXPECT_EQ(trail.stats().dropped[static_cast<std::size_t>(AuditKind::kJoin)], 0u);
  std::uint64_t last = 0;
  OpenAuditStore(server_.Uri())->Query(AuditFilter{.kinds = {AuditKind::kJoin}}, [&](const AuditRow& row) {
    EXPECT_EQ(row.event.connection, last + 1);
    last = row.event.connection;
    return true;
  });
  EXPECT_EQ(last, 500u);
}

TEST_F(AuditPostgres, WithoutTheSchemaEventsWaitAndTheLogSaysWhatToRun) {
  CapturingLogSink log;
  AuditTrail trail(OptionsFor(server_.Uri(), "edge-a:7777"), &log);
  trail.Record(Seat(1));
  ASSERT_TRUE(log.WaitForCount(1));
  EXPECT_NE(log.Lines().front().find("Tarn_Server schema"), std::string::npos) << log.Lines().front();
  EXPECT_EQ(log.Lines().front().find(PostgresServer::kPassword), std::string::npos);
  UpgradeAuditSchema(server_.Uri());
  EXPECT_TRUE(PollUntil([&] { return Written(trail, AuditKind::kJoin) == 1; }));
}

}  // namespace
}  // namespace tarn
