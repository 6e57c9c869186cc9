// The memory of logins that passed: how long a place stays known, and the
// bound on the pairs held. And the tally the login turns weigh by, and the
// room a full queue makes for a newcomer (LoginScheduler::Displace).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>

#include "limits/DecayingTally.h"
#include "limits/KnownLogins.h"
#include "limits/LoginScheduler.h"
#include "PollUntil.h"

namespace tarn {
namespace {

using namespace std::chrono_literals;
using TimePoint = std::chrono::steady_clock::time_point;

TEST(KnownLogins, APairIsKnownForItsTimeAndTheOldestGoesFirstWhenFull) {
  KnownLogins known(3600s, 2);
  const TimePoint start{};
  known.Remember("198.51.100.1", "kim", start);
  EXPECT_TRUE(known.Knows("198.51.100.1", "kim", start + 3599s));
  EXPECT_FALSE(known.Knows("198.51.100.1", "kim", start + 3600s));
  EXPECT_FALSE(known.Knows("198.51.100.2", "kim", start));  // another place
  EXPECT_FALSE(known.Knows("198.51.100.1", "lee", start));  // another id

  known.Remember("198.51.100.2", "lee", start + 1s);
  known.Remember("198.51.100.1", "kim", start + 2s);  // kim's is now the latest
  known.Remember("198.51.100.3", "park", start + 3s);  // full: lee's, the oldest, goes
  EXPECT_EQ(known.Size(), 2u);
  EXPECT_TRUE(known.Knows("198.51.100.1", "kim", start + 3s));
  EXPECT_FALSE(known.Knows("198.51.100.2", "lee", start + 3s));
  EXPECT_TRUE(known.Knows("198.51.100.3", "park", start + 3s));
}

TEST(DecayingTally, CountsRecentEventsAndForgetsFadedKeys) {
  DecayingTally tally(60s);
  const TimePoint start{};
  for (int i = 0; i < 3; ++i) tally.Add("a", start);
  EXPECT_DOUBLE_EQ(tally.Value("a", start), 3);
  EXPECT_NEAR(tally.Value("a", start + 60s), 3 * std::exp(-1.0), 1e-9);
  EXPECT_EQ(tally.Value("never", start), 0);
  // A steady rate of one a second settles near 60, the events of a minute.
  TimePoint now = start + 3600s;
  for (int i = 0; i < 600; ++i) tally.Add("steady", now += 1s);
  EXPECT_NEAR(tally.Value("steady", now), 60, 1.5);
  // Thousands of keys seen once, long ago, are swept once the table has
  // doubled with new ones.
  for (int i = 0; i < 5000; ++i) tally.Add("old-" + std::to_string(i), start);
  for (int i = 0; i < 4000; ++i) tally.Add("new-" + std::to_string(i), now + 3600s);
  EXPECT_LT(tally.Size(), 5000u);
  EXPECT_EQ(tally.Value("old-0", now + 3600s), 0);
  EXPECT_DOUBLE_EQ(tally.Value("new-0", now + 3600s), 1);
}

TEST(LoginSchedulerDisplace, ANewcomerDisplacesOnlyAWaitingCheckThatWouldGoAfterIt) {
  LoginScheduler turns(LoginSchedulerOptions{.workers = 1});
  const auto from = [](const std::string& network16, const std::string& address) {
    return LoginSource{.networks = {network16 + ".0.0/16", address + "/24"}, .key = address};
  };
  // A check holding the one worker, from 10.1/16: that network has been served.
  std::mutex mutex;
  std::condition_variable opened;
  bool open = false;
  std::atomic<bool> holding{false};
  const LoginSource holder = from("10.1", "10.1.0.1");
  auto held = std::async(std::launch::async, [&] {
    return turns.Run(holder, "id", [&] {
      holding = true;
      std::unique_lock lock(mutex);
      opened.wait(lock, [&] { return open; });
      return false;
    });
  });
  ASSERT_TRUE(test::PollUntil([&] { return holding.load(); }));
  // Waiting: one from the served network, then one from a fresh one.
  const LoginSource served = from("10.1", "10.1.2.1"), fresh = from("10.2", "10.2.0.1");
  auto served_check = std::async(std::launch::async, [&] { return turns.Run(served, "id", [] { return false; }); });
  ASSERT_TRUE(test::PollUntil([&] { return turns.Waiting(served.key) == 1; }));
  auto fresh_check = std::async(std::launch::async, [&] { return turns.Run(fresh, "id", [] { return false; }); });
  ASSERT_TRUE(test::PollUntil([&] { return turns.Waiting(fresh.key) == 1; }));
  // A newcomer from another fresh network would go before the served one:
  // that one gives up.
  EXPECT_TRUE(turns.Displace(from("10.3", "10.3.0.1"), "id"));
  EXPECT_EQ(served_check.get(), LoginScheduler::Outcome::kDisplaced);
  // Among equals the newcomer would go last: nothing is displaced.
  EXPECT_FALSE(turns.Displace(from("10.4", "10.4.0.1"), "id"));
  {
    std::lock_guard lock(mutex);
    open = true;
  }
  opened.notify_all();
  EXPECT_EQ(held.get(), LoginScheduler::Outcome::kRan);
  EXPECT_EQ(fresh_check.get(), LoginScheduler::Outcome::kRan);
}

}  // namespace
}  // namespace tarn
