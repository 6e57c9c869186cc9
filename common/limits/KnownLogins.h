// KnownLogins: the pairs of source and id that passed a login check lately,
// so that a user who logged in from a place before can be kept apart from a
// flood of strangers. Held in memory only: a restart forgets them.
//
// A pair is known for `known_for` after its latest success. The table holds
// at most `max_pairs`; a new pair for a full table pushes out the one whose
// latest success is oldest. Ids are kept as a hash of the bytes sent.
//
// Thread safety: none; the owner locks.
#pragma once

#include <chrono>
#include <cstddef>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tarn {

class KnownLogins {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  KnownLogins(std::chrono::seconds known_for, std::size_t max_pairs);

  // Notes that `id` passed a check from `source` at `now`.
  void Remember(std::string_view source, std::string_view id, TimePoint now);
  // Whether `id` passed a check from `source` within `known_for` of `now`.
  bool Knows(std::string_view source, std::string_view id, TimePoint now) const;
  // Pairs held, expired ones included until the next Remember.
  std::size_t Size() const { return by_pair_.size(); }

 private:
  struct Pair {
    std::string key;
    TimePoint last_success;
  };
  static std::string PairKey(std::string_view source, std::string_view id);

  const std::chrono::seconds known_for_;
  const std::size_t max_pairs_;
  std::list<Pair> latest_first_;  // by latest success, most recent first
  std::unordered_map<std::string, std::list<Pair>::iterator> by_pair_;
};

}  // namespace tarn
