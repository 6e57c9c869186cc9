// Holds back a log line that an outsider can make the program repeat: for
// each key (an address, say) the line goes out at most once per interval,
// reporting how many times it happened since the last line. So a flood of
// refused connections or penalised logins cannot flood the log, and nothing
// is left uncounted while the flood goes on.
//
// Thread safety: thread safe (one lock, held for a map look-up).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

#include "base/Mutex.h"

namespace tarn {

class LogThrottle {
 public:
  using Clock = std::chrono::steady_clock;

  // At most `max_keys` keys are followed; when all of them have had a line
  // within the interval, a new key's lines are held back uncounted.
  explicit LogThrottle(std::chrono::milliseconds interval = std::chrono::seconds(1), std::size_t max_keys = 4096);

  // Counts one occurrence for `key`. Returns the number that its line should
  // report (this one and those held back since the last line for the key), or
  // nothing when the line is held back.
  std::optional<std::uint64_t> Count(const std::string& key, Clock::time_point now = Clock::now()) EXCLUDES(mutex_);

 private:
  struct Entry {
    Clock::time_point last_line;
    std::uint64_t held_back = 0;
  };
  // Forgets keys whose last line is older than the interval.
  void ForgetQuietKeys(Clock::time_point now) REQUIRES(mutex_);

  const std::chrono::milliseconds interval_;
  const std::size_t max_keys_;
  Mutex mutex_;
  std::unordered_map<std::string, Entry> entries_ GUARDED_BY(mutex_);
};

}  // namespace tarn
