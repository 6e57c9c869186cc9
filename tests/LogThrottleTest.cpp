// A repeated line goes out at most once a second per key, with the count of
// those held back.
#include "log/LogThrottle.h"

#include <gtest/gtest.h>

#include <optional>

namespace tarn {
namespace {

using namespace std::chrono_literals;

TEST(LogThrottle, OneLineASecondPerKeyCountingThoseHeldBack) {
  LogThrottle throttle(1s, /*max_keys=*/2);
  const auto start = LogThrottle::Clock::time_point{} + 1h;
  const struct {
    const char* key;
    std::chrono::milliseconds at;
    std::optional<std::uint64_t> reported;
  } steps[] = {
      {"a", 0ms, 1},              // the first goes out
      {"a", 10ms, std::nullopt},  // held back...
      {"a", 999ms, std::nullopt},
      {"b", 500ms, 1},            // another key is not held back by "a"
      {"c", 600ms, std::nullopt}, // a full table takes no new key while all are loud
      {"a", 1000ms, 3},           // ...and counted in the next line
      {"a", 1500ms, std::nullopt},
      {"c", 1600ms, 1},           // "b" has been quiet for a second: forgotten for "c"
      {"a", 2600ms, 2},
  };
  for (const auto& step : steps) {
    EXPECT_EQ(throttle.Count(step.key, start + step.at), step.reported) << step.key << " at " << step.at.count();
  }
}

}  // namespace
}  // namespace tarn
