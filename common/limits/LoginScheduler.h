// LoginScheduler: whose login check is verified next. Checks from one source
// (SourceKey: an IPv4 address, an IPv6 block) run one at a time, in the
// order of the ids' turns, so that each answer (and each failure the throttle
// records) is known before that source's next check starts; at most
// `workers` checks run at once in all, each holding a core and argon2id's
// memory.
//
// Whoever has had least goes first. The verifications made lately are
// tallied (DecayingTally, over `share_time_constant`) for every network a
// source lies in (its IPv4 /16 and /24, its IPv6 /48, say: the caller names
// them, widest first), for the source, and for each id sent from the source.
// A free worker takes the waiting check whose widest network has the
// smallest tally, among those the one whose next network has, and so down to
// the source and the id, the oldest check first among equals. So one check
// of a fresh network overtakes the hundredth of a hammering one however many
// addresses the hammer spreads over its networks, and the ids sent from one
// shared address take turns.
//
// Before all of them go the checks of a known login: an id from a source
// where it passed a check within `known_for` (KnownLogins). A flood of
// strangers cannot fill that lane, and one of known logins is held back by
// the bound on successes: the checks of an id that passed
// `max_successes_per_minute` checks lately (about that many in the last
// minute: an attacker's own account, spread over many addresses) wait,
// passed over, until its successes have faded below the bound, so that the
// id is served at that rate; the surplus meets its deadline (and its
// connection, waiting, sends nothing more meanwhile).
//
// A caller that bounds the checks waiting may make room for a newcomer
// (Displace): the waiting check that would go last is given up, if the
// newcomer would go before it.
//
// A check that would wait behind `max_waiting_per_id` others of its source
// and id is refused at once. One that has waited `deadline` is given up when
// its source has had a verification within the share's time constant; one whose
// source has had none waits on, up to kFreshDeadlineFactor times the
// deadline: the deadline falls on those that had their share. The caller
// answers every refusal without a look at the store. Threads waiting here are
// bounded by the connections, and each waits a bounded time.
//
// Thread safety: safe for concurrent use. One lock guards the queues and
// tallies; it is held for the queue work of a call only, never while a check
// runs, and nothing is locked or called under it but the caller's
// `abandoned` test. Choosing the next check (or the one to displace) walks
// the checks waiting: a few table look-ups for each.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/Mutex.h"
#include "limits/DecayingTally.h"
#include "limits/KnownLogins.h"

namespace tarn {

// Checks verified at once by default: one per core, at most four.
std::size_t DefaultLoginWorkers();

struct LoginSchedulerOptions {
  std::size_t workers = DefaultLoginWorkers();  // checks running at once, in all (0 is taken as 1)
  std::size_t max_waiting_per_id = 8;           // checks of one source and id waiting at most
  std::chrono::milliseconds deadline{10'000};   // the longest a check of a source with its share waits (0: no limit)
  std::chrono::seconds share_time_constant{120};  // how long a verification counts against its source's share
  std::uint32_t max_successes_per_minute = 60;   // successful checks of one id a minute at most (0: no bound)
  std::chrono::seconds known_for{7 * 24 * 3600};  // how long a passed login keeps its source and id known
  std::size_t max_known_logins = 65536;           // known pairs of source and id held at most
};

// Where a check comes from: the networks its source lies in, widest first
// (each a text such as "192.0.0.0/16"), and the source itself (SourceKey).
struct LoginSource {
  std::vector<std::string> networks;
  std::string key;
};

class LoginScheduler {
 public:
  // A source that has had no verification lately waits this many deadlines.
  static constexpr int kFreshDeadlineFactor = 3;

  enum class Outcome {
    kRan,              // the check ran in its turn
    kQueueFull,        // refused at once: max_waiting_per_id checks of its source and id were waiting
    kTooManySuccesses,  // given up at the deadline, held back all along by its id's successes
    kDeadline,         // given up after waiting the deadline
    kAbandoned,        // given up because the caller's `abandoned` said so
    kDisplaced,        // given up to make room for a check that would go before it (Displace)
  };

  explicit LoginScheduler(LoginSchedulerOptions options = {});
  LoginScheduler(const LoginScheduler&) = delete;
  LoginScheduler& operator=(const LoginScheduler&) = delete;

  // Waits for the turn of a check of `id` from `source`, runs `check` in it
  // and returns kRan; `check` returns whether the login passed, which the
  // known logins and the bound on successes learn. When `check` throws, the
  // turn passes on and the exception reaches the caller. Otherwise returns
  // the reason without running `check`. `abandoned`, when given, is asked
  // about every 100 ms while the check waits, under the scheduler's lock: it
  // must be quick and must not call the scheduler. Thread safe; blocks the
  // calling thread.
  Outcome Run(const LoginSource& source, const std::string& id, const std::function<bool()>& check,
              const std::function<bool()>& abandoned = {});

  // Checks of source `key` waiting for their turn, not counting one running.
  // Thread safe.
  std::size_t Waiting(const std::string& key) const;

  // Makes room for a check of `id` from `source` that is about to come:
  // when it would go before the waiting check that would go last (of the
  // most served network, say), that one is given up (its Run returns
  // kDisplaced) and true is returned; false, with nothing changed, when none
  // waits or the newcomer would go after them all (as after its equals).
  // Thread safe; never waits for a check.
  bool Displace(const LoginSource& source, const std::string& id);

 private:
  using Clock = std::chrono::steady_clock;

  // One waiting check; lives on the waiting thread's stack.
  struct Ticket {
    Ticket(const LoginSource& from, std::string id_key, std::uint64_t arrival)
        : source(&from), id_hash(std::move(id_key)), order(arrival) {}
    const LoginSource* source;
    std::string id_hash;  // the id as the tallies know it
    std::uint64_t order;  // arrival; the older goes first among equals
    std::condition_variable turn_given;
    bool granted = false;
    bool displaced = false;  // by Displace: its Run gives up
  };
  // A source with a check running or waiting.
  struct Source {
    std::deque<Ticket*> waiting;  // in arrival order
    bool running = false;
  };

  // Gives free workers to the waiting checks that have had least.
  void GrantLocked(Clock::time_point now) REQUIRES(mutex_);
  // The check to go next, or null when none waits.
  Ticket* ChooseLocked(Clock::time_point now) REQUIRES(mutex_);
  // Networks beyond this many of a source are not told apart.
  static constexpr std::size_t kMaxNetworks = 4;
  using Rank = std::array<double, 4 + kMaxNetworks>;
  // What a check of `id_hash` from `where` that arrived `order`th has had,
  // in the order the choice weighs it (the smallest goes first).
  Rank RankLocked(const LoginSource& where, const std::string& id_hash, std::uint64_t order,
                                 Clock::time_point now) const REQUIRES(mutex_);
  // Ends the running check of source `key` and passes its worker on.
  void FinishLocked(const std::string& key, const std::string& id_hash, bool passed) REQUIRES(mutex_);
  // Takes a waiting `ticket` of source `key` out of its queue.
  void WithdrawLocked(const std::string& key, Ticket& ticket) REQUIRES(mutex_);
  bool OverSuccessBoundLocked(const std::string& id_hash, Clock::time_point now) const REQUIRES(mutex_);
  // An id as the tallies know it: a hash of the bytes sent.
  static std::string IdHash(const std::string& id);
  // The tally key of an id sent from a source.
  static std::string IdKey(const std::string& source_key, const std::string& id_hash);

  const LoginSchedulerOptions options_;
  mutable Mutex mutex_;
  std::unordered_map<std::string, Source> sources_ GUARDED_BY(mutex_);
  std::size_t running_ GUARDED_BY(mutex_) = 0;
  std::uint64_t next_order_ GUARDED_BY(mutex_) = 0;
  DecayingTally verifications_ GUARDED_BY(mutex_);  // per network, source, and source and id
  DecayingTally successes_ GUARDED_BY(mutex_);      // per id, over a minute
  // Ids are held as a hash of the bytes sent.
  KnownLogins known_ GUARDED_BY(mutex_);
};

}  // namespace tarn
