// LoginThrottle: the penalty for failed login checks, per source address.
// After `failure_limit` failed checks from one address within
// `failure_window`, that address is penalised for a while: the caller
// answers its checks with FALSE at once, without looking at the user store.
// The first failed check after a penalty has ended starts the next one at
// once, twice as long, up to `max_penalty`.
//
// A successful check clears the failures that the address made on that same
// id over the same connection (a user who mistyped, then got it right); its
// failures on other ids, and those on the same id over other connections
// (someone guessing beside the id's owner, behind one shared address), stay
// until they leave the window, so a success does not buy more guesses. Once no
// failure is left, the address is forgotten with its penalty history.
//
// Use for one check: IsPenalised; if true, refuse at once and record nothing.
// Otherwise check the password, then RecordFailure or RecordSuccess. The
// caller makes an address's checks one at a time (LoginScheduler), so that a
// failure is recorded before the next check of that address is looked at.
//
// Addresses are taken as keys as given: the connection's source key
// (SourceKey), which has one form per source: dotted IPv4 text for an IPv4
// address, "2001:db8:1:2::/64" for a block of IPv6 sources. Any other text
// (empty, say) is a key of its own and is penalised the same way, never
// exempt. A key is exempt when an exempt block overlaps it: for an IPv6 key,
// an exempt address anywhere in its block exempts the whole block. Ids are
// kept as a hash of the bytes sent.
//
// Forgetting: an address is forgotten once its last failure has left the
// window and `max_penalty` has passed since its last penalty ended. It holds
// at most `failure_limit` failures. The table holds at most `max_addresses`;
// a new address for a full table pushes out those that would be forgotten
// soonest, which are (with a window no longer than `max_penalty`, as by
// default) the addresses not penalised, oldest failure first, before any
// penalised one, earliest end first.
//
// Thread safety: safe for concurrent use. One lock guards the table; it is
// held only for the table work of one call, never while the caller checks a
// password, and nothing else is locked or called under it except the clock.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/Mutex.h"
#include "limits/AddressBlock.h"

namespace tarn {

// The throttle is off (nothing is recorded, nothing penalised) when
// failure_limit, penalty, max_penalty, failure_window or max_addresses is
// zero.
struct LoginThrottleOptions {
  std::uint32_t failure_limit = 5;               // failed checks within the window before the first penalty; 0: off
  std::chrono::seconds penalty{2};               // the first penalty; each next one doubles
  std::chrono::seconds max_penalty{15 * 60};     // no penalty is longer
  std::chrono::seconds failure_window{15 * 60};  // a failure counts this long
  std::size_t max_addresses = 65536;             // addresses held at most
  std::vector<AddressBlock> exempt{};            // never penalised
};

class LoginThrottle {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // `clock` gives the current time; it is called under the throttle's lock
  // and must not call the throttle.
  explicit LoginThrottle(LoginThrottleOptions options, Clock clock = std::chrono::steady_clock::now);
  LoginThrottle(const LoginThrottle&) = delete;
  LoginThrottle& operator=(const LoginThrottle&) = delete;

  // True while `address` is penalised. Changes no penalty. Thread safe.
  bool IsPenalised(std::string_view address);

  // Records a failed check of `id` that was actually made for `address`.
  // Returns the length of the penalty it started, or std::nullopt when it
  // started none: the limit is not yet reached, the address is exempt, the
  // throttle is off, or the address is already penalised (a check that
  // overlapped the start of the penalty; nothing is recorded and the penalty
  // is not lengthened). Thread safe.
  // `connection` tells the connections of the address apart (0: one not
  // told apart from others, which any success on the id forgives).
  std::optional<std::chrono::seconds> RecordFailure(std::string_view address, std::string_view id,
                                                    std::uint64_t connection = 0);

  // Records a successful check of `id` from `address` over `connection`: the
  // address's failures on that id over that connection are cleared (over any
  // connection when `connection` is 0); when none is left, the address is forgotten, its
  // penalty history with it. A penalty in force is not ended. Thread safe.
  void RecordSuccess(std::string_view address, std::string_view id, std::uint64_t connection = 0);

  // Changes the options from now on (a reload): the failures and penalties
  // recorded so far stay, counted under the new limit, window and
  // exemptions; a penalty in force runs to its end. Thread safe.
  void SetOptions(LoginThrottleOptions options) EXCLUDES(mutex_);

  // Number of addresses held, counting those due to be forgotten until the
  // next call of one of the functions above. Thread safe.
  std::size_t Size() const;

 private:
  using TimePoint = std::chrono::steady_clock::time_point;
  using ForgetQueue = std::multimap<TimePoint, std::string>;

  struct Failure {
    std::size_t id_hash;
    TimePoint at;
    std::uint64_t connection;  // 0: not told apart
  };
  struct Entry {
    std::deque<Failure> failures;             // the latest within the window, oldest first
    std::chrono::seconds last_penalty{0};     // the latest penalty's length; 0 when none yet
    TimePoint penalty_end{};                  // when the latest penalty ends or ended
    ForgetQueue::iterator forget_position{};  // this entry's place in forget_queue_
  };

  bool IsExempt(std::string_view address) const REQUIRES(mutex_);
  // Drops the failures of `entry` that have left the window at `now`.
  void DropOldFailures(Entry& entry, TimePoint now) const REQUIRES(mutex_);
  // Moves the time `entry` may be forgotten to what its failures and its
  // penalty say.
  void Reschedule(Entry& entry) REQUIRES(mutex_);
  // Drops every entry due to be forgotten at `now`.
  void ForgetExpiredLocked(TimePoint now) REQUIRES(mutex_);
  // The entry of `address`, made when missing (pushing out others when the
  // table is full).
  Entry& FindOrAddLocked(std::string_view address, TimePoint now) REQUIRES(mutex_);
  void EraseLocked(std::unordered_map<std::string, Entry>::iterator entry) REQUIRES(mutex_);

  const Clock clock_;

  mutable Mutex mutex_;
  LoginThrottleOptions options_ GUARDED_BY(mutex_);
  bool enabled_ GUARDED_BY(mutex_);
  std::unordered_map<std::string, Entry> entries_ GUARDED_BY(mutex_);
  // Every entry's address by the time it may be forgotten, soonest first.
  ForgetQueue forget_queue_ GUARDED_BY(mutex_);
};

}  // namespace tarn
