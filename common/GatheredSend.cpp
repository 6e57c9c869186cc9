#include "GatheredSend.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>

namespace tarn {
namespace {

// The parts still to send: the unsent end of the head and the body.
class Parts {
 public:
  Parts(std::span<const std::uint8_t> head, std::span<const std::uint8_t> body)
      : parts_{{const_cast<std::uint8_t*>(head.data()), head.size()},
               {const_cast<std::uint8_t*>(body.data()), body.size()}},
        count_(body.empty() ? 1 : 2) {}

  bool done() const { return count_ == 0; }

  // One sendmsg of what is left; the bytes it took, or -1 with errno set.
  ssize_t SendOnce(int fd, int flags) {
    msghdr message{};
    message.msg_iov = next_;
    message.msg_iovlen = static_cast<std::size_t>(count_);
    return ::sendmsg(fd, &message, flags | MSG_NOSIGNAL);
  }

  // Steps over what went out: whole parts, then the start of the next.
  void Consume(std::size_t sent) {
    while (count_ > 0 && sent >= next_->iov_len) {
      sent -= next_->iov_len;
      ++next_;
      --count_;
    }
    if (count_ > 0) {
      next_->iov_base = static_cast<std::uint8_t*>(next_->iov_base) + sent;
      next_->iov_len -= sent;
    }
  }

 private:
  iovec parts_[2];
  iovec* next_ = parts_;
  int count_;
};

// Lets the next blocking send on `fd` wait until `deadline` at most (none:
// for ever). A blocking send counts its waits together, so one call can wait
// for room many times without a system call per wait. Returns false when the
// deadline has passed.
bool BoundNextSend(int fd, const std::optional<std::chrono::steady_clock::time_point>& deadline) {
  timeval timeout{};
  if (deadline) {
    const auto left = std::chrono::ceil<std::chrono::microseconds>(*deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    timeout.tv_sec = static_cast<time_t>(left.count() / 1'000'000);
    timeout.tv_usec = static_cast<suseconds_t>(left.count() % 1'000'000);
  }
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  return true;
}

}  // namespace

int SendGathered(int fd, std::span<const std::uint8_t> head, std::span<const std::uint8_t> body) {
  Parts parts(head, body);
  while (!parts.done()) {
    const ssize_t sent = parts.SendOnce(fd, 0);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    parts.Consume(static_cast<std::size_t>(sent));
  }
  return 0;
}

int SendGatheredBy(int fd, std::span<const std::uint8_t> head, std::span<const std::uint8_t> body,
                   std::optional<std::chrono::steady_clock::time_point> deadline, std::atomic<std::uint64_t>& sent) {
  Parts parts(head, body);
  // First without waiting: most frames fit, and cost this one call.
  int flags = MSG_DONTWAIT;
  while (!parts.done()) {
    const ssize_t took = parts.SendOnce(fd, flags);
    if (took >= 0) {
      sent.fetch_add(static_cast<std::uint64_t>(took), std::memory_order_relaxed);
      parts.Consume(static_cast<std::size_t>(took));
      if (parts.done()) return 0;
    } else if (errno == EINTR) {
      continue;
    } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
      return errno;
    }
    // The socket is full: wait in the kernel, no longer than the time left.
    if (!BoundNextSend(fd, deadline)) return ETIMEDOUT;
    flags = 0;
  }
  return 0;
}

}  // namespace tarn
