/*
 * Shares a few login workers among sources, running each check on its caller's own thread. Run
 * queues a ticket under the lock, waits until GrantLocked gives it a turn, then calls the check
 * with the lock released. GrantLocked picks the lowest-ranked eligible ticket and charges its
 * tallies; FinishLocked records the result and hands out the next turn. Tickets live on the
 * waiting callers' stacks, so one must be off its source's waiting list before its caller leaves.
 */
#include "limits/LoginScheduler.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <thread>

namespace tarn {
namespace {

constexpr std::size_t kMaxDefaultWorkers = 4;
constexpr auto kAbandonedPoll = std::chrono::milliseconds(100);
// A source's tally from one verification made a time constant ago: a source
// with at least this much has had its share.
const double kHadShare = std::exp(-1.0);
// Successes of an id count over about a minute.
constexpr std::chrono::seconds kSuccessTimeConstant{60};

}  // namespace

// hardware_concurrency may answer 0 when it cannot tell, which gives 1 worker; 16 cores give 4.
std::size_t DefaultLoginWorkers() {
  const std::size_t cores = std::thread::hardware_concurrency();
  return std::clamp<std::size_t>(cores, 1, kMaxDefaultWorkers);
}

LoginScheduler::LoginScheduler(LoginSchedulerOptions options)
    : options_(options),
      verifications_(options.share_time_constant),
      successes_(kSuccessTimeConstant),
      known_(options.known_for, options.max_known_logins) {}

std::string LoginScheduler::IdHash(const std::string& id) { return std::to_string(std::hash<std::string>{}(id)); }

std::string LoginScheduler::IdKey(const std::string& source_key, const std::string& id_hash) {
  return source_key + '\n' + id_hash;
}

LoginScheduler::Outcome LoginScheduler::Run(const LoginSource& source, const std::string& id,
                                            const std::function<bool()>& check,
                                            const std::function<bool()>& abandoned) NO_THREAD_SAFETY_ANALYSIS {
  const std::string id_hash = IdHash(id);
  {
    std::unique_lock lock(mutex_.native());
    const auto start = Clock::now();
    Source& waiting_source = sources_[source.key];
    const auto same_id = std::count_if(waiting_source.waiting.begin(), waiting_source.waiting.end(),
                                       [&](const Ticket* other) { return other->id_hash == id_hash; });
    if (static_cast<std::size_t>(same_id) >= options_.max_waiting_per_id) {
      // The look-up above may have just created this entry; a refused call must not leave an empty
      // one behind.
      if (waiting_source.waiting.empty() && !waiting_source.running) sources_.erase(source.key);
      return Outcome::kQueueFull;
    }

    Ticket ticket(source, id_hash, next_order_++);
    waiting_source.waiting.push_back(&ticket);
    GrantLocked(start);
    const auto deadline = options_.deadline;
    const std::size_t workers = std::max<std::size_t>(options_.workers, 1);
    while (!ticket.granted) {
      const auto now = Clock::now();
      if (ticket.displaced) {
        WithdrawLocked(source.key, ticket);
        return Outcome::kDisplaced;
      }
      const bool over_bound = OverSuccessBoundLocked(id_hash, now);
      // A source whose tally is still at least e^-1, about 0.37, gives up at the deadline; one
      // with less waits kFreshDeadlineFactor times as long. A deadline of 0 sets no time limit.
      if (deadline.count() > 0 && now - start >= deadline &&
          (verifications_.Value(source.key, now) >= kHadShare || now - start >= kFreshDeadlineFactor * deadline)) {
        WithdrawLocked(source.key, ticket);
        return over_bound ? Outcome::kTooManySuccesses : Outcome::kDeadline;
      }
      // A check held back by its id's bound is all that waits while a worker
      // is free; once the id's successes have faded, nothing else will hand
      // out the turn.
      if (!over_bound && running_ < workers) GrantLocked(now);
      // A granted ticket is already off the waiting list, so it must not reach WithdrawLocked
      // below.
      if (ticket.granted) break;
      // Called with the lock held: it should be quick and must not call back into the scheduler.
      if (abandoned && abandoned()) {
        WithdrawLocked(source.key, ticket);
        return Outcome::kAbandoned;
      }
      // Waking at least every 100 ms lets the deadline, a faded bound and an abandoned caller be
      // noticed without a notification.
      ticket.turn_given.wait_until(lock, now + kAbandonedPoll);
    }
  }

  // The turn passes on however the check ends.
  struct TurnEnd {
    LoginScheduler& scheduler;
    const std::string& key;
    const std::string& id_hash;
    // Stays false if the check throws, so no success is recorded.
    bool passed = false;
    ~TurnEnd() NO_THREAD_SAFETY_ANALYSIS {
      MutexLock lock(scheduler.mutex_);
      scheduler.FinishLocked(key, id_hash, passed);
    }
  } turn_end{*this, source.key, id_hash};
  turn_end.passed = check();
  return Outcome::kRan;
}

// Marks the worst-ranked waiting ticket, but only if the newcomer would rank strictly before it.
// The marked ticket stays in its queue until its own thread wakes and withdraws it.
bool LoginScheduler::Displace(const LoginSource& source, const std::string& id) {
  MutexLock lock(mutex_);
  const auto now = Clock::now();
  const std::string id_hash = IdHash(id);
  Ticket* last = nullptr;
  Rank last_rank{};
  for (auto& [key, waiting_source] : sources_) {
    for (Ticket* ticket : waiting_source.waiting) {
      if (ticket->displaced) continue;
      const Rank rank = RankLocked(*ticket->source, ticket->id_hash, ticket->order, now);
      if (last == nullptr || rank > last_rank) {
        last = ticket;
        last_rank = rank;
      }
    }
  }
  if (last == nullptr || !(RankLocked(source, id_hash, next_order_, now) < last_rank)) return false;
  last->displaced = true;
  last->turn_given.notify_one();
  return true;
}

std::size_t LoginScheduler::Waiting(const std::string& key) const {
  MutexLock lock(mutex_);
  const auto found = sources_.find(key);
  return found == sources_.end() ? 0 : found->second.waiting.size();
}

// With a bound of 10, a tally of 9 still allows a check, while 9.5 holds it back. Ten successes at
// once hold the id back for about 6 seconds, until 10 has faded to 9. A bound of 0 turns this off.
bool LoginScheduler::OverSuccessBoundLocked(const std::string& id_hash, Clock::time_point now) const {
  // Past successes fade, so "one more would pass the bound".
  return options_.max_successes_per_minute > 0 &&
         successes_.Value(id_hash, now) > static_cast<double>(options_.max_successes_per_minute) - 1;
}

LoginScheduler::Rank LoginScheduler::RankLocked(const LoginSource& where, const std::string& id_hash,
                                                std::uint64_t order, Clock::time_point now) const {
  // Its lane (0: a known login), the tallies of its networks widest first,
  // of its source, of its id from that source, then its arrival.
  Rank rank{};
  rank[0] = known_.Knows(where.key, id_hash, now) ? 0 : 1;
  for (std::size_t level = 0; level < std::min(where.networks.size(), kMaxNetworks); ++level) {
    rank[1 + level] = verifications_.Value(where.networks[level], now);
  }
  rank[1 + kMaxNetworks] = verifications_.Value(where.key, now);
  rank[2 + kMaxNetworks] = verifications_.Value(IdKey(where.key, id_hash), now);
  // Arrival numbers differ, so no two tickets tie and the map's iteration order does not affect
  // the choice.
  rank[3 + kMaxNetworks] = static_cast<double>(order);
  return rank;
}

LoginScheduler::Ticket* LoginScheduler::ChooseLocked(Clock::time_point now) {
  Ticket* best = nullptr;
  Rank best_rank{};
  for (auto& [key, source] : sources_) {
    // A source has at most one check running, however many workers are free.
    if (source.running || source.waiting.empty()) continue;
    for (Ticket* ticket : source.waiting) {
      if (ticket->displaced) continue;  // leaving
      if (OverSuccessBoundLocked(ticket->id_hash, now)) continue;  // waits for its id's successes to fade
      const Rank rank = RankLocked(*ticket->source, ticket->id_hash, ticket->order, now);
      if (best == nullptr || rank < best_rank) {
        best = ticket;
        best_rank = rank;
      }
    }
  }
  return best;
}

void LoginScheduler::GrantLocked(Clock::time_point now) {
  const std::size_t workers = std::max<std::size_t>(options_.workers, 1);
  while (running_ < workers) {
    Ticket* ticket = ChooseLocked(now);
    if (ticket == nullptr) return;
    const LoginSource& where = *ticket->source;
    Source& source = sources_.at(where.key);
    source.waiting.erase(std::find(source.waiting.begin(), source.waiting.end(), ticket));
    source.running = true;
    ++running_;
    // Charged when the turn is given, not when the check ends, so the next pass of this loop
    // already ranks the source and its networks lower.
    for (const std::string& network : where.networks) verifications_.Add(network, now);
    verifications_.Add(where.key, now);
    verifications_.Add(IdKey(where.key, ticket->id_hash), now);
    ticket->granted = true;
    // Under the lock: the waiter cannot leave, and take its ticket with it,
    // before this returns.
    ticket->turn_given.notify_one();
  }
}

// The success is recorded before GrantLocked runs, so the next choice sees the id's new bound and
// known login. The source is sure to be found, since entries with a running check are not erased.
void LoginScheduler::FinishLocked(const std::string& key, const std::string& id_hash, bool passed) {
  const auto now = Clock::now();
  if (passed) {
    successes_.Add(id_hash, now);
    known_.Remember(key, id_hash, now);
  }
  const auto found = sources_.find(key);
  Source& source = found->second;
  source.running = false;
  --running_;
  if (source.waiting.empty()) sources_.erase(found);
  GrantLocked(now);
}

// Takes a waiting ticket off its queue before its caller returns and the pointer dangles. No
// worker is freed, so no turn is handed out.
void LoginScheduler::WithdrawLocked(const std::string& key, Ticket& ticket) {
  const auto found = sources_.find(key);
  Source& source = found->second;
  source.waiting.erase(std::find(source.waiting.begin(), source.waiting.end(), &ticket));
  if (source.waiting.empty() && !source.running) sources_.erase(found);
}

}  // namespace tarn
