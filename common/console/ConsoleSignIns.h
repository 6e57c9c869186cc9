// The console's sign-ins, verified away from the listener's thread: a
// sign-in waits here, taking no thread of the listener's, until its turn
// comes, and its verdict is given to the listener as a PendingAnswer.
//
// The turns are the relay logins' (LoginScheduler): one verification at a
// time (argon2id holds a core and its memory), one at a time per source, and
// whoever has had least goes first: the source's IPv4 /16, then /24 (an IPv6
// /48, then /64), then the source, then the name; so a sign-in from a quiet
// network overtakes the queued ones of a network that floods, however many
// addresses the flood spreads over its networks. kMaxWaiting wait or run at
// once; one more takes the place of the waiting one due last when it would
// go before it (that one is answered as refused), else it is refused at once
// (Submit returns false), so that a flood keeping the queue full cannot keep
// out a sign-in from a network it has not served. One whose
// turn has not come within kTurnDeadline (three times that for a source with
// no verification lately) is given up, as is one whose answer is abandoned
// (its client went, or the listener gave it up at its deadline).
//
// Thread safety: Submit is safe from any thread. The checks run on the
// sign-ins' own threads (kMaxWaiting of them, each waiting its turn; one
// verifies at a time). Destroying waits for a verification running to end
// and gives up the waiting ones.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/Mutex.h"
#include "limits/LoginScheduler.h"
#include "metrics/ScrapeListener.h"

namespace tarn {

class ConsoleSignIns {
 public:
  // Sign-ins waiting or being verified, before one more must displace one
  // (twice as many while the displaced ones leave).
  static constexpr std::size_t kMaxWaiting = 16;
  // How long a sign-in of a source that had its share waits for its turn.
  static constexpr std::chrono::milliseconds kTurnDeadline{3000};

  // What a sign-in's turn does: verifies it and returns every byte of its
  // answer, and whether it signed in. Runs on a sign-ins' thread.
  struct Verdict {
    std::string answer;
    bool signed_in = false;
  };
  using Check = std::function<Verdict()>;
  // The answer of a sign-in given up without a verification (its turn did not
  // come in time, or too many of its name and source waited).
  using Refusal = std::function<std::string()>;

  ConsoleSignIns();
  ~ConsoleSignIns();
  ConsoleSignIns(const ConsoleSignIns&) = delete;
  ConsoleSignIns& operator=(const ConsoleSignIns&) = delete;

  // Queues the sign-in of `name` from `source` (an IPv4 or IPv6 address):
  // in its turn `check` runs and what it returns is given to `answer`; when
  // it is given up, or `check` throws, `refused`'s answer is given instead
  // (nothing when the answer was abandoned). False, with nothing queued, when kMaxWaiting are
  // waiting already. Thread safe; never waits.
  bool Submit(const std::string& source, const std::string& name, Check check, Refusal refused,
              std::shared_ptr<PendingAnswer> answer) EXCLUDES(mutex_);

  // Sign-ins queued now, the one being verified included. Thread safe.
  std::size_t Waiting() const EXCLUDES(mutex_);
  // Sign-ins from `source` waiting for their turn, not counting one being
  // verified. Thread safe.
  std::size_t WaitingForTurn(const std::string& source) const { return turns_.Waiting(source); }

 private:
  struct Job {
    LoginSource source;
    std::string name;
    Check check;
    Refusal refused;
    std::shared_ptr<PendingAnswer> answer;
  };

  // One of the threads: takes the next job and waits for its turn.
  void Serve() EXCLUDES(mutex_);
  // Waits for `job`'s turn and gives its answer.
  void Run(Job& job);

  LoginScheduler turns_;
  mutable Mutex mutex_;
  std::condition_variable job_queued_;
  std::deque<Job> queued_ GUARDED_BY(mutex_);  // not yet taken by a thread
  std::size_t waiting_ GUARDED_BY(mutex_) = 0;  // queued, waiting for a turn or being verified
  std::atomic<bool> stopping_{false};
  std::vector<std::thread> threads_;  // last: they use the rest
};

}  // namespace tarn
