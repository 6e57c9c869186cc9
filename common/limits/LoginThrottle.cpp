/*
 * Counts failed logins per address and turns them into timed penalties that double. The state is
 * two structures guarded by one mutex: a map of entries by address, and a queue of the same
 * addresses ordered by when each may be forgotten. An entry and its queue node are made and erased
 * together, and each holds the way to the other. Recording a failure or success first drops
 * expired entries, then edits the address's failures, then reschedules or erases it.
 */
#include "limits/LoginThrottle.h"

#include <algorithm>
#include <functional>
#include <utility>

namespace tarn {
namespace {

std::size_t IdHash(std::string_view id) { return std::hash<std::string_view>{}(id); }

// Whether `options` penalise at all.
bool Enables(const LoginThrottleOptions& options) {
  // A zero `max_addresses` must count as off: the loop in FindOrAddLocked would otherwise empty
  // the table and then read the front of an empty queue.
  return options.failure_limit > 0 && options.penalty.count() > 0 && options.max_penalty.count() > 0 &&
         options.failure_window.count() > 0 && options.max_addresses > 0;
}

}  // namespace

LoginThrottle::LoginThrottle(LoginThrottleOptions options, Clock clock) : clock_(std::move(clock)) {
  SetOptions(std::move(options));
}

void LoginThrottle::SetOptions(LoginThrottleOptions options) {
  MutexLock lock(mutex_);
  // Worked out before the next line moves `options` away. Entries keep their queued forget times
  // until their next Reschedule.
  enabled_ = Enables(options);
  options_ = std::move(options);
}

bool LoginThrottle::IsPenalised(std::string_view address) {
  MutexLock lock(mutex_);
  const TimePoint now = clock_();
  ForgetExpiredLocked(now);
  const auto entry = entries_.find(std::string(address));
  // The end is exclusive: at exactly `penalty_end` the address may try again.
  return entry != entries_.end() && now < entry->second.penalty_end;
}

std::optional<std::chrono::seconds> LoginThrottle::RecordFailure(std::string_view address, std::string_view id,
                                                                 std::uint64_t connection) {
  MutexLock lock(mutex_);
  // Tested before the table is touched, so an exempt address never takes a place or pushes another
  // out.
  if (!enabled_ || IsExempt(address)) return std::nullopt;
  const TimePoint now = clock_();
  ForgetExpiredLocked(now);
  Entry& entry = FindOrAddLocked(address, now);
  if (now < entry.penalty_end) return std::nullopt;

  DropOldFailures(entry, now);
  entry.failures.push_back({IdHash(id), now, connection});
  while (entry.failures.size() > options_.failure_limit) entry.failures.pop_front();

  std::optional<std::chrono::seconds> started;
  if (entry.last_penalty.count() > 0) {
    // With the defaults the penalties run 2, 4, 8 and so on to 512 seconds, then 900, since 1024
    // is capped. One failure is enough here, whatever the limit.
    started = std::min(entry.last_penalty * 2, options_.max_penalty);
  } else if (entry.failures.size() >= options_.failure_limit) {
    started = std::min(options_.penalty, options_.max_penalty);
  }
  if (started) {
    entry.last_penalty = *started;
    entry.penalty_end = now + *started;
  }
  Reschedule(entry);
  return started;
}

void LoginThrottle::RecordSuccess(std::string_view address, std::string_view id, std::uint64_t connection) {
  MutexLock lock(mutex_);
  const TimePoint now = clock_();
  ForgetExpiredLocked(now);
  const auto found = entries_.find(std::string(address));
  if (found == entries_.end()) return;
  Entry& entry = found->second;
  DropOldFailures(entry, now);
  const std::size_t id_hash = IdHash(id);
  // A connection of 0 on either side matches any connection.
  std::erase_if(entry.failures, [&](const Failure& failure) {
    return failure.id_hash == id_hash &&
           (connection == 0 || failure.connection == 0 || failure.connection == connection);
  });
  // Forgotten only with no failure left and no penalty in force: a success
  // neither ends a penalty nor clears what was guessed at other ids.
  if (entry.failures.empty() && now >= entry.penalty_end) {
    EraseLocked(found);
  } else {
    Reschedule(entry);
  }
}

std::size_t LoginThrottle::Size() const {
  MutexLock lock(mutex_);
  return entries_.size();
}

bool LoginThrottle::IsExempt(std::string_view address) const {
  // An IPv6 key is a whole block of sources (SourceKey): an exempt address
  // or block anywhere in it exempts it, since its penalty falls on them all.
  if (address.find_first_of(" \t") != std::string_view::npos) return false;
  const auto source = ParseAddressBlock(address);
  return source && std::any_of(options_.exempt.begin(), options_.exempt.end(),
                               [&](const AddressBlock& block) { return block.Overlaps(*source); });
}

void LoginThrottle::DropOldFailures(Entry& entry, TimePoint now) const {
  // Failures are appended in time order, so the scan stops at the first that still counts.
  while (!entry.failures.empty() && entry.failures.front().at + options_.failure_window <= now)
    entry.failures.pop_front();
}

void LoginThrottle::Reschedule(Entry& entry) {
  // Kept while a failure still counts, and max_penalty beyond the latest
  // penalty so that the next one still doubles.
  TimePoint forget_at = entry.penalty_end + options_.max_penalty;
  // With the defaults, a failure at 100 s that starts a 2 s penalty gives max(102 + 900, 100 +
  // 900) = 1002 s.
  if (!entry.failures.empty()) forget_at = std::max(forget_at, entry.failures.back().at + options_.failure_window);
  // Rekeying the extracted node moves it without copying the address; the stored position must
  // then be renewed from the insert.
  auto node = forget_queue_.extract(entry.forget_position);
  node.key() = forget_at;
  entry.forget_position = forget_queue_.insert(std::move(node));
}

void LoginThrottle::ForgetExpiredLocked(TimePoint now) {
  while (!forget_queue_.empty() && forget_queue_.begin()->first <= now)
    EraseLocked(entries_.find(forget_queue_.begin()->second));
}

LoginThrottle::Entry& LoginThrottle::FindOrAddLocked(std::string_view address, TimePoint now) {
  std::string key(address);
  if (const auto found = entries_.find(key); found != entries_.end()) return found->second;
  // A loop, because SetOptions may have lowered the maximum: from 65536 held to 1000 allowed, the
  // next new address pushes out 64537.
  while (entries_.size() >= options_.max_addresses)
    EraseLocked(entries_.find(forget_queue_.begin()->second));
  Entry& entry = entries_[key];
  // A provisional time, which RecordFailure replaces through Reschedule.
  entry.forget_position = forget_queue_.emplace(now + options_.failure_window, std::move(key));
  return entry;
}

void LoginThrottle::EraseLocked(std::unordered_map<std::string, Entry>::iterator entry) {
  // Goes first, since the position is read from the entry that the next line destroys.
  forget_queue_.erase(entry->second.forget_position);
  entries_.erase(entry);
}

}  // namespace tarn
