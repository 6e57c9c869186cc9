#include "net/Connection.h"

#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "net/SendPump.h"
#include "wire/ConnectionErrors.h"

namespace tarn {
namespace {

[[noreturn]] void ThrowSocketError(int code) { throw SocketError(code, std::strerror(code)); }

// A frame written for a message that its thread has been forwarding for
// longer than the send time-out still gets this long (or the time-out, if
// shorter) at a receiver with room for it.
constexpr std::chrono::seconds kLeastSendTime{1};

// Per thread: whether it reads messages (has called WaitForMessage), and when
// it first wrote for the message it is handling now. Every wait for room in a
// receiver's full queue for one message shares the time-out counted from
// that first write, so a host is held up for its viewers no longer than the
// time-out (kLeastSendTime aside), however many of them stall in turn.
thread_local bool t_reads_messages = false;
thread_local std::optional<std::chrono::steady_clock::time_point> t_first_write;

// How often AwaitRepliesRead looks again, at first and at most.
constexpr std::chrono::milliseconds kFirstReplyCheck{2};
constexpr std::chrono::milliseconds kLastReplyCheck{100};

// The peer's port of `fd` (IPv4 or IPv6); 0 when the socket can no longer say.
std::uint16_t RemotePort(int fd) {
  sockaddr_storage peer{};
  socklen_t size = sizeof peer;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) != 0) return 0;
  if (peer.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(peer).sin_port);
  if (peer.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(peer).sin6_port);
  return 0;
}

// The limits of `options`: the live ones when given, else fixed ones.
std::shared_ptr<const SendLimits> LimitsOf(const ConnectionOptions& options) {
  if (options.live_limits) return options.live_limits;
  return std::make_shared<const SendLimits>(options.send_limits());
}

}  // namespace

Connection::Connection(int fd, std::string address, const ConnectionOptions& options)
    : fd_(fd),
      limits_(LimitsOf(options)),
      stats_(options.stats),
      address_(std::move(address)),
      remote_port_(RemotePort(fd)),
      read_buffer_(new std::uint8_t[kReadBufferBytes]),
      join_grace_(options.join_grace),
      pump_(options.pump ? *options.pump : SendPump::Process()),
      send_queue_(fd_, *limits_, pump_, &account_, stats_, written_,
                  [this](std::exception_ptr error) { EndForSendFailure(std::move(error)); }),
      // Called under the budget's lock: only the socket is shut down there (a
      // frame freed with the queue may free a whole peer, whose account
      // would then withdraw under that lock); its own thread closes the rest.
      account_(options.budget, [this] { ShutdownSocket(); }) {
  if (join_grace_.count() > 0) join_deadline_ = std::chrono::steady_clock::now() + join_grace_;
  const int on = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  ::setsockopt(fd_, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  // Only the giver's one blocking send waits on the socket (SendQueue).
  const timeval giver_wait{.tv_sec = 0, .tv_usec = SendQueue::kGiverWait.count() * 1000};
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &giver_wait, sizeof giver_wait);
}

Connection::~Connection() {
  send_queue_.Close();
  pump_.Forget(send_queue_, fd_);
}

Connection::SocketCloser::~SocketCloser() { ::close(fd); }

bool Connection::WriteWouldBlock() const {
  if (IsShutDown()) return false;
  pollfd writable{.fd = fd_, .events = POLLOUT, .revents = 0};
  return ::poll(&writable, 1, 0) == 0;
}

void Connection::AwaitJoinDeadline() {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*join_deadline_ - std::chrono::steady_clock::now());
    if (left.count() <= 0) throw JoinGraceExpired(join_grace_.count());
    pollfd wanted{.fd = fd_, .events = POLLIN, .revents = 0};
    const int ready = ::poll(&wanted, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 60'000)));
    if (ready > 0) return;
    if (ready < 0 && errno != EINTR) ThrowSocketError(errno);
  }
}

void Connection::ThrowClosed() const {
  ThrowSendFailure();
  if (account_.ended()) throw MemoryBudgetExceeded(account_.reserved(), account_.budget_limit());
  throw ConnectionClosed();
}

void Connection::ThrowSendFailure() const {
  std::exception_ptr failure;
  {
    MutexLock lock(failure_mutex_);
    failure = send_failure_;
  }
  if (failure) std::rethrow_exception(failure);
}

void Connection::EndForSendFailure(std::exception_ptr error) {
  // A connection already shut down on this side failed to send because of
  // that: its own thread reports the reason it was ended for.
  if (IsShutDown()) return;
  {
    MutexLock lock(failure_mutex_);
    if (send_failure_) return;
    send_failure_ = std::move(error);
  }
  if (stats_) stats_->receivers_ended.fetch_add(1, std::memory_order_relaxed);
  Abort();  // what is queued in the kernel is dropped as well: the stream is out of step
}

std::size_t Connection::Receive(std::uint8_t* out, std::size_t size) {
  if (join_deadline_) AwaitJoinDeadline();
  for (;;) {
    const ssize_t got = ::recv(fd_, out, size, 0);
    if (got < 0 && IsShutDown()) return 0;  // ended on our side (Abort disconnects the socket)
    if (got > 0) {
      // One clock read for both: the eviction's idleness and the budget's
      // progress (it ends the stalled first).
      const auto now = std::chrono::steady_clock::now();
      idle_since_.store(now.time_since_epoch(), std::memory_order_relaxed);
      account_.NoteProgress(now);
    }
    if (got >= 0) {
      // One writer (this thread): a plain store is enough.
      received_.store(received_.load(std::memory_order_relaxed) + static_cast<std::uint64_t>(got),
                      std::memory_order_relaxed);
      if (stats_) stats_->bytes_received.fetch_add(static_cast<std::uint64_t>(got), std::memory_order_relaxed);
      return static_cast<std::size_t>(got);
    }
    if (errno != EINTR) ThrowSocketError(errno);
  }
}

std::uint64_t Connection::BytesTaken() const {
  // Read before the queue: bytes written in between are counted in the queue
  // and not here, so the result errs low, never high.
  const std::uint64_t written = written_.load(std::memory_order_relaxed);
  int unacknowledged = 0;  // written and not yet acknowledged by the peer
  if (::ioctl(fd_, SIOCOUTQ, &unacknowledged) != 0 || unacknowledged < 0) return taken_;
  return std::max(taken_, written - std::min<std::uint64_t>(written, static_cast<std::uint64_t>(unacknowledged)));
}

void Connection::AwaitRepliesRead() {
  const auto start = std::chrono::steady_clock::now();
  const std::chrono::seconds send_timeout = SendTimeout();
  if (!receive_buffer_shrunk_) {
    // While we do not read, the peer's next requests fill our receive buffer,
    // which the system sizes for bulk uploads. A peer that leaves its replies
    // unread is no such uploader: from now on it gets a small buffer (the
    // kernel drops what does not fit, and the peer sends it again).
    receive_buffer_shrunk_ = true;
    const int bytes = kStalledReceiveBufferBytes;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
  }
  auto pause = kFirstReplyCheck;
  for (;;) {
    taken_ = BytesTaken();
    if (replies_end_ <= taken_ + kMaxUnreadReplyBytes || IsShutDown()) return;
    if (send_timeout.count() > 0 && std::chrono::steady_clock::now() - start >= send_timeout) {
      // A reply still (partly) in the send queue is a frame not written
      // whole, as the queue itself would call it at the same moment.
      const bool unsent = written_.load(std::memory_order_relaxed) < replies_end_;
      Abort();
      if (unsent) {
        throw SendNotCompleted(send_timeout);
      }
      throw SocketError(ETIMEDOUT, "Replies left unread for " + std::to_string(send_timeout.count()) + " seconds");
    }
    // No event says that the peer took bytes; look again in a while. A
    // reset or a shutdown ends the wait at once (the read then tells which).
    pollfd failure{.fd = fd_, .events = 0, .revents = 0};
    if (::poll(&failure, 1, static_cast<int>(pause.count())) > 0) return;
    pause = std::min(pause * 2, kLastReplyCheck);
  }
}

bool Connection::WaitForMessage() {
  t_reads_messages = true;
  t_first_write.reset();
  if (own_thread_.load(std::memory_order_relaxed) != std::this_thread::get_id()) {
    own_thread_.store(std::this_thread::get_id(), std::memory_order_relaxed);
  }
  // Most peers take their replies at once: no system call unless the replies
  // may have passed the bound since the peer was last seen to take them.
  if (replies_end_ > taken_ + kMaxUnreadReplyBytes) AwaitRepliesRead();
  // A connection shut down on this side (a refusal, the budget, a stop) takes
  // no further message, not even one already received.
  if (IsShutDown()) {
    ThrowSendFailure();
    if (account_.ended()) ThrowClosed();
    return false;
  }
  if (read_begin_ < read_end_) return true;
  read_begin_ = 0;
  read_end_ = Receive(read_buffer_.get(), kReadBufferBytes);
  if (read_end_ == 0) {
    ThrowSendFailure();  // ended by its sending, not by the peer
    if (account_.ended()) ThrowClosed();  // ended by the budget
  }
  return read_end_ > 0;
}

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
    read_end_ = Receive(read_buffer_.get(), kReadBufferBytes);
    if (read_end_ == 0) ThrowClosed();
    const std::size_t take = std::min(size, read_end_);
    std::memcpy(out, read_buffer_.get(), take);
    read_begin_ = take;
    out += take;
    size -= take;
  }
}

std::size_t Connection::ReadSome(std::uint8_t* out, std::size_t size) {
  if (read_begin_ < read_end_) {
    const std::size_t take = std::min(size, read_end_ - read_begin_);
    std::memcpy(out, read_buffer_.get() + read_begin_, take);
    read_begin_ += take;
    return take;
  }
  if (size >= kReadBufferBytes) {  // large bodies go straight to their place
    const std::size_t got = Receive(out, size);
    if (got == 0) ThrowClosed();
    return got;
  }
  ReadExact(out, size);
  return size;
}

std::optional<std::chrono::steady_clock::time_point> Connection::FrameDeadline() const {
  // Counted from the call (for a thread that reads messages, from its first
  // write for the message it handles): a giver that waits for room in one
  // receiver's queue after another's waits no longer than the time-out.
  const std::chrono::seconds send_timeout = SendTimeout();
  if (send_timeout.count() <= 0) return std::nullopt;
  const auto now = std::chrono::steady_clock::now();
  if (!t_reads_messages) return now + send_timeout;
  if (!t_first_write) t_first_write = now;
  return std::max(*t_first_write + send_timeout,
                  now + std::min<std::chrono::steady_clock::duration>(send_timeout, kLeastSendTime));
}

void Connection::Write(const OutFrame& frame) {
  const bool reply = own_thread_.load(std::memory_order_relaxed) == std::this_thread::get_id();
  const std::optional<std::uint64_t> end =
      send_queue_.Push(SharedFrame(frame), reply ? SendQueue::WhenFull::kUnbound : SendQueue::WhenFull::kBound,
                       reply ? std::nullopt : FrameDeadline());
  if (!end) {
    ThrowSendFailure();
    ThrowSocketError(EPIPE);
  }
  if (reply) replies_end_ = *end;  // only the own thread gets here
}

bool Connection::Send(const SharedFrame& frame, const SendFanOut* fan_out) {
  if (IsShutDown()) return false;
  return send_queue_.Push(frame, SendQueue::WhenFull::kBound, FrameDeadline(), fan_out).has_value();
}

void Connection::FinishSending(std::optional<std::chrono::steady_clock::time_point> deadline) {
  if (!IsShutDown()) send_queue_.Drain(deadline);
}

void Connection::ClearJoinDeadline() { join_deadline_.reset(); }

std::uint64_t Connection::NextSerial() {
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

void Connection::TakeSeat() {
  Standing waiting = Standing::kWaiting;
  if (standing_.compare_exchange_strong(waiting, Standing::kSeated)) ever_seated_.store(true, std::memory_order_relaxed);
}

void Connection::LeaveSeat() {
  Standing seated = Standing::kSeated;
  if (standing_.compare_exchange_strong(seated, Standing::kWaiting)) {
    idle_since_.store(std::chrono::steady_clock::now().time_since_epoch(), std::memory_order_relaxed);
  }
}

bool Connection::EvictUnlessSeated() {
  Standing waiting = Standing::kWaiting;
  if (!standing_.compare_exchange_strong(waiting, Standing::kEvicted)) return false;
  const linger reset{.l_onoff = 1, .l_linger = 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  Shutdown();
  return true;
}

void Connection::Abort() {
  Shutdown();
  // Disconnecting a TCP socket resets it now and frees what is queued in
  // it, rather than when the last holder of the peer lets it go.
  // The call goes to the kernel directly: a sanitizer that takes connect()
  // for the start of a new socket would see it racing the connection's own
  // thread, which may be reading the socket at that moment (the kernel
  // orders the two; the reader gets the reset).
  sockaddr unspecified{};
  unspecified.sa_family = AF_UNSPEC;
  ::syscall(SYS_connect, fd_, &unspecified, sizeof unspecified);
}

void Connection::Shutdown() {
  ShutdownSocket();
  send_queue_.Close();
}

void Connection::ShutdownSocket() {
  shut_down_.store(true);
  ::shutdown(fd_, SHUT_RDWR);
}

}  // namespace tarn
