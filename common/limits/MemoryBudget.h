// The memory that one relay may hold for message bodies (texts, payloads,
// chunks) while they are read and forwarded, summed over all connections.
//
// Each connection charges its bodies to an Account of the budget as their
// bytes arrive, and each larger buffer a big body grows into as it is made
// (ReadBody does that, see WireCodec.h), and its send queue what it holds for
// the peer (Hold): what a header announces costs nothing until it comes.
// When a charge would take the sum past the limit, the accounts making the
// least progress are ended first, until it fits: first the stalled,
// those that have moved nothing for kStalledAfter while holding (counted
// from when they began to hold, so a queue charged just now is not stalled),
// longest stalled first; then those that would take longest to clear what
// they hold at the pace they show: bytes received or taken by the peer a
// second, over the last few seconds (kProgressSteps steps of kProgressStep)
// or over their holding if it is younger. A holding that has moved nothing
// yet ranks by how long it has waited; a body's buffer charged ahead of its
// bytes (HoldAhead) counts against the budget but not in its rank. So a
// queue that its peer drains at megabytes a second stands well however
// recently it was charged, and a body trickling in at 16 KiB a second does
// not. The asking account comes last,
// and only accounts making less progress than it are ended for it: a body
// arriving at full speed is never ended to make room for slower ones,
// however large it is.
//
// An account whose connection has exchanged nothing yet (no byte received
// from its peer, none taken by it) is never ended, and its charges are never
// refused: all it can hold then is what the program says first (a greeting).
//
// Ended connections are shut down and free what they hold as their threads
// unwind; what an ended account still holds no longer counts against the
// others.
//
// Thread safety: every method is thread safe. A charge that fits takes no
// lock (atomic additions, a compare-and-swap on the pace's current step and
// a clock read); only one that passes the limit takes the budget's lock to
// choose whom to end.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <vector>

#include "base/Mutex.h"

namespace tarn {

// A charge refused because its own account had to go as well: the
// connection that asked ends, as those ended for it do.
class MemoryBudgetExceeded : public std::runtime_error {
 public:
  MemoryBudgetExceeded(std::uint64_t held, std::uint64_t limit);
};

class MemoryBudget {
 public:
  // An account holding bytes whose connection has moved nothing for this
  // long (and has held for this long) is stalled, and is ended before any
  // account that is still moving.
  static constexpr std::chrono::seconds kStalledAfter{1};
  // How far back an account's pace is measured: between three and four
  // seconds, in steps of kProgressStep.
  static constexpr std::chrono::seconds kProgressStep{1};
  static constexpr int kProgressSteps = 4;

  // `limit_bytes` 0: no limit (charges are still counted).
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

    // Charges `bytes` that have just arrived, as progress of this account.
    // When the sum would pass the limit, ends the accounts making less
    // progress first until it fits; throws MemoryBudgetExceeded, charging
    // nothing, when that was not enough (this account goes as well) or when
    // this account was ended before.
    void Reserve(std::size_t bytes);
    // Charges `bytes` that the connection holds to send (its send queue), as
    // Reserve does but not as progress: what may be ended to make room, and
    // the exception when that was not enough, are Reserve's. While the
    // account has exchanged nothing (see exchanged()) the bytes are charged
    // without asking anyone, and never refused.
    void Hold(std::size_t bytes);
    // Charges a body's buffer made ready for `bytes` still to come, as Hold
    // does. Until they come (NoteReceived) they count against the budget but
    // not in this account's standing: a body is ranked by what it has
    // received, not by the buffer it reads into. Called on the connection's
    // own thread only.
    void HoldAhead(std::size_t bytes);
    // Notes that `bytes` were received into a buffer charged ahead
    // (HoldAhead), as progress, as Reserve counts it, without charging them
    // again. Never throws. The connection's own thread only.
    void NoteReceived(std::size_t bytes) noexcept;
    // Notes that no more bytes come into what was charged ahead (the body
    // was cut short); its charge stays until the buffer is freed. Never
    // throws. The connection's own thread only.
    void ForgetAhead() noexcept { ahead_.store(0, std::memory_order_relaxed); }
    // Notes that the connection's peer took `bytes` at `now` (written to its
    // socket): progress, as bytes received are. Never throws.
    void NoteDelivered(std::size_t bytes, std::chrono::steady_clock::time_point now) noexcept;
    // Charges `bytes` without asking the budget and without counting them as
    // progress: bytes already counted elsewhere (the copy that a growing body
    // makes of itself), or the part of a body's buffer that never came, just
    // before the buffer is freed whole. Never throws, never ends anyone.
    void Charge(std::size_t bytes) noexcept;
    // Gives back `bytes` charged before. Never throws.
    void Release(std::size_t bytes) noexcept;
    // Notes that the connection received bytes at `now`, whether or not they
    // are charged yet (a header, a body still filling). Never throws.
    void NoteProgress(std::chrono::steady_clock::time_point now) noexcept;
    // True once the connection has received a byte or its peer has taken
    // one; until then the budget never ends it.
    bool exchanged() const { return exchanged_.load(std::memory_order_relaxed); }

    // What this account holds now.
    std::uint64_t reserved() const { return reserved_.load(std::memory_order_relaxed); }
    // True while the budget holds three quarters of its limit or more: memory
    // freed then is better given back to the system than kept for reuse.
    bool UnderPressure() const noexcept {
      if (!budget_) return false;
      const std::uint64_t limit = budget_->limit();
      return limit != 0 && budget_->Reserved() >= limit - limit / 4;
    }
    // The budget's limit (0: none).
    std::uint64_t budget_limit() const { return budget_ ? budget_->limit() : 0; }
    // True once the budget has ended this account.
    bool ended() const { return ended_.load(); }

   private:
    friend class MemoryBudget;
    // Nanoseconds of the steady clock.
    static std::int64_t Now() noexcept;
    // Reserve and Hold: charges `bytes`, as progress when `progress`.
    void Take(std::size_t bytes, bool progress);
    // Counts `bytes` moved at `now_ns` into the step they fall in.
    void CountMoved(std::uint64_t bytes, std::int64_t now_ns) noexcept;
    // Bytes moved in the steps of the window that ends at `now_ns`.
    std::uint64_t MovedInWindow(std::int64_t now_ns) const noexcept;
    // Marks the account as having exchanged bytes with its peer.
    void NoteExchanged() noexcept;

    MemoryBudget* const budget_;
    const std::function<void()> end_connection_;
    std::atomic<std::uint64_t> reserved_{0};
    std::atomic<bool> ended_{false};
    // Progress, for the choice of whom to end (relaxed: a choice may read a
    // moment's mix, never a torn number).
    std::atomic<std::int64_t> last_progress_ns_;    // bytes last received
    std::atomic<std::int64_t> holding_since_ns_;    // the account last went from holding nothing to holding
    std::atomic<std::uint64_t> arrived_{0};         // bytes charged by Reserve, and delivered, ever
    std::atomic<std::uint64_t> arrived_before_holding_{0};  // arrived_ when holding began
    std::atomic<bool> exchanged_{false};
    // Of reserved_, what was charged ahead of bytes still to come (HoldAhead).
    std::atomic<std::uint64_t> ahead_{0};
    // Bytes moved (received or taken) per step of kProgressStep, the last
    // kProgressSteps of them: the step's number in the top bits, its bytes
    // below, so that one atomic word moves to a new step and counts in it.
    std::array<std::atomic<std::uint64_t>, kProgressSteps> moved_{};
  };

  // What all accounts hold now, ended ones included.
  std::uint64_t Reserved() const { return total_.load(std::memory_order_relaxed); }
  std::uint64_t limit() const { return limit_.load(std::memory_order_relaxed); }
  // Changes the limit (0: none) for the charges from now on; what is held
  // already stays, and the next charge beyond the new limit makes room as
  // any other does. Thread safe.
  void SetLimit(std::uint64_t limit_bytes) { limit_.store(limit_bytes, std::memory_order_relaxed); }
  // Accounts ended since the budget was made.
  std::uint64_t EndedAccounts() const { return ended_accounts_.load(std::memory_order_relaxed); }

 private:
  // Ends accounts making less progress than `asking`, least first, until the
  // sum of those not ended fits the limit. Returns false, having ended
  // `asking` too, when that was not enough.
  bool MakeRoom(Account& asking) EXCLUDES(mutex_);
  // Under pressure, at most once every kTrimEvery: gives the memory freed
  // into malloc's arenas back to the system (malloc_trim), since bodies
  // below BodyAllocator's mapped size come from the arenas. Thread safe.
  void GiveBackFreedMemory() EXCLUDES(mutex_);
  static constexpr std::chrono::seconds kTrimEvery{1};
  void Enrol(Account& account) EXCLUDES(mutex_);
  void Withdraw(Account& account) EXCLUDES(mutex_);

  std::atomic<std::uint64_t> limit_;
  std::atomic<std::uint64_t> total_{0};
  std::atomic<std::uint64_t> ended_accounts_{0};
  std::atomic<std::int64_t> last_trim_ns_{0};
  Mutex mutex_;  // held while accounts enrol, withdraw, or are chosen to end
  std::vector<Account*> accounts_ GUARDED_BY(mutex_);
};

}  // namespace tarn
