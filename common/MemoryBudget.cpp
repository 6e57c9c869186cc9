/*
 * Charges each connection's bytes to its own account and to a shared total, and ends the largest
 * accounts when the total passes the limit. Reserve adds first and checks afterwards, so threads
 * racing for the last bytes all see the overrun; MakeRoom then decides under the lock. The ended
 * connections give their bytes back through Release as they unwind.
 */
#include "MemoryBudget.h"

#include <algorithm>
#include <string>

namespace tarn {

MemoryBudgetExceeded::MemoryBudgetExceeded(std::uint64_t held, std::uint64_t limit)
    : std::runtime_error("Message memory budget of " + std::to_string(limit) +
                         " bytes exceeded; this connection held " + std::to_string(held) + " bytes") {}

MemoryBudget::Account::Account(MemoryBudget* budget, std::function<void()> end_connection)
    : budget_(budget), end_connection_(std::move(end_connection)) {
  if (budget_) budget_->Enrol(*this);
}

MemoryBudget::Account::~Account() {
  if (!budget_) return;
  // Waits for a MakeRoom in progress, which may still hold a pointer to this account.
  budget_->Withdraw(*this);
  Release(reserved());  // nothing, unless a body outlived its connection
}

void MemoryBudget::Account::Reserve(std::size_t bytes) {
  if (!budget_) return;
  if (ended()) throw MemoryBudgetExceeded(reserved(), budget_->limit_);
  reserved_.fetch_add(bytes, std::memory_order_relaxed);
  const std::uint64_t total = budget_->total_.fetch_add(bytes, std::memory_order_relaxed) + bytes;
  if (budget_->limit_ == 0 || total <= budget_->limit_) return;
  // total_ still counts what ended accounts have yet to free, so being over it is only a hint;
  // MakeRoom sums the live accounts itself.
  if (budget_->MakeRoom(*this)) return;
  // Read before the charge is undone, so the message includes the refused bytes.
  const std::uint64_t held = reserved();
  Release(bytes);
  throw MemoryBudgetExceeded(held, budget_->limit_);
}

void MemoryBudget::Account::Release(std::size_t bytes) noexcept {
  if (!budget_ || bytes == 0) return;
  reserved_.fetch_sub(bytes, std::memory_order_relaxed);
  budget_->total_.fetch_sub(bytes, std::memory_order_relaxed);
}

void MemoryBudget::Enrol(Account& account) {
  MutexLock lock(mutex_);
  accounts_.push_back(&account);
}

void MemoryBudget::Withdraw(Account& account) {
  MutexLock lock(mutex_);
  std::erase(accounts_, &account);
}

bool MemoryBudget::MakeRoom(Account& asking) {
  // Accounts cannot withdraw while the lock is held, so the pointers stay
  // valid, and the connections are ended under it.
  MutexLock lock(mutex_);
  std::vector<Account*> live;
  std::uint64_t held = 0;
  for (Account* account : accounts_) {
    if (account->ended()) continue;
    live.push_back(account);
    held += account->reserved();
  }
  if (held <= limit_) return true;  // another thread's ending made room meanwhile

  // Ties: the earliest enrolled first.
  std::stable_sort(live.begin(), live.end(),
            [](const Account* a, const Account* b) { return a->reserved() > b->reserved(); });
  bool asking_ended = false;
  // With a limit of 100 and accounts holding 70, 30 and 20, the sum is 120; ending the first
  // leaves 50 and the loop stops, even if the 20 belong to the asking account.
  for (Account* account : live) {
    if (held <= limit_) break;
    const std::uint64_t reserved = account->reserved();
    // Other threads reserve and release meanwhile, so an account may hold more by now than was
    // summed; min keeps the subtraction from wrapping.
    held -= std::min(held, reserved);
    account->ended_.store(true);
    ended_accounts_.fetch_add(1, std::memory_order_relaxed);
    if (account == &asking) {
      asking_ended = true;  // its own thread throws; nothing to shut down
    } else if (account->end_connection_) {
      account->end_connection_();
    }
  }
  return !asking_ended;
}

}  // namespace tarn
