// LoginScheduler: whose login check is verified next. Checks from one source
// address take their turns one at a time, in the order they came, so that
// each answer (and each failure the throttle records) is known before that
// address's next check starts; the addresses with checks waiting take turns
// round robin, so one busy address delays another by at most one check per
// worker; and at most `workers` checks run at once in all, each holding a
// core and argon2id's memory.
//
// A check that would wait behind `max_waiting_per_address` others of its
// address is refused at once, and one that has waited `deadline` is given up:
// the caller answers both without a look at the store. Threads waiting here
// are bounded by the connections, and each waits no longer than the deadline.
//
// Thread safety: safe for concurrent use. One lock guards the queues; it is
// held for the queue work of a call only, never while a check runs, and
// nothing is locked or called under it but the caller's `abandoned` test.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <string>
#include <unordered_map>

#include "base/Mutex.h"

namespace tarn {

// Checks verified at once by default: one per core, at most four.
std::size_t DefaultLoginWorkers();

struct LoginSchedulerOptions {
  std::size_t workers = DefaultLoginWorkers();  // checks running at once, in all (0 is taken as 1)
  std::size_t max_waiting_per_address = 8;      // checks of one address waiting behind the running one
  std::chrono::milliseconds deadline{10'000};   // the longest a check waits for its turn (0: no limit)
};

class LoginScheduler {
 public:
  enum class Outcome {
    kRan,        // the check ran in its turn
    kQueueFull,  // refused at once: its address had max_waiting_per_address checks waiting
    kDeadline,   // given up after waiting the deadline
    kAbandoned,  // given up because the caller's `abandoned` said so
  };

  explicit LoginScheduler(LoginSchedulerOptions options = {});
  LoginScheduler(const LoginScheduler&) = delete;
  LoginScheduler& operator=(const LoginScheduler&) = delete;

  // Waits for the turn of a check from `address`, runs `check` in it and
  // returns kRan; when `check` throws, the turn passes on and the exception
  // reaches the caller. Otherwise returns the reason without running
  // `check`. `abandoned`, when given, is asked about every 100 ms while the
  // check waits, under the scheduler's lock: it must be quick and must not
  // call the scheduler. Thread safe; blocks the calling thread.
  Outcome Run(const std::string& address, const std::function<void()>& check,
              const std::function<bool()>& abandoned = {});

  // Checks of `address` waiting for their turn, not counting one running.
  // Thread safe.
  std::size_t Waiting(const std::string& address) const;

 private:
  // One waiting check; lives on the waiting thread's stack.
  struct Ticket {
    std::condition_variable turn_given;
    bool granted = false;
  };
  // An address with a check running or waiting.
  struct Source {
    std::deque<Ticket*> waiting;
    bool running = false;
  };

  // Gives free workers to the addresses in turn.
  void GrantLocked() REQUIRES(mutex_);
  // Ends the running check of `address` and passes its worker on.
  void FinishLocked(const std::string& address) REQUIRES(mutex_);
  // Takes a waiting `ticket` of `address` out of its queue.
  void WithdrawLocked(const std::string& address, Ticket& ticket) REQUIRES(mutex_);

  const LoginSchedulerOptions options_;
  mutable Mutex mutex_;
  std::unordered_map<std::string, Source> sources_ GUARDED_BY(mutex_);
  // The addresses with a check waiting and none running, in turn order; a
  // free worker takes the first. Never non-empty while a worker is free.
  std::deque<std::string> ready_ GUARDED_BY(mutex_);
  std::size_t running_ GUARDED_BY(mutex_) = 0;
};

}  // namespace tarn
