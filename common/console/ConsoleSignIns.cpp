/*
 * Runs sign-in checks on a fixed set of threads so that the caller of Submit never waits for one.
 * Submit counts the sign-in and queues it as a job; a thread in Serve takes the job and hands it
 * to Run, which blocks in the scheduler until the job's turn, then gives the verdict or the
 * refusal to the job's PendingAnswer. The mutex guards the queue and the count, while stopping_ is
 * atomic because Run's abandon test reads it without the lock.
 */
#include "console/ConsoleSignIns.h"

#include <pthread.h>

#include <exception>
#include <mutex>
#include <utility>

#include "limits/SourceKey.h"

namespace tarn {
namespace {

// The networks a source's share is counted over, widest first, as for the
// relay's logins by default.
constexpr int kIpv4Networks[] = {16, 24};
constexpr int kIpv6Networks[] = {48, 64};
// Pairs of source and name that signed in lately, kept at most.
constexpr std::size_t kMaxKnownSignIns = 1024;

LoginSource SourceOf(const std::string& address) {
  LoginSource where{.networks = {}, .key = address};
  const bool ipv6 = address.find(':') != std::string::npos;
  for (const int prefix : ipv6 ? kIpv6Networks : kIpv4Networks) {
    where.networks.push_back(SourceNetwork(address, prefix, prefix));
  }
  return where;
}

}  // namespace

ConsoleSignIns::ConsoleSignIns()
    : turns_(LoginSchedulerOptions{.workers = 1,
                                   .max_waiting_per_id = LoginSchedulerOptions{}.max_waiting_per_id,
                                   .deadline = kTurnDeadline,
                                   .share_time_constant = LoginSchedulerOptions{}.share_time_constant,
                                   .max_successes_per_minute = LoginSchedulerOptions{}.max_successes_per_minute,
                                   .known_for = LoginSchedulerOptions{}.known_for,
                                   .max_known_logins = kMaxKnownSignIns}) {
  threads_.reserve(kMaxWaiting);
  try {
    // One thread for each waiting place, since a job holds its thread all the time it waits for a
    // turn.
    for (std::size_t i = 0; i < kMaxWaiting; ++i) threads_.emplace_back([this] { Serve(); });
  } catch (...) {
    // The destructor does not run when a constructor throws, so the threads already started are
    // joined here; destroying a joinable std::thread would end the program.
    stopping_ = true;
    job_queued_.notify_all();
    for (std::thread& thread : threads_) thread.join();
    throw;
  }
}

ConsoleSignIns::~ConsoleSignIns() {
  {
    // Set under the mutex so that no thread can test the flag, miss the change and then sleep
    // through the notification.
    MutexLock lock(mutex_);
    stopping_ = true;
  }
  job_queued_.notify_all();
  for (std::thread& thread : threads_) thread.join();
}

bool ConsoleSignIns::Submit(const std::string& source, const std::string& name, Check check, Refusal refused,
                            std::shared_ptr<PendingAnswer> answer) {
  {
    MutexLock lock(mutex_);
    LoginSource where = SourceOf(source);
    // Full: room only when this one would go before the one due last, which
    // is given up (answered as refused) for it.
    if (waiting_ >= kMaxWaiting && (waiting_ >= 2 * kMaxWaiting || !turns_.Displace(where, name))) return false;
    // Counted under the same lock as the test above, so callers racing here cannot pass the bound
    // together. The displaced job stays counted until its thread leaves Run: 16 becomes 17, then
    // 16 again.
    ++waiting_;
    queued_.push_back(Job{.source = std::move(where),
                          .name = name,
                          .check = std::move(check),
                          .refused = std::move(refused),
                          .answer = std::move(answer)});
  }
  job_queued_.notify_one();
  return true;
}

std::size_t ConsoleSignIns::Waiting() const {
  MutexLock lock(mutex_);
  return waiting_;
}

void ConsoleSignIns::Serve() NO_THREAD_SAFETY_ANALYSIS {
  ::pthread_setname_np(::pthread_self(), "tarn-signin");  // as top and /proc show it
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mutex_.native());
      job_queued_.wait(lock, [this] { return stopping_ || !queued_.empty(); });
      // Jobs still in the queue are dropped here without an answer.
      if (stopping_) return;
      job = std::move(queued_.front());
      queued_.pop_front();
    }
    try {
      Run(job);
    } catch (...) {
      // Run gives every answer it can; nothing may end the thread.
    }
    MutexLock lock(mutex_);
    --waiting_;
  }
}

void ConsoleSignIns::Run(Job& job) {
  Verdict verdict;
  const LoginScheduler::Outcome outcome = turns_.Run(
      job.source, job.name,
      [&] {
        try {
          verdict = job.check();
        } catch (const std::exception&) {
          // A check that throws still ran its turn, so the outcome is kRan and this refusal goes
          // out as the verdict.
          verdict = {.answer = job.refused(), .signed_in = false};
        }
        return verdict.signed_in;
      },
      [&] { return stopping_ || job.answer->Abandoned(); });
  switch (outcome) {
    case LoginScheduler::Outcome::kRan:
      job.answer->Give(std::move(verdict.answer));
      return;
    case LoginScheduler::Outcome::kQueueFull:
    case LoginScheduler::Outcome::kTooManySuccesses:
    case LoginScheduler::Outcome::kDeadline:
    case LoginScheduler::Outcome::kDisplaced:
      job.answer->Give(job.refused());
      return;
    case LoginScheduler::Outcome::kAbandoned:
      return;
  }
}

}  // namespace tarn
