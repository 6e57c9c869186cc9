/*
 * Decides for each key whether its log line goes out now, from the time of the key's last line and
 * a count of those held back since.
 */
#include "log/LogThrottle.h"

namespace tarn {

LogThrottle::LogThrottle(std::chrono::milliseconds interval, std::size_t max_keys)
    : interval_(interval), max_keys_(max_keys) {}

std::optional<std::uint64_t> LogThrottle::Count(const std::string& key, Clock::time_point now) {
  MutexLock lock(mutex_);
  auto entry = entries_.find(key);
  if (entry == entries_.end()) {
    // The walk over the whole map happens only when a new key meets a full one.
    if (entries_.size() >= max_keys_) ForgetQuietKeys(now);
    if (entries_.size() >= max_keys_) return std::nullopt;
    entries_.emplace(key, Entry{.last_line = now});
    return 1;
  }
  Entry& seen = entry->second;
  if (now - seen.last_line < interval_) {
    ++seen.held_back;
    return std::nullopt;
  }
  // With an interval of 1 s, calls at 0, 0.3, 0.6 and 1.2 s give 1, nothing, nothing and 2 + 1 =
  // 3.
  const std::uint64_t count = seen.held_back + 1;
  seen = Entry{.last_line = now};
  return count;
}

void LogThrottle::ForgetQuietKeys(Clock::time_point now) {
  std::erase_if(entries_, [&](const auto& entry) { return now - entry.second.last_line >= interval_; });
}

}  // namespace tarn
