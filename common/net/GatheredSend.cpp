#include "net/GatheredSend.h"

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

}  // namespace tarn
