// Both relays on their default log budget, over real sockets: an address
// that floods the log is logged up to its burst, then reported with a count,
// while the lines of another address pass as before. And the ceiling for all
// lines: many addresses together are held back and summed up, while an
// honest host and viewer that meet meanwhile have their join lines logged.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "CapturingLogSink.h"
#include "ControlClient.h"
#include "ControlProtocol.h"
#include "ControlRelay.h"
#include "FileClient.h"
#include "FileRelay.h"
#include "TestClient.h"

namespace tarn {
namespace {

using namespace std::chrono_literals;
using namespace test;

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
// or counted in a report, then checks that the flood stopped at the burst,
// less the lines `reserved` for disconnect lines still to come.
void ExpectStoppedAtTheBurst(const test::CapturingLogSink& log, std::uint64_t caused,
                             const std::function<bool(const std::string&)>& is_flood_line,
                             std::uint64_t reserved = 0) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  Tally tally = TallyOf(log, kFlooder, is_flood_line);
  while (tally.logged + tally.reported < caused && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
    tally = TallyOf(log, kFlooder, is_flood_line);
  }
  const std::uint64_t burst = RelayLimits{}.log_lines_per_second * PeerLogBudget::kBurstSeconds;
  EXPECT_EQ(tally.logged + tally.reported, caused) << "every line logged or counted";
  EXPECT_GE(tally.logged, burst - reserved) << "the burst passes whole";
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
  test::ControlClient flooder(port, kFlooder);
  std::string events = test::TextFrame(CMD_JOIN_ROOM, "12,0");  // a viewer of a room that has no list
  for (int i = 0; i < kEvents; ++i) events += Frame({1005, i, 2, 3});
  flooder.Send(events);
  for (int i = 0; i < kEvents; ++i) {
    ASSERT_EQ(flooder.ReceiveInts(3), (test::Ints{CMD_SCREEN_STOP, 0, 0})) << i;
  }
  // Its connect line and a line for each event; the connect line holds a
  // line of the burst for the disconnect line.
  ExpectStoppedAtTheBurst(
      log, kEvents + 1,
      [](const std::string& line) { return line == "12번방 리스트에 없음." || line == "127.0.0.2 접속 성공"; }, 1);

  TestClient neighbour(port, kNeighbour);
  EXPECT_TRUE(log.WaitForLine(kNeighbour + " 접속 성공"));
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
  // Every connect logged has its close: no connection looks left open.
  const auto lines = log.Lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "127.0.0.2 접속 성공"),
            std::count(lines.begin(), lines.end(), "127.0.0.2 접속 종료"));

  TestClient neighbour(port, kNeighbour);
  EXPECT_TRUE(log.WaitForLine(kNeighbour + " 접속 성공"));
}

// The flood of many addresses: 127.10.B.C, one connection each, opened and
// closed by `churn` (a connect and a disconnect line each) until `stop`.
class ManyAddressFlood {
 public:
  explicit ManyAddressFlood(std::function<void(const std::string&)> churn)
      : churn_(std::move(churn)), thread_([this] { Run(); }) {}
  ~ManyAddressFlood() { Stop(); }
  // Stops the flood and returns the connections it made.
  int Stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    return made_.load();
  }
  static bool IsFloodAddress(const std::string& line) { return line.rfind("127.10.", 0) == 0; }

 private:
  void Run() {
    for (int i = 0; !stop_.load(); ++i) {
      const int n = i % (256 * 250);
      churn_("127.10." + std::to_string(n / 250) + "." + std::to_string(n % 250 + 1));
      made_.fetch_add(1);
    }
  }

  std::function<void(const std::string&)> churn_;
  std::atomic<bool> stop_{false};
  std::atomic<int> made_{0};
  std::thread thread_;  // last: it uses everything above
};

// The ceiling's summaries in `log`, "로그 N줄 생략(전체 초당 R줄 초과, 주로 ...)".
struct Summaries {
  std::uint64_t count = 0;
  int lines = 0;
  std::vector<std::string> sources;  // as named, in order
};
Summaries SummariesOf(const test::CapturingLogSink& log, std::uint32_t rate) {
  const std::regex summary(R"(로그 (\d+)줄 생략\(전체 초당 (\d+)줄 초과, 주로 (.+)\))");
  Summaries found;
  for (const auto& line : log.Lines()) {
    std::smatch match;
    if (!std::regex_match(line, match, summary)) continue;
    EXPECT_EQ(match[2], std::to_string(rate));
    found.count += std::stoull(match[1]);
    ++found.lines;
    const std::string sources = match[3];
    std::size_t start = 0;
    for (;;) {
      const std::size_t end = sources.find(", ", start);
      found.sources.push_back(sources.substr(start, end - start));
      if (end == std::string::npos) break;
      start = end + 2;
    }
  }
  return found;
}

// Waits for a summary of the ceiling in `log`.
bool WaitForSummary(const test::CapturingLogSink& log, std::uint32_t rate) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (SummariesOf(log, rate).lines == 0) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Waits until each of the `caused` lines of the flood and the honest pair's
// connect lines (one for each of `honest`) is either logged or counted in a
// summary, then checks that it is exactly so and that the summaries name the
// flood.
void ExpectEveryLineLoggedOrSummedUp(const test::CapturingLogSink& log, std::uint32_t rate, std::uint64_t caused,
                                     const std::vector<std::string>& honest) {
  const auto tally = [&] {
    std::uint64_t logged = 0;
    for (const auto& line : log.Lines()) {
      const bool honest_connect = std::any_of(honest.begin(), honest.end(),
                                              [&](const std::string& address) { return line == address + " 접속 성공"; });
      const bool flood_line = ManyAddressFlood::IsFloodAddress(line) && line.find("줄 생략") == std::string::npos;
      if (flood_line || honest_connect) ++logged;
    }
    return logged + SummariesOf(log, rate).count;
  };
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (tally() < caused && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(tally(), caused) << "every line logged or summed up once";
  // The sources named are those whose lines were left out: the flood's
  // (those beyond the budget's table of addresses together), or the pair's
  // own connect lines.
  for (const std::string& source : SummariesOf(log, rate).sources) {
    EXPECT_TRUE(ManyAddressFlood::IsFloodAddress(source) || source == "그 밖의 주소" ||
                std::find(honest.begin(), honest.end(), source) != honest.end())
        << source;
  }
}

constexpr std::uint32_t kCeiling = 2;  // a burst of 30 lines in all

TEST(LogBudgetRelay, ManyAddressesMeetTheCeilingWhileAnHonestPairMeetsOnTheControlPort) {
  test::CapturingLogSink log;
  RelayLimits limits;
  limits.log_lines_per_second_total = kCeiling;
  ControlRelay relay(log, [](const std::string&, const std::string&) { return false; }, limits);
  relay.FServer().AddBinding(0);
  relay.FServer().SetActive(true);
  const int port = relay.FServer().BindingPort();

  // Each connection reads its greeting, then closes: a connect and a disconnect line.
  ManyAddressFlood flood([port](const std::string& source) { test::ControlClient(port, source).Close(); });
  ASSERT_TRUE(WaitForSummary(log, kCeiling));
  // The ceiling is spent and the flood goes on; the pair's seats carry their lines.
  test::ControlRoom room = test::OpenRoom(port, 41, "127.0.0.50", {"127.0.0.51"});
  EXPECT_TRUE(log.WaitForLine("41 번방 원격 대기 시작"));
  EXPECT_TRUE(log.WaitForLine("41 번방 원격 제어 시작(1)"));
  const int made = flood.Stop();
  // The pair's connect lines, unseated yet, were under the ceiling like the flood's.
  ExpectEveryLineLoggedOrSummedUp(log, kCeiling, 2 * static_cast<std::uint64_t>(made) + 2,
                                  {"127.0.0.50", "127.0.0.51"});
}

TEST(LogBudgetRelay, ManyAddressesMeetTheCeilingWhileAnHonestPairMeetsOnTheFilePort) {
  test::CapturingLogSink log;
  RelayLimits limits;
  limits.log_lines_per_second_total = kCeiling;
  FileRelay relay(log, limits);
  relay.FServer().AddBinding(0);
  relay.FServer().SetActive(true);
  const int port = relay.FServer().BindingPort();

  ManyAddressFlood flood([port](const std::string& source) { TestClient(port, source).Close(); });
  ASSERT_TRUE(WaitForSummary(log, kCeiling));
  // OpenFilePair waits for both join lines (and throws when one is not logged).
  test::FilePair pair;
  EXPECT_NO_THROW(pair = test::OpenFilePair(port, 42, log));
  const int made = flood.Stop();
  // Both of the pair connect from 127.0.0.1.
  ExpectEveryLineLoggedOrSummedUp(log, kCeiling, 2 * static_cast<std::uint64_t>(made) + 2,
                                  {"127.0.0.1"});
}

}  // namespace
}  // namespace tarn
