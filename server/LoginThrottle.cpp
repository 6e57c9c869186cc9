/*
 * Counts failed logins per address and tells whether an address is in a penalty. RecordFailure
 * starts the first penalty at failure_limit failures and RecordSuccess erases the address.
 * entries_ and forget_queue_ mirror each other under one mutex: each entry keeps the position of
 * its node in the time-ordered queue, so the entry due to be forgotten next is at the front.
 */
#include "LoginThrottle.h"

#include <algorithm>
#include <utility>

namespace tarn {

// A zero limit, penalty, maximum or table size switches counting off: RecordFailure then adds no
// entry, so IsPenalised finds none.
LoginThrottle::LoginThrottle(LoginThrottleOptions options, Clock clock)
    : options_(std::move(options)),
      enabled_(options_.failure_limit > 0 && options_.penalty.count() > 0 && options_.max_penalty.count() > 0 &&
               options_.max_addresses > 0),
      clock_(std::move(clock)) {}

bool LoginThrottle::IsPenalised(std::string_view address) {
  MutexLock lock(mutex_);
  const TimePoint now = clock_();
  ForgetExpiredLocked(now);
  const auto entry = entries_.find(std::string(address));
  return entry != entries_.end() && now < entry->second.penalty_end;
}

std::optional<std::chrono::seconds> LoginThrottle::RecordFailure(std::string_view address) {
  if (!enabled_ || IsExempt(address)) return std::nullopt;
  MutexLock lock(mutex_);
  const TimePoint now = clock_();
  ForgetExpiredLocked(now);
  Entry& entry = FindOrAddLocked(address, now);
  if (now < entry.penalty_end) return std::nullopt;

  std::optional<std::chrono::seconds> started;
  if (entry.last_penalty.count() > 0) {
    // The entry outlives its penalty, so the next failure doubles it: 60 s with a maximum of 300 s
    // gives 60, 120, 240, 300, 300.
    started = std::min(entry.last_penalty * 2, options_.max_penalty);
  } else if (++entry.failures >= options_.failure_limit) {
    started = std::min(options_.penalty, options_.max_penalty);
  }
  if (started) {
    entry.last_penalty = *started;
    entry.penalty_end = now + *started;
  }
  // A failure moves the time the entry may be forgotten: max_penalty after
  // this failure or after the penalty it started.
  auto node = forget_queue_.extract(entry.forget_position);
  // The node is out of the queue here, so its key may change; inserting it gives the new position
  // to keep.
  node.key() = std::max(now, entry.penalty_end) + options_.max_penalty;
  entry.forget_position = forget_queue_.insert(std::move(node));
  return started;
}

void LoginThrottle::RecordSuccess(std::string_view address) {
  MutexLock lock(mutex_);
  ForgetExpiredLocked(clock_());
  const auto entry = entries_.find(std::string(address));
  if (entry != entries_.end()) EraseLocked(entry);
}

std::size_t LoginThrottle::Size() const {
  MutexLock lock(mutex_);
  return entries_.size();
}

bool LoginThrottle::IsExempt(std::string_view address) const {
  const auto number = ParseIpv4(address);
  return number && std::any_of(options_.exempt.begin(), options_.exempt.end(),
                               [&](const AddressBlock& block) { return block.Contains(*number); });
}

void LoginThrottle::ForgetExpiredLocked(TimePoint now) {
  while (!forget_queue_.empty() && forget_queue_.begin()->first <= now)
    EraseLocked(entries_.find(forget_queue_.begin()->second));
}

LoginThrottle::Entry& LoginThrottle::FindOrAddLocked(std::string_view address, TimePoint now) {
  std::string key(address);
  if (const auto found = entries_.find(key); found != entries_.end()) return found->second;
  while (entries_.size() >= options_.max_addresses)
    EraseLocked(entries_.find(forget_queue_.begin()->second));
  Entry& entry = entries_[key];
  entry.forget_position = forget_queue_.emplace(now + options_.max_penalty, std::move(key));
  return entry;
}

void LoginThrottle::EraseLocked(std::unordered_map<std::string, Entry>::iterator entry) {
  // The queue goes first, because its position is read from the entry that the next line destroys.
  forget_queue_.erase(entry->second.forget_position);
  entries_.erase(entry);
}

}  // namespace tarn
