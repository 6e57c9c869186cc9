// Both relays on their default log budget, over real sockets: an address
// that floods the log is logged up to its burst, then reported with a count,
// while the lines of another address pass as before.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <thread>

#include "CapturingLogSink.h"
#include "ControlProtocol.h"
#include "ControlRelay.h"
#include "FileRelay.h"
#include "TestClient.h"

namespace tarn {
namespace {

using namespace std::chrono_literals;
using test::Frame;
using test::TestClient;

constexpr auto kPatience = 30s;  // a deadline for a broken relay, never a speed check
const std::string kFlooder = "127.0.0.2";
const std::string kNeighbour = "127.0.0.3";

// What the log holds about `address`: the lines for which `caused` holds, and
// the lines left out that its reports count.
struct Tally {
  std::uint64_t logged = 0;
  std::uint64_t reported = 0;
  int reports = 0;
};
Tally TallyOf(const test::CapturingLogSink& log, const std::string& address,
              const std::function<bool(const std::string&)>& caused) {
  const std::regex report(R"((\S+) 로그 (\d+)줄 생략\(주소당 초당 (\d+)줄 초과\))");
  Tally tally;
  for (const auto& line : log.Lines()) {
    std::smatch match;
    if (std::regex_match(line, match, report)) {
      if (match[1] != address) continue;
      EXPECT_EQ(match[3], std::to_string(RelayLimits{}.log_lines_per_second));
      tally.reported += std::stoull(match[2]);
      ++tally.reports;
    } else if (caused(line)) {
      ++tally.logged;
    }
  }
  return tally;
}

// Waits until every one of the `caused` lines of the flood is either logged
// or counted in a report, then checks that the flood stopped at the burst.
void ExpectStoppedAtTheBurst(const test::CapturingLogSink& log, std::uint64_t caused,
                             const std::function<bool(const std::string&)>& is_flood_line) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  Tally tally = TallyOf(log, kFlooder, is_flood_line);
  while (tally.logged + tally.reported < caused && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
    tally = TallyOf(log, kFlooder, is_flood_line);
  }
  const std::uint64_t burst = RelayLimits{}.log_lines_per_second * PeerLogBudget::kBurstSeconds;
  EXPECT_EQ(tally.logged + tally.reported, caused) << "every line logged or counted";
  EXPECT_GE(tally.logged, burst) << "the burst passes whole";
  EXPECT_LT(tally.logged, caused) << "the flood is held back";
  EXPECT_GE(tally.reports, 1);
}

TEST(LogBudgetRelay, ControlEventsToARoomWithoutAListStopAtTheBurstWhileANeighbourIsLogged) {
  using namespace control;
  test::CapturingLogSink log;
  ControlRelay relay(log, [](const std::string&, const std::string&) { return false; }, RelayLimits{});
  relay.FServer().AddBinding(0);
  relay.FServer().SetActive(true);
  const int port = relay.FServer().BindingPort();

  constexpr int kEvents = 1000;
  TestClient flooder(port, kFlooder);
  ASSERT_EQ(flooder.ReceiveInts(3), (std::vector<std::int32_t>{CMD_WELCOME, 0, 0}));
  const std::string join = "12,0";  // a viewer of a room that has no list
  std::string events = Frame({CMD_JOIN_ROOM, static_cast<std::int32_t>(join.size()), 0}, join);
  for (int i = 0; i < kEvents; ++i) events += Frame({1005, i, 2, 3});
  flooder.Send(events);
  for (int i = 0; i < kEvents; ++i) {
    ASSERT_EQ(flooder.ReceiveInts(3), (std::vector<std::int32_t>{CMD_SCREEN_STOP, 0, 0})) << i;
  }
  // Its connect line and a line for each event.
  ExpectStoppedAtTheBurst(log, kEvents + 1, [](const std::string& line) {
    return line == "12번방 리스트에 없음." || line == "127.0.0.2 접속 성공";
  });

  TestClient neighbour(port, kNeighbour);
  EXPECT_TRUE(log.WaitForLine(kNeighbour + " 접속 성공", kPatience));
}

TEST(LogBudgetRelay, ConnectAndCloseChurnStopsAtTheBurstWhileANeighbourIsLogged) {
  test::CapturingLogSink log;
  RelayLimits limits;  // the default log budget
  limits.connections.max_connections_per_address = 0;  // none refused while the relay catches up
  FileRelay relay(log, limits);
  relay.FServer().AddBinding(0);
  relay.FServer().SetActive(true);
  const int port = relay.FServer().BindingPort();

  constexpr int kConnections = 400;
  for (int i = 0; i < kConnections; ++i) TestClient(port, kFlooder).Close();
  // A connect and a disconnect line each.
  ExpectStoppedAtTheBurst(log, 2 * kConnections, [](const std::string& line) {
    return line == "127.0.0.2 접속 성공" || line == "127.0.0.2 접속 종료";
  });

  TestClient neighbour(port, kNeighbour);
  EXPECT_TRUE(log.WaitForLine(kNeighbour + " 접속 성공", kPatience));
}

}  // namespace
}  // namespace tarn
