#include "net/SendQueue.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "wire/ConnectionErrors.h"

namespace tarn {
namespace {

// One sendmsg takes at most this many frames (two parts each).
constexpr std::size_t kFramesPerCall = 8;

std::atomic<std::uint64_t> g_next_queue_id{1};


}  // namespace

SendQueue::SendQueue(int fd, const SendLimits& limits, SendQueueWatcher& pump, MemoryBudget::Account* account,
                     RelayStats* stats, std::atomic<std::uint64_t>& sent, std::function<void(std::exception_ptr)> fail)
    : fd_(fd),
      limits_(limits),
      pump_(pump),
      account_(account),
      stats_(stats),
      sent_(sent),
      fail_(std::move(fail)),
      id_(g_next_queue_id.fetch_add(1, std::memory_order_relaxed)) {}

SendQueue::~SendQueue() {
  std::vector<Entry> dropped;
  MutexLock lock(mutex_);
  dropped = TakeAll();
}

bool SendQueue::Fits(std::size_t size) const {
  const std::uint64_t bound = limits_.max_queue_bytes();
  return entries_.empty() || bound == 0 || queued_bytes_ + size <= bound;
}

std::optional<std::uint64_t> SendQueue::Push(const SharedFrame& frame, WhenFull when_full,
                                             std::optional<std::chrono::steady_clock::time_point> deadline,
                                             const SendFanOut* fan_out) {
  const std::size_t size = frame.size();
  // Charged before it is queued, outside the lock: making room may end other
  // connections (a socket shutdown under the budget's lock), or refuse.
  if (account_) {
    try {
      account_->Hold(size);
    } catch (const MemoryBudgetExceeded&) {
      Fail(std::current_exception());
      return std::nullopt;
    }
  }
  const bool with_company = fan_out && fan_out->has_company();
  std::unique_lock lock(mutex_.native());
  const auto refuse = [&](std::exception_ptr error) NO_THREAD_SAFETY_ANALYSIS -> std::optional<std::uint64_t> {
    if (lock.owns_lock()) lock.unlock();
    if (account_) account_->Release(size);
    if (error) Fail(error);
    return std::nullopt;
  };
  if (closed_ || draining_) return refuse(nullptr);
  if (when_full == WhenFull::kBound && !Fits(size)) {
    // As a direct write would, the giver waits for this receiver, until
    // its deadline (or, with company, until it holds the others back too
    // long).
    if (std::exception_ptr error = AwaitRoom(lock, size, deadline, with_company ? fan_out : nullptr)) {
      return refuse(error);
    }
    if (closed_) return refuse(nullptr);
    if (!Fits(size)) return refuse(std::make_exception_ptr(SendNotCompleted(limits_.send_timeout())));
  }
  const auto now = std::chrono::steady_clock::now();
  if (entries_.empty()) front_since_ = now;
  entries_.push_back(Entry{.frame = frame, .written = 0, .queued_at = now});
  queued_bytes_ += size;
  pushed_end_ += size;
  const std::uint64_t end = pushed_end_;
  if (writer_ != Writer::kIdle) return end;  // the writer or the pump takes it from here
  writer_ = Writer::kWriting;
  // A receiver that has taken all before this frame and whose socket is
  // momentarily full is usually about to take it: the giver waits for it a
  // moment in the kernel (kGiverWait), as cheap as a direct write, before
  // leaving the rest to the pump. Never for a reply; with company, for its
  // share of the time only.
  const bool giver_may_wait = when_full == WhenFull::kBound && entries_.size() == 1 &&
                              (!with_company || MayGiverWait(fan_out->size(), now));
  lock.unlock();
  const std::chrono::steady_clock::duration waited = WriteNow(giver_may_wait);
  if (with_company && waited.count() > 0) {
    MutexLock spend(mutex_);
    giver_wait_left_ -= waited;
  }
  return end;
}

bool SendQueue::MayGiverWait(std::size_t company, std::chrono::steady_clock::time_point now) {
  // Earned as time passes, this receiver's part of the share.
  const auto earned = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      (now - giver_wait_at_) * (kGiverWaitShare / static_cast<double>(std::max<std::size_t>(company, 1))));
  giver_wait_at_ = now;
  giver_wait_left_ = std::min<std::chrono::steady_clock::duration>(giver_wait_left_ + earned, kGiverWait);
  return giver_wait_left_.count() > 0;
}

std::exception_ptr SendQueue::AwaitRoom(std::unique_lock<std::mutex>& lock, std::size_t size,
                                        std::optional<std::chrono::steady_clock::time_point> deadline,
                                        const SendFanOut* fan_out) {
  const auto room_or_closed = [this, size]() NO_THREAD_SAFETY_ANALYSIS { return closed_ || Fits(size); };
  const bool counts_holdback = fan_out && limits_.max_holdback().count() > 0;
  if (!counts_holdback) {
    if (deadline) {
      changed_.wait_until(lock, *deadline, room_or_closed);
    } else {
      changed_.wait(lock, room_or_closed);
    }
    return nullptr;
  }
  // In slices, so that the time it holds the others back is counted while
  // it lasts, not only once the wait is over.
  auto since = std::chrono::steady_clock::now();
  for (;;) {
    auto until = since + kHoldbackCheck;
    if (deadline) until = std::min(until, *deadline);
    changed_.wait_until(lock, until, room_or_closed);
    const auto now = std::chrono::steady_clock::now();
    if (closed_) return nullptr;
    // The others' locks are taken one at a time, never under this one.
    lock.unlock();
    if (fan_out->ChargeHoldback(*this, size, now - since)) {
      std::exception_ptr error = HoldbackError();
      lock.lock();
      return error;
    }
    lock.lock();
    if (room_or_closed() || (deadline && now >= *deadline)) return nullptr;
    since = now;
  }
}

bool SendQueue::CaughtUp() const {
  {
    MutexLock lock(mutex_);
    if (closed_ || !entries_.empty()) return false;
  }
  // Nothing queued; and its socket takes bytes: it has read what it was
  // given, or nearly.
  pollfd writable{.fd = fd_, .events = POLLOUT, .revents = 0};
  return ::poll(&writable, 1, 0) > 0 && (writable.revents & POLLOUT) != 0;
}

bool SendQueue::Behind(std::size_t size) const {
  MutexLock lock(mutex_);
  const std::uint64_t bound = limits_.max_queue_bytes();
  // No room for the frame, or half the bound or more waiting: a viewer that
  // reads a frame now and then keeps its queue near full and has room only
  // for moments, so that the giver waits for each such viewer in turn.
  return !closed_ && (!Fits(size) || (bound > 0 && queued_bytes_ * 2 >= bound));
}

bool SendQueue::AddHoldback(std::chrono::steady_clock::duration waited, std::chrono::steady_clock::time_point now) {
  const std::chrono::seconds limit = limits_.max_holdback();
  MutexLock lock(mutex_);
  if (failed_) return false;  // ending already
  const std::chrono::duration<double> forgiven = (now - holdback_at_) * kHoldbackTolerance;
  holdback_ = std::max(holdback_ - forgiven, std::chrono::duration<double>(0)) + waited;
  holdback_at_ = now;
  // Held back all the time, it reaches the limit after `limit`.
  return limit.count() > 0 && holdback_ >= limit * (1 - kHoldbackTolerance);
}

std::exception_ptr SendQueue::HoldbackError() const {
  const std::chrono::seconds limit = limits_.max_holdback();
  MutexLock lock(mutex_);
  return std::make_exception_ptr(ReceiverLagging(
      "다른 시청자를 " + std::to_string(limit.count()) + "초 동안 기다리게 했습니다(MAX_VIEWER_HOLDBACK_SECONDS), 대기 " +
      std::to_string(queued_bytes_) + "바이트"));
}

bool SendFanOut::ChargeHoldback(SendQueue& waiting, std::size_t size,
                                std::chrono::steady_clock::duration waited) const {
  const bool others_wait = std::any_of(receivers_.begin(), receivers_.end(), [&](const SendQueue* receiver) {
    return receiver != &waiting && receiver->CaughtUp();
  });
  if (!others_wait) return false;  // all are behind: the giver is faster than anyone reads
  const auto now = std::chrono::steady_clock::now();
  bool waiting_ends = false;
  for (SendQueue* receiver : receivers_) {
    // Those behind as well hold the others back just as much: they would
    // keep the giver waiting next.
    if (receiver != &waiting && !receiver->Behind(size)) continue;
    if (!receiver->AddHoldback(waited, now)) continue;
    if (receiver == &waiting) {
      waiting_ends = true;
    } else {
      receiver->Fail(receiver->HoldbackError());
    }
  }
  return waiting_ends;
}

std::chrono::steady_clock::duration SendQueue::WriteNow(bool may_wait) {
  int flags = MSG_DONTWAIT | MSG_NOSIGNAL;
  std::chrono::steady_clock::duration waited{};
  for (;;) {
    iovec parts[2 * kFramesPerCall];
    std::size_t part_count = 0;
    std::size_t wanted = 0;
    {
      std::vector<Entry> dropped;
      MutexLock lock(mutex_);
      if (closed_ || entries_.empty()) {
        writer_ = Writer::kIdle;
        if (closed_) dropped = TakeAll();
        changed_.notify_all();
        return waited;
      }
      // Only the writer takes entries off the queue, and a deque keeps its
      // elements in place as others are added: the parts stay valid
      // without the lock.
      for (std::size_t i = 0; i < entries_.size() && i < kFramesPerCall; ++i) {
        const Entry& entry = entries_[i];
        std::size_t skip = entry.written;
        for (const auto part : {entry.frame.head(), entry.frame.body()}) {
          if (skip >= part.size()) {
            skip -= part.size();
            continue;
          }
          parts[part_count++] = {const_cast<std::uint8_t*>(part.data() + skip), part.size() - skip};
          wanted += part.size() - skip;
          skip = 0;
        }
      }
    }
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = part_count;
    ssize_t sent;
    const bool blocking = (flags & MSG_DONTWAIT) == 0;
    const auto began = blocking ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
    do {
      sent = ::sendmsg(fd_, &message, flags);
    } while (sent < 0 && errno == EINTR);
    if (blocking) waited = std::chrono::steady_clock::now() - began;

    flags = MSG_DONTWAIT | MSG_NOSIGNAL;
    if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      const int code = errno;
      {
        MutexLock lock(mutex_);
        writer_ = Writer::kIdle;
      }
      Fail(std::make_exception_ptr(SocketError(code, std::strerror(code))));
      return waited;
    }
    const std::size_t taken = sent > 0 ? static_cast<std::size_t>(sent) : 0;
    if (taken > 0) {
      const auto now = std::chrono::steady_clock::now();
      sent_.fetch_add(taken, std::memory_order_relaxed);
      if (stats_) stats_->bytes_sent.fetch_add(taken, std::memory_order_relaxed);
      if (account_) account_->NoteDelivered(taken, now);
      // The bodies of the frames written whole, freed after the lock is let
      // go (at most one a frame of the call).
      std::array<std::shared_ptr<const void>, kFramesPerCall> done;
      std::size_t done_count = 0;
      MutexLock lock(mutex_);
      std::size_t left = taken;
      std::size_t done_bytes = 0;
      while (left > 0) {
        Entry& front = entries_.front();
        const std::size_t remaining = front.frame.size() - front.written;
        if (left < remaining) {
          front.written += left;
          queued_bytes_ -= left;
          break;
        }
        left -= remaining;
        queued_bytes_ -= remaining;
        done_bytes += front.frame.size();
        done[done_count++] = front.frame.ReleaseBody();
        entries_.pop_front();
        front_since_ = now;
      }
      if (account_ && done_bytes > 0) account_->Release(done_bytes);
      changed_.notify_all();
    }
    if (taken < wanted && may_wait) {
      // Once: a blocking send, which the socket's SO_SNDTIMEO (kGiverWait)
      // bounds.
      may_wait = false;
      flags = MSG_NOSIGNAL;
      continue;
    }
    if (taken < wanted) {
      // The socket is full: the pump goes on once it drains.
      {
        std::vector<Entry> dropped;
        MutexLock lock(mutex_);
        if (closed_) {
          writer_ = Writer::kIdle;
          dropped = TakeAll();
          changed_.notify_all();
          return waited;
        }
        writer_ = Writer::kArmed;
      }
      pump_.Watch(*this, fd_);
      return waited;
    }
  }
}

void SendQueue::OnWritable() {
  {
    MutexLock lock(mutex_);
    if (writer_ != Writer::kArmed) return;
    writer_ = Writer::kWriting;
  }
  WriteNow(false);
}

bool SendQueue::CheckOverdue(std::chrono::steady_clock::time_point now) {
  std::exception_ptr error;
  {
    MutexLock lock(mutex_);
    if (closed_ || entries_.empty()) return false;
    // The send time-out bounds the write of the frame in front, from when
    // it came to the front (a frame behind a slow one is not charged for
    // the wait); the lag limit, the age of the oldest frame.
    const std::chrono::seconds timeout = limits_.send_timeout();
    const std::chrono::seconds lag = limits_.max_lag();
    if (timeout.count() > 0 && now - front_since_ >= timeout) {
      error = std::make_exception_ptr(SendNotCompleted(timeout));
    } else if (lag.count() > 0 && now - entries_.front().queued_at >= lag) {
      error = std::make_exception_ptr(ReceiverLagging(
          std::to_string(lag.count()) + "초 넘게 뒤처졌습니다(MAX_RECEIVER_LAG_SECONDS), 대기 " +
          std::to_string(queued_bytes_) + "바이트"));
    } else {
      return true;
    }
  }
  Fail(error);
  return false;
}

void SendQueue::Close() {
  std::vector<Entry> dropped;
  MutexLock lock(mutex_);
  closed_ = true;
  if (writer_ != Writer::kWriting) dropped = TakeAll();
  changed_.notify_all();
}

bool SendQueue::Drain(std::optional<std::chrono::steady_clock::time_point> deadline) {
  std::unique_lock lock(mutex_.native());
  draining_ = true;
  const auto done = [this]() NO_THREAD_SAFETY_ANALYSIS { return closed_ || entries_.empty(); };
  if (deadline) {
    changed_.wait_until(lock, *deadline, done);
  } else {
    changed_.wait(lock, done);
  }
  return [this]() NO_THREAD_SAFETY_ANALYSIS { return entries_.empty(); }();
}

void SendQueue::Fail(std::exception_ptr error) {
  {
    std::vector<Entry> dropped;
    MutexLock lock(mutex_);
    if (failed_) return;
    failed_ = true;
    closed_ = true;
    if (writer_ != Writer::kWriting) dropped = TakeAll();
    changed_.notify_all();
  }
  fail_(std::move(error));
}

std::vector<SendQueue::Entry> SendQueue::TakeAll() {
  std::vector<Entry> taken;
  if (entries_.empty()) return taken;  // no allocation on the common path
  std::uint64_t held = 0;
  for (const Entry& entry : entries_) held += entry.frame.size();
  queued_bytes_ = 0;
  if (account_) account_->Release(held);
  taken.assign(std::make_move_iterator(entries_.begin()), std::make_move_iterator(entries_.end()));
  entries_.clear();
  return taken;
}

SendQueueState SendQueue::State() const {
  MutexLock lock(mutex_);
  SendQueueState state{.frames = entries_.size(), .bytes = queued_bytes_};
  if (!entries_.empty()) state.oldest_age = std::chrono::steady_clock::now() - entries_.front().queued_at;
  return state;
}

}  // namespace tarn
