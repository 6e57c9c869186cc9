/*
 * Fades tallies lazily: an entry stores its value and the time it was true, and Faded works out
 * the present value on reading or adding.
 */
#include "limits/DecayingTally.h"

#include <algorithm>
#include <cmath>

namespace tarn {

DecayingTally::DecayingTally(std::chrono::milliseconds time_constant)
    : time_constant_seconds_(std::max(0.001, std::chrono::duration<double>(time_constant).count())) {}

// The sweep comes first, as it could otherwise erase the entry in hand. A tally of 2 from one time
// constant ago becomes 2 * 0.37 + 1, about 1.74.
void DecayingTally::Add(std::string_view key, TimePoint now) {
  SweepIfGrown(now);
  auto found = entries_.find(std::string(key));
  if (found == entries_.end()) found = entries_.emplace(std::string(key), Entry{}).first;
  Entry& entry = found->second;
  entry.value = Faded(entry, now) + 1;
  entry.at = now;
}

double DecayingTally::Value(std::string_view key, TimePoint now) const {
  const auto found = entries_.find(std::string(key));
  return found == entries_.end() ? 0 : Faded(found->second, now);
}

double DecayingTally::Faded(const Entry& entry, TimePoint now) const {
  const double elapsed = std::chrono::duration<double>(now - entry.at).count();
  if (elapsed <= 0) return entry.value;
  return entry.value * std::exp(-elapsed / time_constant_seconds_);
}

void DecayingTally::SweepIfGrown(TimePoint now) {
  if (entries_.size() < sweep_at_size_) return;
  std::erase_if(entries_, [&](const auto& entry) { return Faded(entry.second, now) < kForgetBelow; });
  // With 700 keys left the next sweep waits for 1400.
  sweep_at_size_ = std::max<std::size_t>(1024, 2 * entries_.size());
}

}  // namespace tarn
