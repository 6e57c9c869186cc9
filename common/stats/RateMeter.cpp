#include "stats/RateMeter.h"

namespace tarn {

double RateMeter::Add(Clock::time_point now, std::uint64_t counter) {
  samples_.emplace_back(now, counter);
  // Keep the newest sample that is at least kSpan old as the start.
  while (samples_.size() > 2 && now - samples_[1].first >= kSpan) samples_.pop_front();
  const auto& [then, counter_then] = samples_.front();
  const double seconds = std::chrono::duration<double>(now - then).count();
  if (seconds < 0.001 || counter <= counter_then) return 0;
  return static_cast<double>(counter - counter_then) / seconds;
}

}  // namespace tarn
