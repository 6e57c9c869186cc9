// The log budget of a source address: a burst, then a rate; what is beyond it
// counted and reported once a second per address. And the ceiling for all
// lines: a burst, then a rate over every address together, what is beyond it
// summed up once a second with the sources that caused most of it.
#include "limits/PeerLogBudget.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>
#include <thread>
#include <vector>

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

// A connect line and its disconnect line share one fate, whichever budget
// decides it: the log holds as many of one as of the other, and the
// reports count both alike.
TEST(PeerLogBudget, PairsAreLoggedOrLeftOutWhole) {
  const struct {
    const char* name;
    std::uint32_t per_address;
    std::uint32_t total;
    LogCeiling ceiling;
  } cases[] = {
      {"address", 2, 0, LogCeiling::kApplies},  // a burst of 30 lines: 15 pairs
      {"ceiling", 0, 2, LogCeiling::kApplies},
      {"exempt", 2, 2, LogCeiling::kExempt},
  };
  for (const auto& c : cases) {
    test::CapturingLogSink log;
    PeerLogBudget budget(log, c.per_address);
    budget.SetTotalRate(c.total);
    constexpr int kPairs = 40;
    std::vector<LogPair> fates;
    for (int i = 0; i < kPairs; ++i) fates.push_back(budget.AddPairOpening("a", c.ceiling, "a 접속 성공"));
    // The closes come after the budget has filled up again: they still follow their connects.
    for (LogPair fate : fates) budget.AddPairClosingQuietly("a", fate, [] { return std::string("a 접속 종료"); });
    budget.WriteReports();
    const auto lines = log.Lines();
    const auto opened = std::count(lines.begin(), lines.end(), "a 접속 성공");
    EXPECT_EQ(opened, 15) << c.name;
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "a 접속 종료"), opened) << c.name;
    const std::uint64_t left_out = 2 * static_cast<std::uint64_t>(kPairs - opened);
    if (c.per_address != 0) {
      EXPECT_EQ(Reported(log, "a"), left_out) << c.name;
    } else {
      EXPECT_NE(std::find(lines.begin(), lines.end(), PeerLogBudget::SummaryLine(left_out, c.total, {"a"})),
                lines.end())
          << c.name;
    }
  }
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

// The summaries of the ceiling in `log`: their counts, rates and sources.
struct Summary {
  std::uint64_t count;
  std::uint32_t rate;
  std::string sources;  // "A, B, C"
};
std::vector<Summary> Summaries(const test::CapturingLogSink& log) {
  const std::regex summary(R"(로그 (\d+)줄 생략\(전체 초당 (\d+)줄 초과, 주로 (.+)\))");
  std::vector<Summary> found;
  for (const auto& line : log.Lines()) {
    std::smatch match;
    if (std::regex_match(line, match, summary)) {
      found.push_back({std::stoull(match[1]), static_cast<std::uint32_t>(std::stoul(match[2])), match[3]});
    }
  }
  return found;
}

std::uint64_t SummedUp(const std::vector<Summary>& summaries) {
  std::uint64_t sum = 0;
  for (const auto& summary : summaries) sum += summary.count;
  return sum;
}

std::string AddressNumber(int i) { return "10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256); }

TEST(PeerLogBudget, TheSummaryNamesTheCountTheRateAndTheSources) {
  EXPECT_EQ(PeerLogBudget::SummaryLine(7, 200, {"127.0.0.2", "2001:db8::/48"}),
            "로그 7줄 생략(전체 초당 200줄 초과, 주로 127.0.0.2, 2001:db8::/48)");
  EXPECT_EQ(PeerLogBudget::SummaryLine(1, 5, {"a"}), "로그 1줄 생략(전체 초당 5줄 초과, 주로 a)");
}

TEST(PeerLogBudget, TheCeilingHoldsAcrossManyAddressesAndNamesThoseThatCausedMost) {
  test::CapturingLogSink log;
  PeerLogBudget budget(log, 20);  // each address: a burst of 300, never reached here
  budget.SetTotalRate(10);        // all together: a burst of 150
  const auto start = Clock::now();
  // A thousand addresses, five lines each, all at one moment.
  int admitted = 0;
  for (int i = 0; i < 1000; ++i) {
    for (int line = 0; line < 5; ++line) admitted += budget.Admit(AddressNumber(i), start) ? 1 : 0;
  }
  EXPECT_EQ(admitted, 150);
  budget.WriteReports();
  EXPECT_EQ(SummedUp(Summaries(log)), 5000u - 150u);
  const std::size_t before = Summaries(log).size();

  // Three of them go on, one far more than the next.
  for (int line = 0; line < 100; ++line) {
    EXPECT_FALSE(budget.Admit("10.0.0.1", start));
    if (line < 80) EXPECT_FALSE(budget.Admit("10.0.0.2", start));
    if (line < 60) EXPECT_FALSE(budget.Admit("10.0.0.3", start));
  }
  EXPECT_FALSE(budget.Admit("10.0.3.200", start));
  budget.WriteReports();
  const std::vector<Summary> all = Summaries(log);
  const std::vector<Summary> since(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
  ASSERT_FALSE(since.empty());
  EXPECT_EQ(SummedUp(since), 241u);
  for (const auto& summary : since) EXPECT_EQ(summary.rate, 10u);
  // One summary unless the report thread wrote one in the middle; each names
  // the three that caused most, the most first.
  if (since.size() == 1) EXPECT_EQ(since[0].sources, "10.0.0.1, 10.0.0.2, 10.0.0.3");
  for (const auto& summary : since) EXPECT_EQ(summary.sources.find("10.0.3.200"), std::string::npos);
  // Not one address is reported on its own: none passed its own budget.
  EXPECT_EQ(Reported(log, "10.0.0.1"), 0u);

  // The ceiling's rate returns: ten lines a second.
  int later = 0;
  for (int i = 0; i < 30; ++i) later += budget.Admit(AddressNumber(i), start + 2s) ? 1 : 0;
  EXPECT_EQ(later, 20);
}

TEST(PeerLogBudget, ALineLeftOutByItsAddressIsNotCountedByTheCeilingAgain) {
  test::CapturingLogSink log;
  PeerLogBudget budget(log, 2);  // a burst of 30 an address
  budget.SetTotalRate(4);        // a burst of 60 in all
  const auto start = Clock::now();
  int admitted = 0;
  for (int i = 0; i < 40; ++i) admitted += budget.Admit("a", start) ? 1 : 0;
  EXPECT_EQ(admitted, 30);  // 10 left out by the address; the ceiling has 30 left
  for (int i = 0; i < 50; ++i) admitted += budget.Admit(AddressNumber(i), start) ? 1 : 0;
  EXPECT_EQ(admitted, 60);  // 20 left out by the ceiling
  // "a" has spent its own: its address counts these, not the ceiling.
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(budget.Admit("a", start));
  budget.WriteReports();
  EXPECT_EQ(Reported(log, "a"), 15u);
  EXPECT_EQ(SummedUp(Summaries(log)), 20u);
}

TEST(PeerLogBudget, ExemptLinesPassASpentCeilingAndAreNotChargedToIt) {
  test::CapturingLogSink log;
  PeerLogBudget budget(log, 20);  // a burst of 300 an address
  budget.SetTotalRate(1);         // a burst of 15 in all
  const auto start = Clock::now();
  // Exempt lines first, more than the whole ceiling: they leave it as it was.
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(budget.Admit(AddressNumber(i), LogCeiling::kExempt, start));
  int admitted = 0;
  for (int i = 100; i < 120; ++i) admitted += budget.Admit(AddressNumber(i), start) ? 1 : 0;
  EXPECT_EQ(admitted, 15);
  // The ceiling is spent; an exempt line passes, from an address new or old.
  EXPECT_FALSE(budget.Admit("seated", start));
  EXPECT_TRUE(budget.Admit("seated", LogCeiling::kExempt, start));
  EXPECT_TRUE(budget.Admit(AddressNumber(100), LogCeiling::kExempt, start));
  budget.AddLogLine("127.0.0.9", LogCeiling::kExempt, "7 번방 원격 대기 시작");
  EXPECT_TRUE(log.WaitForLine("7 번방 원격 대기 시작"));
  // Its address's own budget still holds for it.
  admitted = 0;
  for (int i = 0; i < 310; ++i) admitted += budget.Admit("seated", LogCeiling::kExempt, start) ? 1 : 0;
  EXPECT_EQ(admitted, 299);
  budget.WriteReports();
  EXPECT_EQ(Reported(log, "seated"), 11u);
  EXPECT_EQ(SummedUp(Summaries(log)), 6u);
}

TEST(PeerLogBudget, WithoutACeilingManyAddressesPassAndZeroLiftsOne) {
  test::CapturingLogSink log;
  const auto start = Clock::now();
  PeerLogBudget budget(log, 20);
  EXPECT_EQ(budget.total_rate(), 0u);
  int admitted = 0;
  for (int i = 0; i < 2000; ++i) {
    for (int line = 0; line < 5; ++line) admitted += budget.Admit(AddressNumber(i), start) ? 1 : 0;
  }
  EXPECT_EQ(admitted, 10000);

  budget.SetTotalRate(1);  // a burst of 15, none refilled for lines dated before it
  admitted = 0;
  for (int i = 0; i < 100; ++i) admitted += budget.Admit(AddressNumber(i), start) ? 1 : 0;
  EXPECT_EQ(admitted, 15);
  budget.SetTotalRate(0);
  admitted = 0;
  for (int i = 0; i < 100; ++i) admitted += budget.Admit(AddressNumber(i), start) ? 1 : 0;
  EXPECT_EQ(admitted, 100);
  budget.WriteReports();
  EXPECT_EQ(SummedUp(Summaries(log)), 85u);
}

TEST(PeerLogBudget, ACeilingWithoutAPerAddressRateStillHolds) {
  test::CapturingLogSink log;
  PeerLogBudget budget(log, 0);
  budget.SetTotalRate(2);  // a burst of 30
  const auto start = Clock::now();
  int admitted = 0;
  for (int i = 0; i < 50; ++i) admitted += budget.Admit("a", start) ? 1 : 0;
  EXPECT_EQ(admitted, 30);
  budget.WriteReports();
  ASSERT_EQ(Summaries(log).size(), 1u);
  EXPECT_EQ(Summaries(log)[0].count, 20u);
  EXPECT_EQ(Summaries(log)[0].sources, "a");
  // A per-address rate given later starts every address with its whole burst.
  budget.SetRate(1);  // 15 an address
  budget.SetTotalRate(0);
  admitted = 0;
  for (int i = 0; i < 20; ++i) admitted += budget.Admit("a", start + 1s) ? 1 : 0;
  EXPECT_EQ(admitted, 15);
}

}  // namespace
}  // namespace tarn
