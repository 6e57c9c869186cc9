// What waits to be written to one peer: frames in the order they were given,
// each written whole, never interleaved with another.
//
// A frame is written at once on the giving thread: most frames fit the
// socket and cost one sendmsg, as a direct write would, and for a receiver
// that had taken everything before the frame the giver waits for the socket
// a moment (kGiverWait, one blocking send). What the socket does not take
// then stays queued, and the pump writes it as the socket drains; the giver
// goes on. The queue is bounded (max_queue_bytes, though a queue holding
// nothing takes any one frame): a giver whose frame does not fit waits for
// room until its deadline. A frame not written whole within the send time-out
// of being queued ends the receiver, and so does, under a lag limit, a frame
// that has waited longer than the limit.
//
// A receiver with company (a SendFanOut: one of several viewers a host's
// frame goes to) is not its room's pace alone. The giver waits for its socket
// for a share of each second only (kGiverWaitShare, split among the
// receivers), and the time the giver waits for room in its full queue while
// another receiver of the frame is caught up counts as holding that one back.
// Whoever holds the others back for max_holdback in all (less a tolerance:
// kHoldbackTolerance of the time is forgiven) is ended. Receivers that are
// all behind (a host faster than anyone reads) hold nobody back.
//
// The bytes queued are charged to the receiving connection's account of the
// memory budget (MemoryBudget::Account::Hold) until they are written; what the
// peer takes counts as that account's progress.
//
// Thread safety: every public method is thread safe. Lock order: the queue's
// lock is taken after a relay's room lock and the peer list lock, and nothing
// is taken under it (the budget and the pump are called outside it).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/Mutex.h"
#include "limits/MemoryBudget.h"
#include "stats/RelayStats.h"
#include "wire/SharedFrame.h"

namespace tarn {

class SendQueue;

// What a queue needs of the thread that writes for it (SendPump): to be
// called back once its socket can take bytes again. The queue knows only
// this; the pump is built on the queue, not the other way round.
class SendQueueWatcher {
 public:
  // Asks for queue.OnWritable() once the socket `fd` can take bytes, and for
  // queue.CheckOverdue() from time to time until the queue is forgotten.
  // Thread safe; called outside the queue's lock.
  virtual void Watch(SendQueue& queue, int fd) = 0;

 protected:
  ~SendQueueWatcher() = default;
};

// The limits of writes to peers. A SendLimits is read at every write, so a
// change (a reload) reaches open connections at once.
class SendLimits {
 public:
  struct Values {
    // A frame not written whole this long after it was given fails (0: no
    // bound), and so does a wait for a peer to take its replies.
    std::chrono::seconds send_timeout{30};
    // Bytes one receiver's queue may hold (0: no bound).
    std::uint64_t max_queue_bytes = std::uint64_t{4} << 20;
    // > 0: a receiver whose oldest frame has waited this long is ended.
    std::chrono::seconds max_lag{0};
    // > 0: a receiver with company whose full queue has kept the giver
    // waiting this long while another receiver was caught up is ended.
    std::chrono::seconds max_holdback{2};
  };
  explicit SendLimits(const Values& values) { Set(values); }
  // Thread safe.
  void Set(const Values& values) {
    send_timeout_.store(values.send_timeout.count(), std::memory_order_relaxed);
    max_queue_bytes_.store(values.max_queue_bytes, std::memory_order_relaxed);
    max_lag_.store(values.max_lag.count(), std::memory_order_relaxed);
    max_holdback_.store(values.max_holdback.count(), std::memory_order_relaxed);
  }
  std::chrono::seconds send_timeout() const { return std::chrono::seconds(send_timeout_.load(std::memory_order_relaxed)); }
  std::uint64_t max_queue_bytes() const { return max_queue_bytes_.load(std::memory_order_relaxed); }
  std::chrono::seconds max_lag() const { return std::chrono::seconds(max_lag_.load(std::memory_order_relaxed)); }
  std::chrono::seconds max_holdback() const {
    return std::chrono::seconds(max_holdback_.load(std::memory_order_relaxed));
  }

 private:
  std::atomic<std::int64_t> send_timeout_{0};
  std::atomic<std::uint64_t> max_queue_bytes_{0};
  std::atomic<std::int64_t> max_lag_{0};
  std::atomic<std::int64_t> max_holdback_{0};
};

// What a queue holds at one moment.
struct SendQueueState {
  std::size_t frames = 0;
  std::uint64_t bytes = 0;  // not yet written
  std::chrono::steady_clock::duration oldest_age{};  // of the frame queued longest (0: none)
};

// The receivers that one giver passes the same frame to, one after the
// other: a host's frame and the viewers of its room. Lets each receiver's
// queue see the others while the giver waits for it. Made by the giver for
// one frame and used on its thread only; every queue must outlive it.
class SendFanOut {
 public:
  explicit SendFanOut(std::vector<SendQueue*> receivers) : receivers_(std::move(receivers)) {}

  // Whether a receiver of the frame has others beside it.
  bool has_company() const { return receivers_.size() > 1; }
  std::size_t size() const { return receivers_.size(); }

 private:
  friend class SendQueue;
  // The giver has waited `waited` for room for a frame of `size` bytes in
  // `waiting`'s full queue. When another receiver is caught up, that time is
  // charged to `waiting` and to every other receiver that is behind too (its
  // queue has no room for the frame either, or is half full), and those past their limit are
  // ended. Returns whether `waiting` must end. Called outside every queue's
  // lock.
  bool ChargeHoldback(SendQueue& waiting, std::size_t size, std::chrono::steady_clock::duration waited) const;

  std::vector<SendQueue*> receivers_;
};

class SendQueue {
 public:
  // How long a giver may wait in the kernel for a receiver that had taken
  // everything before its frame; the connection sets the socket's SO_SNDTIMEO
  // to it.
  static constexpr std::chrono::milliseconds kGiverWait{100};
  // With company, the giver waits for the sockets of the receivers of one
  // frame at most this share of the time in all: each receiver's share is
  // this divided among them, earned as time passes, at most kGiverWait ahead.
  static constexpr double kGiverWaitShare = 0.1;
  // Of the time a receiver holds the others back, this share is forgiven: a
  // viewer that costs the others less than that, however long, is never
  // ended for it, and one that holds them back all the time is ended after
  // max_holdback.
  static constexpr double kHoldbackTolerance = 0.25;
  // How often a giver waiting for room in a queue with company looks whether
  // the others are caught up.
  static constexpr std::chrono::milliseconds kHoldbackCheck{50};

  // `fd`: the connection's socket; `sent`: where the bytes handed to the
  // kernel are added as they go. `fail` is called, once, from whichever
  // thread finds that the receiver must end (a failed or overdue write, the
  // lag limit, the budget), after the queue has been closed; it must end the
  // connection (a reset) and must not call back into the queue. Every pointer
  // must outlive the queue; `account`, `stats` may be null.
  SendQueue(int fd, const SendLimits& limits, SendQueueWatcher& pump, MemoryBudget::Account* account, RelayStats* stats,
            std::atomic<std::uint64_t>& sent, std::function<void(std::exception_ptr)> fail);
  // Close() and the pump's Forget must have run (Connection does both).
  ~SendQueue();
  SendQueue(const SendQueue&) = delete;
  SendQueue& operator=(const SendQueue&) = delete;

  // How Push treats a frame that does not fit a full queue.
  enum class WhenFull {
    kBound,    // wait for room until `deadline`
    kUnbound,  // queue it anyway (replies, which have a bound of their own)
  };
  // Queues `frame` and writes what the socket takes now, waiting for the
  // socket a moment at most (see kGiverWait). Returns the stream position
  // just after the frame, or nothing when the queue is closed (the receiver
  // is ending: the frame is dropped quietly) or the receiver was ended for it
  // (see fail). `fan_out`, when given, holds this queue and the others the
  // giver passes the same frame to.
  std::optional<std::uint64_t> Push(const SharedFrame& frame, WhenFull when_full,
                                    std::optional<std::chrono::steady_clock::time_point> deadline,
                                    const SendFanOut* fan_out = nullptr) EXCLUDES(mutex_);

  // Refuses every frame from now on and drops what is queued (a frame being
  // written goes on to its end). Idempotent.
  void Close() EXCLUDES(mutex_);
  // Refuses every frame from now on and waits until what is queued is
  // written, the queue is closed, or `deadline` passes. True when all of it
  // was written.
  bool Drain(std::optional<std::chrono::steady_clock::time_point> deadline) EXCLUDES(mutex_);

  // For the pump: the socket can take bytes again.
  void OnWritable() EXCLUDES(mutex_);
  // For the pump: ends the receiver when its oldest frame is overdue (the
  // send time-out, or the lag limit when set). Returns whether frames are
  // still waiting.
  bool CheckOverdue(std::chrono::steady_clock::time_point now) EXCLUDES(mutex_);

  SendQueueState State() const EXCLUDES(mutex_);
  // The number the pump knows this queue by (never reused in a process).
  std::uint64_t id() const { return id_; }

 private:
  struct Entry {
    SharedFrame frame;
    std::size_t written = 0;  // of this frame
    std::chrono::steady_clock::time_point queued_at;
  };
  // Who may write the queue's front: nobody needs to (idle), the thread that
  // set kWriting, or the pump once the socket is writable (kArmed).
  enum class Writer : std::uint8_t { kIdle, kWriting, kArmed };

  friend class SendFanOut;

  // Writes as much as the socket takes now; the caller has set kWriting.
  // `may_wait`: once the socket is full, wait for it once in a blocking send
  // (SO_SNDTIMEO, kGiverWait) before handing over. On leaving, the queue is
  // idle, armed with the pump, or closed. Returns how long the blocking send
  // took (zero without one).
  std::chrono::steady_clock::duration WriteNow(bool may_wait) EXCLUDES(mutex_);
  // Waits for room for a frame of `size` bytes until `deadline`; with
  // company, charges the wait to whoever holds the others back (SendFanOut).
  // Returns the error the receiver must end with, if any (none: room made,
  // closed, or the deadline passed).
  std::exception_ptr AwaitRoom(std::unique_lock<std::mutex>& lock, std::size_t size,
                               std::optional<std::chrono::steady_clock::time_point> deadline,
                               const SendFanOut* fan_out) NO_THREAD_SAFETY_ANALYSIS;
  // Whether the receiver has taken all it was given and its socket has room:
  // it waits for the giver. For the other receivers of a fan-out.
  bool CaughtUp() const EXCLUDES(mutex_);
  // Whether a frame of `size` bytes would not fit now, or half its bound
  // or more waits.
  bool Behind(std::size_t size) const EXCLUDES(mutex_);
  // Adds `waited` (at `now`) to the time it has held others back, less the
  // tolerance since it was last charged; returns whether that passes the
  // limit.
  bool AddHoldback(std::chrono::steady_clock::duration waited, std::chrono::steady_clock::time_point now)
      EXCLUDES(mutex_);
  // The error a receiver ended for holding others back is ended with.
  std::exception_ptr HoldbackError() const EXCLUDES(mutex_);
  // Whether the giver may wait for the socket now, for a receiver with
  // `company` others beside it; spends nothing.
  bool MayGiverWait(std::size_t company, std::chrono::steady_clock::time_point now) NO_THREAD_SAFETY_ANALYSIS;
  // Closes the queue for a receiver that must end and reports it (fail).
  void Fail(std::exception_ptr error) EXCLUDES(mutex_);
  // Takes what is queued off the queue, giving back its charge; the caller
  // frees it after letting the lock go (a frame's last holder may free a
  // whole peer). Not while kWriting.
  std::vector<Entry> TakeAll() REQUIRES(mutex_);
  // Whether a frame of `size` bytes fits now.
  bool Fits(std::size_t size) const REQUIRES(mutex_);

  const int fd_;
  const SendLimits& limits_;
  SendQueueWatcher& pump_;
  MemoryBudget::Account* const account_;
  RelayStats* const stats_;
  std::atomic<std::uint64_t>& sent_;
  const std::function<void(std::exception_ptr)> fail_;
  const std::uint64_t id_;

  mutable Mutex mutex_;
  std::condition_variable changed_;  // room made, all written, or closed
  std::deque<Entry> entries_ GUARDED_BY(mutex_);
  std::uint64_t queued_bytes_ GUARDED_BY(mutex_) = 0;  // of entries_, not yet written
  std::uint64_t pushed_end_ GUARDED_BY(mutex_) = 0;    // stream position after the last frame queued
  // When the frame in front came to the front: its write is timed from then.
  std::chrono::steady_clock::time_point front_since_ GUARDED_BY(mutex_);
  Writer writer_ GUARDED_BY(mutex_) = Writer::kIdle;
  bool closed_ GUARDED_BY(mutex_) = false;
  bool draining_ GUARDED_BY(mutex_) = false;  // Drain: no new frame, what is queued still goes
  bool failed_ GUARDED_BY(mutex_) = false;  // fail_ was called, or is about to be
  // With company: the giver's wait for the socket that this receiver may
  // still take (may fall below zero by one wait), as of giver_wait_at_.
  std::chrono::steady_clock::duration giver_wait_left_ GUARDED_BY(mutex_) = kGiverWait;
  std::chrono::steady_clock::time_point giver_wait_at_ GUARDED_BY(mutex_);
  // The time it has held others back (SendFanOut), as of holdback_at_.
  std::chrono::duration<double> holdback_ GUARDED_BY(mutex_){0};
  std::chrono::steady_clock::time_point holdback_at_ GUARDED_BY(mutex_);
};

}  // namespace tarn
