#include "limits/MemoryBudget.h"

#include <algorithm>
#include <limits>
#include <string>

namespace tarn {
namespace {

// How little progress an account makes, for the choice of whom to end: a
// stalled account is behind every account still receiving, the longest
// stalled furthest; among those receiving, the one holding the most bytes
// per byte a second it has received since it began holding them. Larger is
// less progress.
struct Standing {
  MemoryBudget::Account* account;
  std::uint64_t held;
  bool stalled;
  double seconds;  // stalled: for how long; else held bytes per byte a second

  friend bool LessProgress(const Standing& a, const Standing& b) {
    if (a.stalled != b.stalled) return a.stalled;
    if (a.seconds != b.seconds) return a.seconds > b.seconds;
    return a.held > b.held;
  }
};

}  // namespace

MemoryBudgetExceeded::MemoryBudgetExceeded(std::uint64_t held, std::uint64_t limit)
    : std::runtime_error("Message memory budget of " + std::to_string(limit) +
                         " bytes exceeded; this connection held " + std::to_string(held) + " bytes") {}

std::int64_t MemoryBudget::Account::Now() noexcept {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

MemoryBudget::Account::Account(MemoryBudget* budget, std::function<void()> end_connection)
    : budget_(budget),
      end_connection_(std::move(end_connection)),
      last_progress_ns_(Now()),
      holding_since_ns_(last_progress_ns_.load()) {
  if (budget_) budget_->Enrol(*this);
}

MemoryBudget::Account::~Account() {
  if (!budget_) return;
  budget_->Withdraw(*this);
  Release(reserved());  // nothing, unless a body outlived its connection
}

void MemoryBudget::Account::Reserve(std::size_t bytes) { Take(bytes, true); }

void MemoryBudget::Account::Hold(std::size_t bytes) { Take(bytes, false); }

void MemoryBudget::Account::Take(std::size_t bytes, bool progress) {
  if (!budget_) return;
  if (ended()) throw MemoryBudgetExceeded(reserved(), budget_->limit());
  if (bytes == 0) return;
  // One clock read at most: a charge that is no progress reads it only when
  // the account begins to hold.
  const std::int64_t now = progress ? Now() : 0;
  const std::uint64_t arrived = progress ? arrived_.fetch_add(bytes, std::memory_order_relaxed)
                                         : arrived_.load(std::memory_order_relaxed);
  if (reserved_.fetch_add(bytes, std::memory_order_relaxed) == 0) {
    holding_since_ns_.store(progress ? now : Now(), std::memory_order_relaxed);
    arrived_before_holding_.store(arrived, std::memory_order_relaxed);
  }
  if (progress) last_progress_ns_.store(now, std::memory_order_relaxed);
  const std::uint64_t total = budget_->total_.fetch_add(bytes, std::memory_order_relaxed) + bytes;
  const std::uint64_t limit = budget_->limit();
  if (limit == 0 || total <= limit) return;
  if (budget_->MakeRoom(*this)) return;
  const std::uint64_t held = reserved();
  Release(bytes);
  throw MemoryBudgetExceeded(held, limit);
}

void MemoryBudget::Account::Charge(std::size_t bytes) noexcept {
  if (!budget_ || bytes == 0) return;
  reserved_.fetch_add(bytes, std::memory_order_relaxed);
  budget_->total_.fetch_add(bytes, std::memory_order_relaxed);
}

void MemoryBudget::Account::Release(std::size_t bytes) noexcept {
  if (!budget_ || bytes == 0) return;
  reserved_.fetch_sub(bytes, std::memory_order_relaxed);
  budget_->total_.fetch_sub(bytes, std::memory_order_relaxed);
}

void MemoryBudget::Account::NoteProgress(std::chrono::steady_clock::time_point now) noexcept {
  if (!budget_) return;
  last_progress_ns_.store(std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count(),
                          std::memory_order_relaxed);
}

void MemoryBudget::Account::NoteDelivered(std::size_t bytes, std::chrono::steady_clock::time_point now) noexcept {
  if (!budget_) return;
  arrived_.fetch_add(bytes, std::memory_order_relaxed);
  NoteProgress(now);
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
  if (asking.ended()) return false;  // another thread's choice, meanwhile
  const std::uint64_t limit = this->limit();  // one value for the whole choice, however SetLimit races it
  if (limit == 0) return true;
  const std::int64_t now = Account::Now();
  const auto standing_of = [now](Account* account) {
    const std::uint64_t held = account->reserved();
    const double stalled_for = 1e-9 * static_cast<double>(now - account->last_progress_ns_.load(std::memory_order_relaxed));
    if (stalled_for >= std::chrono::duration<double>(kStalledAfter).count()) {
      return Standing{account, held, true, stalled_for};
    }
    const double holding_for =
        std::max(1e-9, 1e-9 * static_cast<double>(now - account->holding_since_ns_.load(std::memory_order_relaxed)));
    const std::uint64_t arrived = account->arrived_.load(std::memory_order_relaxed) -
                                  account->arrived_before_holding_.load(std::memory_order_relaxed);
    // held / (arrived / holding_for): what it holds over its pace.
    const double seconds = arrived == 0 ? std::numeric_limits<double>::infinity()
                                        : static_cast<double>(held) * holding_for / static_cast<double>(arrived);
    return Standing{account, held, false, seconds};
  };

  std::uint64_t held = 0;
  for (Account* account : accounts_) {
    if (!account->ended()) held += account->reserved();
  }
  if (held <= limit) return true;  // another thread's ending made room meanwhile

  const Standing mine = standing_of(&asking);
  std::vector<Standing> behind;  // making less progress than the asking account
  for (Account* account : accounts_) {
    if (account == &asking || account->ended() || account->reserved() == 0) continue;
    const Standing other = standing_of(account);
    if (LessProgress(other, mine)) behind.push_back(other);
  }
  std::sort(behind.begin(), behind.end(), [](const Standing& a, const Standing& b) { return LessProgress(a, b); });

  const auto end = [this](Account& account) {
    account.ended_.store(true);
    ended_accounts_.fetch_add(1, std::memory_order_relaxed);
  };
  for (const Standing& other : behind) {
    if (held <= limit) return true;
    held -= std::min(held, other.held);
    end(*other.account);
    if (other.account->end_connection_) other.account->end_connection_();
  }
  if (held <= limit) return true;
  end(asking);  // its own thread throws; nothing to shut down
  return false;
}

}  // namespace tarn
