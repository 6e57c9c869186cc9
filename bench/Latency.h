// Summaries of latency samples and the clock they are taken with.
// Thread safe (no state).
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <vector>

namespace tarn::bench {

using Clock = std::chrono::steady_clock;

// Nanoseconds on the steady clock; the same clock in every thread.
inline std::int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// Seconds between two points of the steady clock.
inline double SecondsBetween(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

struct LatencySummary {
  std::size_t count = 0;
  double p50 = 0;  // in the unit of the samples
  double p99 = 0;
  double max = 0;
};

// The nearest-rank percentiles of `samples` (taken by value: it is sorted).
inline LatencySummary Summarize(std::vector<double> samples) {
  LatencySummary summary;
  summary.count = samples.size();
  if (samples.empty()) return summary;
  std::sort(samples.begin(), samples.end());
  const auto rank = [&samples](double fraction) {
    const auto index = static_cast<std::size_t>(std::ceil(fraction * static_cast<double>(samples.size())));
    return samples[std::clamp<std::size_t>(index, 1, samples.size()) - 1];
  };
  summary.p50 = rank(0.50);
  summary.p99 = rank(0.99);
  summary.max = samples.back();
  return summary;
}

}  // namespace tarn::bench
