// The log budget of a source address: a burst, then a rate; what is beyond it
// counted and reported once a second per address.
#include "limits/PeerLogBudget.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <thread>

#include "CapturingLogSink.h"

namespace tarn {
namespace {

using namespace std::chrono_literals;
using Clock = PeerLogBudget::Clock;

// The lines left out for `address`, summed over its reports in `log`.
std::uint64_t Reported(const test::CapturingLogSink& log, const std::string& address) {
  const std::regex report(R"((.+) 로그 (\d+)줄 생략\(주소당 초당 \d+줄 초과\))");
  std::uint64_t sum = 0;
  for (const auto& line : log.Lines()) {
    std::smatch match;
    if (std::regex_match(line, match, report) && match[1] == address) sum += std::stoull(match[2]);
  }
  return sum;
}

TEST(PeerLogBudget, AnAddressHasItsBurstThenItsRateAndTheRestIsReported) {
  test::CapturingLogSink log;
  PeerLogBudget budget(log, 2);  // a burst of 30
  const auto start = Clock::now();
  const struct {
    const char* address;
    std::chrono::milliseconds at;
    int lines;
    int admitted;
  } steps[] = {
      {"a", 0ms, 35, 30},     // the burst, then nothing
      {"b", 0ms, 5, 5},       // another address is not held back by "a"
      {"a", 499ms, 1, 0},     // not yet a whole line again
      {"a", 500ms, 3, 1},     // two a second: one line every half second
      {"a", 2500ms, 10, 4},   // four more in two seconds
      {"a", 60000ms, 40, 30}, // a quiet address gets its whole burst back, no more
  };
  std::uint64_t left_out = 0;
  for (const auto& step : steps) {
    int admitted = 0;
    for (int i = 0; i < step.lines; ++i) admitted += budget.Admit(step.address, start + step.at) ? 1 : 0;
    EXPECT_EQ(admitted, step.admitted) << step.address << " at " << step.at.count() << " ms";
    if (std::string(step.address) == "a") left_out += static_cast<std::uint64_t>(step.lines - step.admitted);
  }
  budget.WriteReports();  // or its own thread did, a second after the first was left out
  EXPECT_EQ(Reported(log, "a"), left_out);
  EXPECT_EQ(Reported(log, "b"), 0u);
}

TEST(PeerLogBudget, WithoutARateEveryLinePasses) {
  test::CapturingLogSink log;
  PeerLogBudget budget(log, 0);
  for (int i = 0; i < 10000; ++i) budget.AddLogLine("a", "a 접속 성공");
  budget.WriteReports();
  EXPECT_EQ(log.Lines().size(), 10000u);
}

TEST(PeerLogBudget, AFullTableSharesOneBucketAmongNewAddressesUntilAnAddressIsQuietAgain) {
  test::CapturingLogSink log;
  PeerLogBudget budget(log, 2, /*max_addresses=*/2);
  const auto start = Clock::now();
  EXPECT_TRUE(budget.Admit("a", start));
  EXPECT_TRUE(budget.Admit("b", start));
  // "c" and "d" find the table full: they share one burst.
  int admitted = 0;
  for (int i = 0; i < 20; ++i) admitted += budget.Admit("c", start) ? 1 : 0;
  for (int i = 0; i < 20; ++i) admitted += budget.Admit("d", start) ? 1 : 0;
  EXPECT_EQ(admitted, 30);
  // Fifteen seconds on, "a" and "b" have their burst back and nothing to
  // report: they make room, and "e" has a bucket of its own.
  const auto later = start + 16s;
  admitted = 0;
  for (int i = 0; i < 31; ++i) admitted += budget.Admit("e", later) ? 1 : 0;
  EXPECT_EQ(admitted, 30);
  budget.WriteReports();
  EXPECT_EQ(Reported(log, "그 밖의 주소"), 10u);
  EXPECT_EQ(Reported(log, "e"), 1u);
}

TEST(PeerLogBudget, TheReportComesWhenTheFloodHasStopped) {
  test::CapturingLogSink log;
  PeerLogBudget budget(log, 1);  // a burst of 15
  for (int i = 0; i < 20; ++i) budget.AddLogLine("127.0.0.2", "127.0.0.2 접속 성공");
  // Nothing more comes from the address: the report thread alone writes it.
  const auto logged = [&] {
    const auto lines = log.Lines();
    return static_cast<std::uint64_t>(std::count(lines.begin(), lines.end(), "127.0.0.2 접속 성공"));
  };
  const auto deadline = Clock::now() + 30s;
  while (logged() + Reported(log, "127.0.0.2") < 20 && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_GE(logged(), 15u);
  EXPECT_GT(Reported(log, "127.0.0.2"), 0u);
  EXPECT_EQ(logged() + Reported(log, "127.0.0.2"), 20u);
}

}  // namespace
}  // namespace tarn
