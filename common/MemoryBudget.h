// The memory that one relay may hold for message bodies (texts, payloads,
// chunks) while they are read and forwarded, summed over all connections.
//
// Each connection charges what it reserves to an Account of the budget (the
// allocator of its message bodies does that, see Bytes.h). When a reservation
// would take the sum past the limit, the accounts holding the most are ended,
// largest first, until the reservation fits: their connections are shut down
// and they free what they hold as their threads unwind. So a flood of huge,
// stalled payloads is what goes, while the ordinary frames of well-behaved
// rooms keep flowing. What an ended account still holds no longer counts
// against the others.
//
// Thread safety: every method is thread safe. A reservation that fits takes
// no lock (two atomic additions); only one that passes the limit takes the
// budget's lock to choose whom to end.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <vector>

#include "Mutex.h"

namespace tarn {

// A reservation refused because its own account was among the largest: the
// connection that asked ends, as those ended for it do.
class MemoryBudgetExceeded : public std::runtime_error {
 public:
  MemoryBudgetExceeded(std::uint64_t held, std::uint64_t limit);
};

class MemoryBudget {
 public:
  // `limit_bytes` 0: no limit (reservations are still counted).
  explicit MemoryBudget(std::uint64_t limit_bytes) : limit_(limit_bytes) {}
  // Every account must be gone first.
  ~MemoryBudget() = default;
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  // What one connection holds. Created with the connection, destroyed after
  // every body charged to it is freed. `end_connection` is called, from any
  // thread and at most once, when the budget ends the account; it must not
  // block (a socket shutdown).
  class Account {
   public:
    // `budget` may be null: nothing is counted and nothing is refused.
    Account(MemoryBudget* budget, std::function<void()> end_connection);
    ~Account();
    Account(const Account&) = delete;
    Account& operator=(const Account&) = delete;

    // Charges `bytes` more. When the sum would pass the limit, ends the
    // largest accounts first until it fits; throws MemoryBudgetExceeded,
    // charging nothing, when this account is one of them or was ended before.
    void Reserve(std::size_t bytes);
    // Gives back `bytes` reserved before. Never throws.
    void Release(std::size_t bytes) noexcept;

    // What this account holds now.
    std::uint64_t reserved() const { return reserved_.load(std::memory_order_relaxed); }
    // The budget's limit (0: none).
    std::uint64_t budget_limit() const { return budget_ ? budget_->limit() : 0; }
    // True once the budget has ended this account.
    bool ended() const { return ended_.load(); }

   private:
    friend class MemoryBudget;
    MemoryBudget* const budget_;
    const std::function<void()> end_connection_;
    std::atomic<std::uint64_t> reserved_{0};
    std::atomic<bool> ended_{false};
  };

  // What all accounts hold now, ended ones included.
  std::uint64_t Reserved() const { return total_.load(std::memory_order_relaxed); }
  std::uint64_t limit() const { return limit_; }
  // Accounts ended since the budget was made.
  std::uint64_t EndedAccounts() const { return ended_accounts_.load(std::memory_order_relaxed); }

 private:
  // Ends the largest accounts until the sum of those not ended fits the
  // limit. Returns false, having ended `asking` too, when it was among them.
  bool MakeRoom(Account& asking) EXCLUDES(mutex_);
  void Enrol(Account& account) EXCLUDES(mutex_);
  void Withdraw(Account& account) EXCLUDES(mutex_);

  const std::uint64_t limit_;
  std::atomic<std::uint64_t> total_{0};
  std::atomic<std::uint64_t> ended_accounts_{0};
  Mutex mutex_;  // held while accounts enrol, withdraw, or are chosen to end
  std::vector<Account*> accounts_ GUARDED_BY(mutex_);
};

}  // namespace tarn
