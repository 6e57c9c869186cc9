// DecayingTally: recent events counted per key, each event's weight fading
// with time: an event counts 1 when it happens and e^(-t/time_constant)
// after t. At a steady rate of r events per time constant a key's tally
// settles at r, and a key that falls quiet fades to nothing, so the tally
// reads as "about how many in the last time constant" without keeping each
// event.
//
// Keys whose tally has faded below kForgetBelow are dropped from time to
// time, so the table holds about the keys with events in the last few time
// constants (it sweeps once it has doubled since the last sweep).
//
// Thread safety: none; the owner locks.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tarn {

class DecayingTally {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // A tally below this is taken as none and may be forgotten.
  static constexpr double kForgetBelow = 0.05;

  explicit DecayingTally(std::chrono::milliseconds time_constant);

  // Counts one event of `key` at `now`.
  void Add(std::string_view key, TimePoint now);
  // The tally of `key` at `now` (0 for a key never seen or forgotten).
  double Value(std::string_view key, TimePoint now) const;
  // Keys held, faded ones included until the next sweep.
  std::size_t Size() const { return entries_.size(); }

 private:
  struct Entry {
    double value = 0;  // as of `at`
    TimePoint at{};
  };
  double Faded(const Entry& entry, TimePoint now) const;
  void SweepIfGrown(TimePoint now);

  const double time_constant_seconds_;
  std::unordered_map<std::string, Entry> entries_;
  std::size_t sweep_at_size_ = 1024;
};

}  // namespace tarn
