// What both programs give their browser console (qt/ProgramConsole).
#include <gtest/gtest.h>
#include <signal.h>

#include <QTemporaryDir>
#include <atomic>
#include <algorithm>
#include <stdexcept>

#include "audit/AuditReport.h"
#include "audit/AuditTrail.h"
#include "qt/ConsoleAuditHooks.h"
#include "qt/ProgramConsole.h"

namespace tarn {
namespace {

std::atomic<int> hangups{0};

TEST(ConsoleProgramHooks, TheReloadWaitsUntilTheProgramWatchesForSighup) {
  ConsoleHooks hooks;
  AddProgramHooks(hooks);
  struct sigaction before {};
  ::sigaction(SIGHUP, nullptr, &before);
  ASSERT_EQ(before.sa_handler, SIG_DFL);
  EXPECT_THROW(hooks.reload(), std::runtime_error);  // the signal would have ended the program
  struct sigaction watch {};
  watch.sa_handler = [](int) { ++hangups; };
  ::sigaction(SIGHUP, &watch, nullptr);
  hooks.reload();
  ::sigaction(SIGHUP, &before, nullptr);
  EXPECT_EQ(hangups.load(), 1);
}

TEST(ConsoleProgramHooks, SignInFailuresPenaliseTheAddressAndThenItsBlock) {
  ConsoleHooks hooks;
  AddProgramHooks(hooks);
  for (int i = 0; i < 5; ++i) hooks.sign_in_result("127.0.3.1", "boss", false);
  EXPECT_TRUE(hooks.sign_in_penalised("127.0.3.1"));
  EXPECT_FALSE(hooks.sign_in_penalised("127.0.3.2"));
  // A crowd spread over the block, four tries an address, until the block
  // has seen kSignInBlockFailureLimit failures in all.
  EXPECT_FALSE(hooks.sign_in_penalised("127.0.3.200"));
  for (std::uint32_t failures = 5, address = 2; failures < kSignInBlockFailureLimit; ++address) {
    for (int i = 0; i < 4 && failures < kSignInBlockFailureLimit; ++i, ++failures) {
      hooks.sign_in_result("127.0.3." + std::to_string(address), "boss", false);
    }
  }
  EXPECT_TRUE(hooks.sign_in_penalised("127.0.3.200"));  // never tried, but in the block
  EXPECT_FALSE(hooks.sign_in_penalised("127.0.4.1"));   // another block
}

// The trail at `location` holding `events`, written whole before it is
// returned (a trail writes what it holds as it stops); then a trail on it
// that records nothing of its own, to read through.
std::unique_ptr<AuditTrail> TrailWith(const std::string& location, const std::vector<AuditEvent>& events) {
  AuditOptions options;
  options.location = location;
  options.instance = "test:1";
  options.program = "ProgramConsoleTest";
  options.record_lifecycle = false;
  {
    AuditTrail writing(options, nullptr);
    for (const AuditEvent& event : events) writing.Record(event);
  }
  return std::make_unique<AuditTrail>(options, nullptr);
}

// A moment as the pages show it: local time to the second.
std::string Moment(std::int64_t at) { return FormatAuditTime(at).substr(0, 10) + " " + FormatAuditTime(at).substr(11, 8); }

AuditEvent Event(AuditKind kind, std::int64_t time_us, std::int32_t room, std::string login = {}) {
  AuditEvent event(kind);
  event.time_us = time_us;
  event.room = room;
  event.address = "10.0.0." + std::to_string(room);
  event.port = 5000;
  event.connection = static_cast<std::uint64_t>(room);
  event.login_id = std::move(login);
  if (kind == AuditKind::kJoin || kind == AuditKind::kLeave) event.role = "viewer";
  return event;
}

TEST(ConsoleAuditPages, EventsComeNewestFirstInPagesThatMeetAndTheCsvIsTheCommands) {
  QTemporaryDir folder;
  const std::string location = folder.filePath("Audit.db").toStdString();
  std::vector<AuditEvent> events;
  constexpr std::int64_t kStart = 1'800'000'000'000'000;
  constexpr std::int64_t kSecond = 1'000'000;
  for (int i = 0; i < 250; ++i) events.push_back(Event(AuditKind::kJoin, kStart + i / 2 * kSecond, 1 + i % 3, "kim"));
  events.push_back(Event(AuditKind::kOperator, kStart + 1000 * kSecond, 0));
  events.back().detail = "=HYPERLINK(\"x\")";  // a formula, neutralised in the CSV
  const auto trail = TrailWith(location, events);
  ConsoleHooks hooks;
  AddAuditHooks(hooks, trail.get());
  ASSERT_TRUE(hooks.audit_page);

  // Room 2 holds every third join: 83 of them, in pages of 40 that meet
  // without a gap or a row twice, newest first (times fall, ties by row).
  std::vector<std::vector<std::string>> seen;
  ConsoleAuditAsk ask{.filter = {"--room", "2", "--kind", "join"}, .sessions = false, .after = "", .count = 40};
  for (int pages = 0;; ++pages) {
    ASSERT_LT(pages, 5);
    const ConsoleAuditPage page = hooks.audit_page(ask);
    ASSERT_EQ(page.columns.size(), 7u);
    seen.insert(seen.end(), page.rows.begin(), page.rows.end());
    if (page.next.empty()) break;
    ask.after = page.next;
  }
  ASSERT_EQ(seen.size(), 83u);
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i][2], "2");
    EXPECT_EQ(seen[i][3], "10.0.0.2:5000");
    if (i > 0) {
      EXPECT_GE(seen[i - 1][0], seen[i][0]);
    }
  }
  EXPECT_EQ(seen.front()[0], Moment(kStart + 247 / 2 * kSecond));
  EXPECT_EQ(seen.back()[0], Moment(kStart));

  // The address with its block, and a filter that cannot be read.
  EXPECT_EQ(hooks.audit_page({.filter = {"--address", "10.0.0.3/32"}, .sessions = false, .after = "", .count = 500})
                .rows.size(),
            83u);
  EXPECT_THROW(hooks.audit_page({.filter = {"--address", "10.0.0.300"}, .sessions = false, .after = "", .count = 10}),
               ConsoleRequestError);
  EXPECT_THROW(hooks.audit_page({.filter = {}, .sessions = false, .after = "x.y", .count = 10}), ConsoleRequestError);

  // The CSV: the command's header and cells, oldest first, cut at its bound.
  bool cut = true;
  const std::string csv = hooks.audit_csv({"--kind", "operator"}, 10, cut);
  EXPECT_FALSE(cut);
  EXPECT_TRUE(csv.starts_with("id,time,time_us,instance,run,kind,address,port,connection,room,role,login_id,actor,"
                              "detail,duration_us,bytes_in,bytes_out,count\r\n"))
      << csv;
  EXPECT_NE(csv.find(",\"'=HYPERLINK(\"\"x\"\")\","), std::string::npos) << csv;
  const std::string first = hooks.audit_csv({"--room", "1"}, 10, cut);
  EXPECT_TRUE(cut);
  EXPECT_EQ(std::count(first.begin(), first.end(), '\n'), 11);  // the header and ten rows
  EXPECT_NE(first.find("," + std::to_string(kStart) + ",test:1"), std::string::npos) << first;  // the oldest first
}

TEST(ConsoleAuditPages, SessionsAreTheCommandsAndTheHealthIsOnTheStatus) {
  QTemporaryDir folder;
  const std::string location = folder.filePath("Audit.db").toStdString();
  constexpr std::int64_t kStart = 1'800'000'000'000'000;
  std::vector<AuditEvent> events;
  for (int room = 1; room <= 3; ++room) {
    const std::int64_t at = kStart + room * 10'000'000;
    events.push_back(Event(AuditKind::kRoomOpened, at, room, "host" + std::to_string(room)));
    events.push_back(Event(AuditKind::kJoin, at + 1'000'000, room, "kim"));
    events.back().connection = 100 + room;
    events.push_back(Event(AuditKind::kLeave, at + 2'000'000, room, "kim"));
    events.back().connection = 100 + room;
    events.push_back(Event(AuditKind::kRoomClosed, at + 3'000'000, room, "host" + std::to_string(room)));
    events.back().bytes_out = 4096;
  }
  const auto trail = TrailWith(location, events);
  ConsoleHooks hooks;
  hooks.status = [] { return ConsoleTexts{{"연결", "0"}}; };
  AddAuditHooks(hooks, trail.get());
  const ConsoleAuditPage page = hooks.audit_page({.filter = {}, .sessions = true, .after = "", .count = 2});
  ASSERT_EQ(page.rows.size(), 2u);
  EXPECT_EQ(page.rows[0][0], "3");  // the newest first
  EXPECT_EQ(page.rows[0][2], "host3@10.0.0.3:5000");
  EXPECT_EQ(page.rows[0][3],
            "kim@10.0.0.3:5000 (" + Moment(kStart + 31'000'000) + " ~ " + Moment(kStart + 32'000'000) + ")");
  EXPECT_EQ(page.rows[0][4], Moment(kStart + 30'000'000));
  EXPECT_EQ(page.rows[0][5], Moment(kStart + 33'000'000));
  EXPECT_EQ(page.rows[0][7], "4096");
  const ConsoleAuditPage rest = hooks.audit_page({.filter = {}, .sessions = true, .after = page.next, .count = 2});
  ASSERT_EQ(rest.rows.size(), 1u);
  EXPECT_EQ(rest.rows[0][0], "1");
  EXPECT_TRUE(rest.next.empty());
  EXPECT_EQ(hooks.audit_page({.filter = {"--room", "2"}, .sessions = true, .after = "", .count = 5}).rows.size(), 1u);
  EXPECT_THROW(hooks.audit_page({.filter = {"--kind", "join"}, .sessions = true, .after = "", .count = 5}),
               ConsoleRequestError);  // as "audit sessions" refuses it

  const ConsoleTexts status = hooks.status();
  ASSERT_GE(status.size(), 6u);
  EXPECT_EQ(status[0], (std::pair<std::string, std::string>{"연결", "0"}));
  EXPECT_EQ(status[1], (std::pair<std::string, std::string>{"감사 기록", "켜짐: " + location}));
  EXPECT_EQ(status[2].first, "감사 저장소");
  EXPECT_EQ(status[4], (std::pair<std::string, std::string>{"감사 버림", "0건"}));

  ConsoleHooks off;
  AddAuditHooks(off, nullptr);
  EXPECT_FALSE(off.audit_page);
  EXPECT_EQ(off.status(), (ConsoleTexts{{"감사 기록", "꺼짐"}}));
}

}  // namespace
}  // namespace tarn
