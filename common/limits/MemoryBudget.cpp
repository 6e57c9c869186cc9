#include "limits/MemoryBudget.h"

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <string>

namespace tarn {
namespace {

// How little progress an account makes, for the choice of whom to end: a
// stalled account is behind every account still moving, the longest stalled
// furthest; among those moving, the one that would take longest to clear what
// it holds at its pace. Larger is less progress.
struct Standing {
  MemoryBudget::Account* account;
  std::uint64_t charged;  // what ending it frees
  std::uint64_t held;     // of that, its own bytes (not what is charged ahead of them)
  bool stalled;
  double seconds;  // stalled: for how long; else held bytes over bytes a second

  friend bool LessProgress(const Standing& a, const Standing& b) {
    if (a.stalled != b.stalled) return a.stalled;
    if (a.seconds != b.seconds) return a.seconds > b.seconds;
    return a.held > b.held;
  }
};

// A step's number and the bytes moved in it, packed in one word.
constexpr int kStepBits = 24;
constexpr int kMovedBits = 64 - kStepBits;
constexpr std::uint64_t kStepMask = (std::uint64_t{1} << kStepBits) - 1;
constexpr std::uint64_t kMovedMask = (std::uint64_t{1} << kMovedBits) - 1;
constexpr std::int64_t kStepNs = std::chrono::nanoseconds(MemoryBudget::kProgressStep).count();

std::uint64_t StepOf(std::int64_t now_ns) { return static_cast<std::uint64_t>(now_ns / kStepNs) & kStepMask; }

}  // namespace

MemoryBudgetExceeded::MemoryBudgetExceeded(std::uint64_t held, std::uint64_t limit)
    : std::runtime_error("메시지 메모리 한도 " + std::to_string(limit) + "바이트를 넘었습니다(MAX_BUFFERED_BYTES), 이 연결이 " +
                         std::to_string(held) + "바이트 보유") {}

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
  if (progress) {
    last_progress_ns_.store(now, std::memory_order_relaxed);
    CountMoved(bytes, now);
    NoteExchanged();
  }
  const std::uint64_t total = budget_->total_.fetch_add(bytes, std::memory_order_relaxed) + bytes;
  const std::uint64_t limit = budget_->limit();
  if (limit == 0 || total <= limit) return;
  // What a program says first (a greeting) neither waits for room nor makes
  // any: a few bytes, once per connection.
  if (!exchanged()) return;
  if (budget_->MakeRoom(*this)) return;
  const std::uint64_t held = reserved();
  Release(bytes);
  throw MemoryBudgetExceeded(held, limit);
}

void MemoryBudget::Account::HoldAhead(std::size_t bytes) {
  if (!budget_) return;
  ahead_.store(ahead_.load(std::memory_order_relaxed) + bytes, std::memory_order_relaxed);
  try {
    Take(bytes, false);
  } catch (...) {
    ahead_.store(ahead_.load(std::memory_order_relaxed) - bytes, std::memory_order_relaxed);
    throw;
  }
}

void MemoryBudget::Account::NoteReceived(std::size_t bytes) noexcept {
  if (!budget_ || bytes == 0) return;
  const std::uint64_t ahead = ahead_.load(std::memory_order_relaxed);
  ahead_.store(ahead - std::min<std::uint64_t>(ahead, bytes), std::memory_order_relaxed);
  const std::int64_t now = Now();
  arrived_.fetch_add(bytes, std::memory_order_relaxed);
  last_progress_ns_.store(now, std::memory_order_relaxed);
  CountMoved(bytes, now);
  NoteExchanged();
}

void MemoryBudget::Account::CountMoved(std::uint64_t bytes, std::int64_t now_ns) noexcept {
  const std::uint64_t step = StepOf(now_ns);
  std::atomic<std::uint64_t>& slot = moved_[step % kProgressSteps];
  std::uint64_t word = slot.load(std::memory_order_relaxed);
  std::uint64_t next;
  do {
    const std::uint64_t so_far = (word >> kMovedBits) == step ? word & kMovedMask : 0;
    next = (step << kMovedBits) | std::min(kMovedMask, so_far + bytes);
  } while (!slot.compare_exchange_weak(word, next, std::memory_order_relaxed));
}

std::uint64_t MemoryBudget::Account::MovedInWindow(std::int64_t now_ns) const noexcept {
  const std::uint64_t step = StepOf(now_ns);
  std::uint64_t moved = 0;
  for (const std::atomic<std::uint64_t>& slot : moved_) {
    const std::uint64_t word = slot.load(std::memory_order_relaxed);
    if (((step - (word >> kMovedBits)) & kStepMask) < static_cast<std::uint64_t>(kProgressSteps)) {
      moved += word & kMovedMask;
    }
  }
  return moved;
}

void MemoryBudget::Account::NoteExchanged() noexcept {
  if (!exchanged_.load(std::memory_order_relaxed)) exchanged_.store(true, std::memory_order_relaxed);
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
  NoteExchanged();
}

void MemoryBudget::Account::NoteDelivered(std::size_t bytes, std::chrono::steady_clock::time_point now) noexcept {
  if (!budget_) return;
  arrived_.fetch_add(bytes, std::memory_order_relaxed);
  CountMoved(bytes, std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count());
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

void MemoryBudget::GiveBackFreedMemory() {
  const std::int64_t now = Account::Now();
  std::int64_t last = last_trim_ns_.load(std::memory_order_relaxed);
  if (now - last < std::chrono::nanoseconds(kTrimEvery).count()) return;
  if (!last_trim_ns_.compare_exchange_strong(last, now, std::memory_order_relaxed)) return;  // another thread trims
  ::malloc_trim(0);
}

bool MemoryBudget::MakeRoom(Account& asking) {
  // The bodies of connections ended for room before have been freed into
  // malloc's arenas by now; the system gets them back, so that what the
  // process holds follows what the budget counts.
  GiveBackFreedMemory();
  // Accounts cannot withdraw while the lock is held, so the pointers stay
  // valid, and the connections are ended under it.
  MutexLock lock(mutex_);
  if (asking.ended()) return false;  // another thread's choice, meanwhile
  const std::uint64_t limit = this->limit();  // one value for the whole choice, however SetLimit races it
  if (limit == 0) return true;
  const std::int64_t now = Account::Now();
  const auto standing_of = [now](Account* account) {
    // Its own bytes: a buffer charged ahead of what is still to come counts
    // against the budget, not against the account's pace.
    const std::uint64_t reserved = account->reserved();
    const std::uint64_t held = reserved - std::min(reserved, account->ahead_.load(std::memory_order_relaxed));
    const std::int64_t holding_since = account->holding_since_ns_.load(std::memory_order_relaxed);
    // Nothing moved since the holding began, or since the last move.
    const std::int64_t last_move = account->last_progress_ns_.load(std::memory_order_relaxed);
    const double still_for = 1e-9 * static_cast<double>(now - std::max(holding_since, last_move));
    if (still_for >= std::chrono::duration<double>(kStalledAfter).count()) {
      return Standing{account, reserved, held, true, still_for};
    }
    // The pace: over the holding while it is younger than the window, else
    // over the window (its steps so far, the current one in part).
    const std::int64_t window_start = (now / kStepNs - (kProgressSteps - 1)) * kStepNs;
    double span = 0;
    std::uint64_t moved = 0;
    if (holding_since >= window_start) {
      span = std::max(1e-9, 1e-9 * static_cast<double>(now - holding_since));
      const std::uint64_t arrived = account->arrived_.load(std::memory_order_relaxed);
      const std::uint64_t before = account->arrived_before_holding_.load(std::memory_order_relaxed);
      moved = arrived > before ? arrived - before : 0;  // a holding that began meanwhile: nothing yet
    } else {
      span = 1e-9 * static_cast<double>(now - window_start);
      moved = account->MovedInWindow(now);
    }
    // A holding that has shown no pace yet ranks by how long it has waited.
    const double seconds = moved == 0 ? still_for : static_cast<double>(held) * span / static_cast<double>(moved);
    return Standing{account, reserved, held, false, seconds};
  };

  std::uint64_t held = 0;
  for (Account* account : accounts_) {
    if (!account->ended()) held += account->reserved();
  }
  if (held <= limit) return true;  // another thread's ending made room meanwhile

  const Standing mine = standing_of(&asking);
  std::vector<Standing> behind;  // making less progress than the asking account
  for (Account* account : accounts_) {
    if (account == &asking || account->ended() || account->reserved() == 0 || !account->exchanged()) continue;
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
    held -= std::min(held, other.charged);
    end(*other.account);
    if (other.account->end_connection_) other.account->end_connection_();
  }
  if (held <= limit) return true;
  end(asking);  // its own thread throws; nothing to shut down
  return false;
}

}  // namespace tarn
