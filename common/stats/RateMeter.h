// A rate of a growing counter over the last few seconds: the one measure of
// bytes per second that the status bar and the room view both show, so
// their figures agree.
//
// Not thread safe: one owner (the UI thread) feeds and reads it.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <utility>

namespace tarn {

class RateMeter {
 public:
  using Clock = std::chrono::steady_clock;
  // The span a rate is measured over.
  static constexpr std::chrono::seconds kSpan{5};

  // Takes the counter's value at `now` and returns its growth per second
  // over the last kSpan (over what has been seen, when less): 0 from the
  // first sample, or when the counter did not grow.
  double Add(Clock::time_point now, std::uint64_t counter);

 private:
  std::deque<std::pair<Clock::time_point, std::uint64_t>> samples_;
};

}  // namespace tarn
