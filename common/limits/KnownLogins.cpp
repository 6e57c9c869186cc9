/*
 * Pairs a list ordered by latest success with a map of iterators into it, so that renewing,
 * expiring and evicting a pair need no search through the list.
 */
#include "limits/KnownLogins.h"

#include <functional>

namespace tarn {

KnownLogins::KnownLogins(std::chrono::seconds known_for, std::size_t max_pairs)
    : known_for_(known_for), max_pairs_(max_pairs) {}

std::string KnownLogins::PairKey(std::string_view source, std::string_view id) {
  return std::string(source) + '\n' + std::to_string(std::hash<std::string_view>{}(id));
}

void KnownLogins::Remember(std::string_view source, std::string_view id, TimePoint now) {
  if (max_pairs_ == 0 || known_for_.count() <= 0) return;
  // Expired pairs gather at the back, so the loop can stop at the first fresh one; this relies on
  // `now` not going backwards between calls.
  while (!latest_first_.empty() && now - latest_first_.back().last_success >= known_for_) {
    by_pair_.erase(latest_first_.back().key);
    latest_first_.pop_back();
  }
  std::string key = PairKey(source, id);
  if (const auto found = by_pair_.find(key); found != by_pair_.end()) {
    found->second->last_success = now;
    // Splicing moves the node without invalidating the iterator held in by_pair_.
    latest_first_.splice(latest_first_.begin(), latest_first_, found->second);
    return;
  }
  // max_pairs_ is above 0 here, so a full table has a back element.
  if (by_pair_.size() >= max_pairs_) {
    by_pair_.erase(latest_first_.back().key);
    latest_first_.pop_back();
  }
  latest_first_.push_front(Pair{key, now});
  by_pair_.emplace(std::move(key), latest_first_.begin());
}

bool KnownLogins::Knows(std::string_view source, std::string_view id, TimePoint now) const {
  const auto found = by_pair_.find(PairKey(source, id));
  return found != by_pair_.end() && now - found->second->last_success < known_for_;
}

}  // namespace tarn
