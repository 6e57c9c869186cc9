/*
 * Carries frames over one socket, with a buffered read side for the owning thread and a locked
 * write side for the others. WaitForMessage and ReadExact share the read buffer and refill it
 * through Receive, which first enforces the join deadline while one is set. Shutdown is how a
 * failed write or the memory budget ends the connection, and ThrowClosed then tells a budget
 * ending from an ordinary one.
 */
#include "Connection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "ConnectionErrors.h"
#include "GatheredSend.h"

namespace tarn {
namespace {

[[noreturn]] void ThrowSocketError(int code) { throw SocketError(code, std::strerror(code)); }

std::string PeerAddress(int fd) {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0) return "0.0.0.0";
  char text[INET6_ADDRSTRLEN] = {};
  if (storage.ss_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&storage)->sin_addr, text, sizeof text);
  } else if (storage.ss_family == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&storage)->sin6_addr, text, sizeof text);
  }
  return text;
}

}  // namespace

// The closer is initialised right after fd_, so the socket is closed even if a later member's
// initialisation throws.
Connection::Connection(int fd, const ConnectionOptions& options)
    : fd_(fd),
      send_timeout_(options.send_timeout),
      stats_(options.stats),
      address_(PeerAddress(fd)),
      read_buffer_(new std::uint8_t[kReadBufferBytes]),
      join_grace_(options.join_grace),
      account_(options.budget, [this] { Shutdown(); }) {
  if (join_grace_.count() > 0) join_deadline_ = std::chrono::steady_clock::now() + join_grace_;
  const int on = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  ::setsockopt(fd_, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  if (send_timeout_.count() > 0) {
    timeval timeout{};
    timeout.tv_sec = static_cast<time_t>(send_timeout_.count());
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  }
}

Connection::SocketCloser::~SocketCloser() { ::close(fd); }

// Needs join_deadline_ to be set. The deadline is a fixed point in time, so a peer that sends a
// byte now and then does not extend it.
void Connection::AwaitJoinDeadline() {
  for (;;) {
    // Rounding up keeps a remainder such as 0.4 ms from counting as expired.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*join_deadline_ - std::chrono::steady_clock::now());
    if (left.count() <= 0) throw JoinGraceExpired(join_grace_.count());
    pollfd wanted{.fd = fd_, .events = POLLIN, .revents = 0};
    // The cap keeps the value within int; a grace of 90 seconds is waited out as 60 and then about
    // 30.
    const int ready = ::poll(&wanted, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 60'000)));
    // A hang-up or socket error also counts as ready, and the recv that follows reports it.
    if (ready > 0) return;
    if (ready < 0 && errno != EINTR) ThrowSocketError(errno);
  }
}

void Connection::ThrowClosed() const {
  if (account_.ended()) throw MemoryBudgetExceeded(account_.reserved(), account_.budget_limit());
  throw ConnectionClosed();
}

std::size_t Connection::Receive(std::uint8_t* out, std::size_t size) {
  if (join_deadline_) AwaitJoinDeadline();
  for (;;) {
    const ssize_t got = ::recv(fd_, out, size, 0);
    if (got >= 0) {
      if (stats_) stats_->bytes_received.fetch_add(static_cast<std::uint64_t>(got), std::memory_order_relaxed);
      return static_cast<std::size_t>(got);
    }
    if (errno != EINTR) ThrowSocketError(errno);
  }
}

bool Connection::WaitForMessage() {
  // A connection shut down on this side (a refusal, the budget, a stop) takes
  // no further message, not even one already received.
  if (IsShutDown()) {
    if (account_.ended()) ThrowClosed();
    return false;
  }
  // The last receive may have brought in the start of this message too, so the socket is not asked
  // while bytes remain.
  if (read_begin_ < read_end_) return true;
  read_begin_ = 0;
  read_end_ = Receive(read_buffer_.get(), kReadBufferBytes);
  if (read_end_ == 0 && account_.ended()) ThrowClosed();  // ended by the budget, not by the peer
  return read_end_ > 0;
}

// After the first copy either the request is met or the buffer is empty, so receiving straight
// into `out` cannot skip buffered bytes. With 1,000 bytes buffered and 40,000 wanted, 39,000
// remain; these go directly to `out` until fewer than 16,384 are left, and the rest passes through
// the buffer.
void Connection::ReadExact(std::uint8_t* out, std::size_t size) {
  const std::size_t buffered = std::min(size, read_end_ - read_begin_);
  std::memcpy(out, read_buffer_.get() + read_begin_, buffered);
  read_begin_ += buffered;
  out += buffered;
  size -= buffered;

  while (size >= kReadBufferBytes) {  // large bodies go straight to their place
    const std::size_t got = Receive(out, size);
    if (got == 0) ThrowClosed();
    out += got;
    size -= got;
  }
  while (size > 0) {
    read_begin_ = 0;
    // This may bring in more than is wanted; the surplus stays between read_begin_ and read_end_
    // for the next read.
    read_end_ = Receive(read_buffer_.get(), kReadBufferBytes);
    if (read_end_ == 0) ThrowClosed();
    const std::size_t take = std::min(size, read_end_);
    std::memcpy(out, read_buffer_.get(), take);
    read_begin_ = take;
    out += take;
    size -= take;
  }
}

void Connection::Write(const OutFrame& frame) {
  MutexLock lock(write_mutex_);
  const int code = SendGathered(fd_, frame.head(), frame.body());
  if (code == 0) {
    if (stats_) stats_->bytes_sent.fetch_add(frame.size(), std::memory_order_relaxed);
    return;
  }
  Shutdown();  // a frame cut short leaves the stream out of step
  if (code == EAGAIN || code == EWOULDBLOCK) {
    throw SocketError(ETIMEDOUT, "Send made no progress for " + std::to_string(send_timeout_.count()) + " seconds");
  }
  ThrowSocketError(code);
}

// Takes no lock, so it can run inside Write, which holds write_mutex_, and can also break off
// another thread's blocked write. The flag is set first, so a thread woken by the socket call
// already finds IsShutDown true.
void Connection::Shutdown() {
  shut_down_.store(true);
  ::shutdown(fd_, SHUT_RDWR);
}

}  // namespace tarn
