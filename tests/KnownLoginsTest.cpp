// The memory of logins that passed: how long a place stays known, and the
// bound on the pairs held. And the tally the login turns weigh by.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <string>

#include "limits/DecayingTally.h"
#include "limits/KnownLogins.h"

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

}  // namespace
}  // namespace tarn
