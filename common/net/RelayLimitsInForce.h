// The limits a relay runs under, changeable while it runs (a reload). The two
// that every message reads are atomics; the whole set is kept for whoever
// reports it (the metrics, the reload's "what changed" line).
//
// Thread safety: thread safe. The message bounds cost one atomic load each.
#pragma once

#include <atomic>
#include <cstdint>

#include "base/Mutex.h"
#include "net/RelayLimits.h"

namespace tarn {

class RelayLimitsInForce {
 public:
  explicit RelayLimitsInForce(const RelayLimits& limits)
      : max_message_bytes_(limits.max_message_bytes),
        max_text_bytes_(limits.max_text_bytes),
        max_viewers_per_room_(limits.max_viewers_per_room),
        limits_(limits) {}
  RelayLimitsInForce(const RelayLimitsInForce&) = delete;
  RelayLimitsInForce& operator=(const RelayLimitsInForce&) = delete;

  // The whole set in force, copied under the lock.
  RelayLimits Get() const EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    return limits_;
  }
  // Replaces the set; the message bounds hold for the next message read.
  void Set(const RelayLimits& limits) EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    limits_ = limits;
    max_message_bytes_.store(limits.max_message_bytes, std::memory_order_relaxed);
    max_text_bytes_.store(limits.max_text_bytes, std::memory_order_relaxed);
    max_viewers_per_room_.store(limits.max_viewers_per_room, std::memory_order_relaxed);
  }

  // RelayLimits::max_message_bytes and max_text_bytes as in force now.
  std::uint64_t max_message_bytes() const { return max_message_bytes_.load(std::memory_order_relaxed); }
  std::uint64_t max_text_bytes() const { return max_text_bytes_.load(std::memory_order_relaxed); }
  // RelayLimits::max_viewers_per_room as in force now.
  std::uint32_t max_viewers_per_room() const { return max_viewers_per_room_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> max_message_bytes_;
  std::atomic<std::uint64_t> max_text_bytes_;
  std::atomic<std::uint32_t> max_viewers_per_room_;
  mutable Mutex mutex_;
  RelayLimits limits_ GUARDED_BY(mutex_);
};

}  // namespace tarn
