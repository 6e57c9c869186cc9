/*
 * Gives each login check its turn by blocking the calling thread until its address comes up. Run
 * either takes a free worker at once or queues a ticket and sleeps; when a check ends, the TurnEnd
 * destructor calls FinishLocked, which passes the freed worker through GrantLocked to the address
 * at the front of ready_. sources_, ready_ and running_ change together under one mutex: an
 * address with waiters and no running check stands in ready_ once, and its entry in sources_ goes
 * when it has neither.
 */
#include "LoginScheduler.h"

#include <algorithm>
#include <mutex>
#include <thread>

namespace tarn {
namespace {

constexpr std::size_t kMaxDefaultWorkers = 4;
constexpr auto kAbandonedPoll = std::chrono::milliseconds(100);

}  // namespace

std::size_t DefaultLoginWorkers() {
  // hardware_concurrency may give 0 when the number is unknown; the clamp makes that 1, and 16
  // cores become 4.
  const std::size_t cores = std::thread::hardware_concurrency();
  return std::clamp<std::size_t>(cores, 1, kMaxDefaultWorkers);
}

LoginScheduler::LoginScheduler(LoginSchedulerOptions options) : options_(options) {}

LoginScheduler::Outcome LoginScheduler::Run(const std::string& address, const std::function<void()>& check,
                                            const std::function<bool()>& abandoned) NO_THREAD_SAFETY_ANALYSIS {
  const std::size_t workers = std::max<std::size_t>(options_.workers, 1);
  {
    std::unique_lock lock(mutex_.native());
    Source& source = sources_[address];
    const bool idle = !source.running && source.waiting.empty();
    if (idle && running_ < workers) {
      source.running = true;  // a free worker and nobody ahead: this turn at once
      ++running_;
    } else if (source.waiting.size() >= options_.max_waiting_per_address) {
      // Reached idle only with a waiting limit of 0: the lookup above made the entry, and nothing
      // else would remove it.
      if (idle) sources_.erase(address);
      return Outcome::kQueueFull;
    } else {
      Ticket ticket;
      source.waiting.push_back(&ticket);
      // An address with a check running is queued by FinishLocked instead, when that check ends.
      if (idle) ready_.push_back(address);
      const auto start = std::chrono::steady_clock::now();
      while (!ticket.granted) {
        const auto now = std::chrono::steady_clock::now();
        if (options_.deadline.count() > 0 && now - start >= options_.deadline) {
          WithdrawLocked(address, ticket);
          return Outcome::kDeadline;
        }
        if (abandoned && abandoned()) {
          WithdrawLocked(address, ticket);
          return Outcome::kAbandoned;
        }
        // Sleeps to the next poll or the deadline, whichever is first: 9,950 ms into a 10,000 ms
        // deadline it sleeps 50 ms.
        auto wake = now + kAbandonedPoll;
        if (options_.deadline.count() > 0) wake = std::min(wake, start + options_.deadline);
        ticket.turn_given.wait_until(lock, wake);
      }
    }
  }

  // The turn passes on however the check ends.
  struct TurnEnd {
    LoginScheduler& scheduler;
    const std::string& address;
    ~TurnEnd() NO_THREAD_SAFETY_ANALYSIS {
      MutexLock lock(scheduler.mutex_);
      scheduler.FinishLocked(address);
    }
  } turn_end{*this, address};
  check();
  return Outcome::kRan;
}

std::size_t LoginScheduler::Waiting(const std::string& address) const {
  MutexLock lock(mutex_);
  const auto found = sources_.find(address);
  return found == sources_.end() ? 0 : found->second.waiting.size();
}

void LoginScheduler::GrantLocked() {
  const std::size_t workers = std::max<std::size_t>(options_.workers, 1);
  while (running_ < workers && !ready_.empty()) {
    Source& source = sources_.at(ready_.front());
    ready_.pop_front();
    Ticket* ticket = source.waiting.front();
    source.waiting.pop_front();
    source.running = true;
    ++running_;
    ticket->granted = true;
    // Under the lock: the waiter cannot leave, and take its ticket with it,
    // before this returns.
    ticket->turn_given.notify_one();
  }
}

void LoginScheduler::FinishLocked(const std::string& address) {
  const auto found = sources_.find(address);
  Source& source = found->second;
  source.running = false;
  --running_;
  if (source.waiting.empty()) {
    sources_.erase(found);
  } else {
    ready_.push_back(address);  // behind every address that waited meanwhile
  }
  GrantLocked();
}

void LoginScheduler::WithdrawLocked(const std::string& address, Ticket& ticket) {
  const auto found = sources_.find(address);
  Source& source = found->second;
  source.waiting.erase(std::find(source.waiting.begin(), source.waiting.end(), &ticket));
  if (source.waiting.empty() && !source.running) {
    // An address with a running check is not in ready_, so it is looked for there only when none
    // runs.
    ready_.erase(std::find(ready_.begin(), ready_.end(), address));
    sources_.erase(found);
  }
}

}  // namespace tarn
