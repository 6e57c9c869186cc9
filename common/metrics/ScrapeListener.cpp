#include "metrics/ScrapeListener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "limits/SourceKey.h"
#include "metrics/HttpAnswer.h"
#include "metrics/TlsContext.h"

namespace tarn {
namespace {

// The epoll data of the wake-up descriptor and of the listening socket;
// connections' ids follow.
constexpr std::uint64_t kWakeId = 0;
constexpr std::uint64_t kListenId = 1;
constexpr std::uint64_t kAnswersGivenId = 2;
constexpr std::uint64_t kFirstClientId = 3;

// Connections accepted in one go before the others get their turn.
constexpr int kAcceptsPerWake = 32;
// How long accepting waits when the process has no descriptor to spare.
constexpr std::chrono::milliseconds kAcceptPause{100};
// How long a connection whose answer is written waits for the client's end.
constexpr std::chrono::seconds kLinger{1};
// What a closing client may send in one go before the others get their turn.
constexpr std::size_t kDrainPerWake = 64 * 1024;
constexpr std::size_t kReadBytes = 4096;
// What a long body's sender may send in one go before the others get their turn.
constexpr std::size_t kBodyPerWake = 1024 * 1024;
// Bodies longer than max_body_bytes (a planner's raised bound) read at once.
constexpr std::size_t kLongBodiesAtOnce = 1;

int Checked(int result, const char* what) {
  if (result < 0) throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
  return result;
}

// A listening TCP socket on `address`, non-blocking; `port` set to the port
// it got. Throws std::runtime_error saying which step failed and why.
int ListenOn(const MetricsAddress& address, int& port) {
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_port = htons(static_cast<std::uint16_t>(address.port));
  if (::inet_pton(AF_INET, address.host.c_str(), &where.sin_addr) != 1) {
    throw std::runtime_error("not an IPv4 address: " + address.host);
  }
  const int fd = Checked(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0), "socket");
  try {
    const int on = 1;
    Checked(::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on), "setsockopt");
    Checked(::bind(fd, reinterpret_cast<const sockaddr*>(&where), sizeof where), "bind");
    Checked(::listen(fd, SOMAXCONN), "listen");
    sockaddr_in bound{};
    socklen_t size = sizeof bound;
    Checked(::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &size), "getsockname");
    port = ntohs(bound.sin_port);
    return fd;
  } catch (...) {
    ::close(fd);
    throw;
  }
}

// Closes `fd` with a reset: the client learns at once that it was turned
// away, and no time-wait state is left behind.
void Reset(int fd) {
  const linger at_once{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &at_once, sizeof at_once);
  ::close(fd);
}

}  // namespace

// An eventfd that wakes the listener's wait from another thread; it lives as
// long as the last PendingAnswer watched through it.
class WakeEvent {
 public:
  WakeEvent() : fd_(Checked(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK), "eventfd")) {}
  ~WakeEvent() { ::close(fd_); }
  WakeEvent(const WakeEvent&) = delete;
  WakeEvent& operator=(const WakeEvent&) = delete;
  int fd() const { return fd_; }
  void Ring() const {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(fd_, &one, sizeof one);
  }
  void Drain() const {
    std::uint64_t count = 0;
    [[maybe_unused]] const ssize_t got = ::read(fd_, &count, sizeof count);
  }

 private:
  const int fd_;
};

void PendingAnswer::Give(std::string answer) {
  std::shared_ptr<WakeEvent> wake;
  {
    MutexLock lock(mutex_);
    if (answer_ || abandoned_) return;
    answer_ = std::move(answer);
    wake = wake_;
  }
  if (wake) wake->Ring();
}

bool PendingAnswer::Abandoned() const {
  MutexLock lock(mutex_);
  return abandoned_;
}

std::optional<std::string> PendingAnswer::Watch(std::shared_ptr<WakeEvent> wake) {
  MutexLock lock(mutex_);
  wake_ = std::move(wake);
  return std::exchange(answer_, std::nullopt);
}

std::optional<std::string> PendingAnswer::Take() {
  MutexLock lock(mutex_);
  return std::exchange(answer_, std::nullopt);
}

void PendingAnswer::Abandon() {
  MutexLock lock(mutex_);
  abandoned_ = true;
  answer_.reset();
  wake_.reset();
}

void ScrapeListener::SslFree::operator()(SSL* ssl) const { ::SSL_free(ssl); }

ScrapeListener::ScrapeListener(const MetricsAddress& address, ScrapeLimits limits, Answer answer,
                               const TlsContext* tls, BodyPlanner plan_body)
    : limits_(limits),
      answer_(std::move(answer)),
      tls_(tls),
      plan_body_(std::move(plan_body)),
      limiter_(ConnectionLimits{.max_connections = limits.max_connections,
                                .max_connections_per_address = limits.max_connections_per_address}) {
  const auto close_all = [this] {
    for (const int fd : {listen_fd_, epoll_fd_, wake_fd_}) {
      if (fd >= 0) ::close(fd);
    }
  };
  try {
    listen_fd_ = ListenOn(address, port_);
    epoll_fd_ = Checked(::epoll_create1(EPOLL_CLOEXEC), "epoll_create1");
    wake_fd_ = Checked(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK), "eventfd");
    epoll_event wake{.events = EPOLLIN, .data = {.u64 = kWakeId}};
    Checked(::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &wake), "epoll_ctl");
    epoll_event listening{.events = EPOLLIN, .data = {.u64 = kListenId}};
    Checked(::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, listen_fd_, &listening), "epoll_ctl");
    answers_given_ = std::make_shared<WakeEvent>();
    epoll_event given{.events = EPOLLIN, .data = {.u64 = kAnswersGivenId}};
    Checked(::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, answers_given_->fd(), &given), "epoll_ctl");
    next_id_ = kFirstClientId;
  } catch (...) {
    close_all();
    throw;
  }
  try {
    thread_ = std::thread([this] { Run(); });
  } catch (const std::system_error& error) {
    close_all();
    throw std::runtime_error(std::string("cannot start its thread: ") + error.what());
  }
}

ScrapeListener::~ScrapeListener() {
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = ::write(wake_fd_, &one, sizeof one);
  thread_.join();
  for (const auto& [id, client] : clients_) {
    if (client.pending) client.pending->Abandon();
    ::close(client.fd);
  }
  ::close(listen_fd_);
  ::close(epoll_fd_);
  ::close(wake_fd_);
}

void ScrapeListener::Run() {
  ::pthread_setname_np(::pthread_self(), "tarn-http");  // as top and /proc show it
  try {
    std::array<epoll_event, 64> events;
    for (;;) {
      const int ready =
          ::epoll_wait(epoll_fd_, events.data(), static_cast<int>(events.size()), WaitMilliseconds(Clock::now()));
      if (ready < 0 && errno != EINTR) return;  // the descriptors are ours: cannot happen
      const Clock::time_point now = Clock::now();
      for (int i = 0; i < ready; ++i) {
        const std::uint64_t id = events[i].data.u64;
        if (id == kWakeId) return;
        try {
          if (id == kListenId) {
            AcceptWaiting(now);
          } else if (id == kAnswersGivenId) {
            AnswerReady(now);
          } else {
            Serve(id, now);
          }
        } catch (const std::exception&) {
          if (id != kListenId) End(id, /*reset=*/true);  // no memory for its answer, say: that client only
        }
      }
      if (accept_paused_until_ != Clock::time_point{} && now >= accept_paused_until_) {
        accept_paused_until_ = {};
        WatchFor(kListenId, listen_fd_, EPOLLIN);
      }
      EndOverdue(now);
    }
  } catch (...) {
    // Nothing may escape the thread; the endpoint stops answering, the
    // relay runs on.
  }
}

void ScrapeListener::AcceptWaiting(Clock::time_point now) {
  for (int accepted = 0; accepted < kAcceptsPerWake; ++accepted) {
    sockaddr_in peer{};
    socklen_t size = sizeof peer;
    const int fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&peer), &size, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // The connection waits in the backlog; accepting waits a moment
        // rather than spin on it.
        accept_paused_until_ = now + kAcceptPause;
        WatchFor(kListenId, listen_fd_, 0);
      }
      return;  // EAGAIN: none left
    }
    char source[INET_ADDRSTRLEN] = "";
    ::inet_ntop(AF_INET, &peer.sin_addr, source, sizeof source);
    std::optional<std::uint64_t> id;
    try {
      id = Admit(fd, source, now);
    } catch (...) {
      Reset(fd);
      throw;
    }
    if (!id) continue;
    try {
      Serve(*id, now);  // the head has often come with the connection
    } catch (const std::exception&) {
      End(*id, /*reset=*/true);
    }
  }
}

std::optional<std::uint64_t> ScrapeListener::Admit(int fd, const std::string& source, Clock::time_point now) {
  Refusal refusal = limiter_.Admit(source);
  if (refusal == Refusal::kTooManyInAll) {
    // Counted in beyond the limit while another connection is ended to make
    // room; its own address's limit still holds.
    refusal = limiter_.AdmitEvicting(source);
    if (refusal == Refusal::kNone && !EndOneForRoom()) {
      limiter_.ReleaseEvicted(source);
      refusal = Refusal::kTooManyInAll;
    }
  }
  if (refusal != Refusal::kNone) {
    Reset(fd);
    return std::nullopt;
  }
  const std::uint64_t id = next_id_++;
  try {
    Client client;
    client.fd = fd;
    client.source = source;
    client.block = SourceBlock(source);
    client.accepted = now;
    client.deadline = now + limits_.head_timeout;
    if (tls_ != nullptr) {
      client.ssl.reset(tls_->NewSession(fd));
      if (!client.ssl) throw std::runtime_error("no memory for a TLS session");
    } else {
      client.handshaken = true;
    }
    clients_.emplace(id, std::move(client));
  } catch (...) {
    limiter_.Release(source);
    throw;
  }
  epoll_event wanted{.events = EPOLLIN | EPOLLRDHUP, .data = {.u64 = id}};
  if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &wanted) != 0) {
    End(id, /*reset=*/true);
    return std::nullopt;
  }
  return id;
}

bool ScrapeListener::EndOneForRoom() {
  // Of the block holding the most, the one waiting longest for its head;
  // else one whose answer is out, which only waits for its client's end;
  // else one waiting for an answer made elsewhere.
  // Connections being answered are never ended, nor counted: an operator's
  // open live pages do not make its block the one to give way.
  const auto endable = [](const Client& client) {
    return client.phase != Phase::kAnswer && client.phase != Phase::kStream;
  };
  std::unordered_map<std::string_view, std::size_t> held;  // endable connections per block
  for (const auto& [id, client] : clients_) {
    if (endable(client)) ++held[client.block];
  }
  const auto preference = [](Phase phase) { return phase == Phase::kHead ? 0 : phase == Phase::kClosing ? 1 : 2; };
  auto chosen = clients_.end();
  for (auto it = clients_.begin(); it != clients_.end(); ++it) {
    const Client& client = it->second;
    if (!endable(client)) continue;
    if (chosen != clients_.end()) {
      const Client& best = chosen->second;
      const std::size_t mine = held[client.block], theirs = held[best.block];
      if (mine != theirs) {
        if (mine < theirs) continue;
      } else if (preference(client.phase) != preference(best.phase)) {
        if (preference(client.phase) > preference(best.phase)) continue;
      } else if (client.accepted >= best.accepted) {
        continue;
      }
    }
    chosen = it;
  }
  if (chosen == clients_.end()) return false;
  if (chosen->second.pending) chosen->second.pending->Abandon();
  Reset(chosen->second.fd);
  limiter_.ReleaseEvicted(chosen->second.source);
  clients_.erase(chosen);
  return true;
}

void ScrapeListener::Serve(std::uint64_t id, Clock::time_point now) {
  const auto found = clients_.find(id);
  if (found == clients_.end()) return;  // ended earlier in this round
  Client& client = found->second;
  switch (client.phase) {
    case Phase::kHead:
      ReadHead(id, client, now);
      return;
    case Phase::kAnswer:
    case Phase::kStream:
      WriteAnswer(id, client, now);
      return;
    case Phase::kClosing:
      DrainUntilClosed(id, client);
      return;
    case Phase::kPending:
      End(id, /*reset=*/true);  // only a failure or the client's hang-up wakes a pending one
      return;
  }
}

void ScrapeListener::ReadHead(std::uint64_t id, Client& client, Clock::time_point now) {
  char buffer[kReadBytes];
  bool ended = false;  // the client closed its side, or the connection failed
  const std::size_t most = client.read_until > 0 ? client.read_until : limits_.max_head_bytes + limits_.max_body_bytes;
  const std::size_t stop = std::min(most, client.head.size() + kBodyPerWake);
  while (client.head.size() < stop) {
    std::size_t got = 0;
    const Io io = Receive(client, buffer, std::min(sizeof buffer, stop - client.head.size()), got);
    if (io == Io::kProgress) {
      client.head.append(buffer, got);
    } else {
      ended = io == Io::kEnded;
      break;
    }
  }
  if (!ended) WatchFor(id, client.fd, EventsFor(client));
  const HeadReading reading = ReadRequestHead(std::string_view(client.head).substr(0, limits_.max_head_bytes));
  if (reading.state == HeadState::kComplete) {
    HttpRequest request{.head = reading.head, .body = {}, .source = client.source, .secure = tls_ != nullptr};
    if (limits_.max_body_bytes > 0 && reading.head.announces_body) {
      if (reading.head.chunked) {
        StartAnswer(id, client, HttpTextAnswer(411, "A request's body needs a Content-Length."), now);
        return;
      }
      if (client.body_bound == 0) {
        const BodyPlan plan = plan_body_ ? plan_body_(request) : BodyPlan{};
        if (plan.refusal) {
          StartAnswer(id, client, *plan.refusal, now);
          return;
        }
        if (plan.max_bytes > limits_.max_body_bytes) {
          std::size_t long_ones = 0;
          for (const auto& [other_id, other] : clients_) {
            long_ones += other.phase == Phase::kHead && other.body_bound > limits_.max_body_bytes;
          }
          if (long_ones >= kLongBodiesAtOnce) {
            StartAnswer(id, client, HttpTextAnswer(503, "Another long body is being read; try again after it."), now);
            return;
          }
        }
        client.body_bound = plan.max_bytes > 0 ? plan.max_bytes : limits_.max_body_bytes;
        if (plan.within.count() > 0) client.deadline = now + plan.within;
        // Read up to the body's end; the buffer grows as its bytes come,
        // never for what the head announces.
        client.read_until = reading.head_bytes + reading.head.content_length;
      }
      if (reading.head.content_length > client.body_bound) {
        StartAnswer(id, client, HttpTextAnswer(413, "The request's body is too long."), now);
        return;
      }
      const std::size_t whole = reading.head_bytes + reading.head.content_length;
      if (client.head.size() < whole) {
        if (ended) End(id, /*reset=*/false);
        return;  // the body is still coming, within the head's deadline
      }
      client.head.resize(whole);
      client.head.erase(0, reading.head_bytes);
      request.body = std::move(client.head);
    }
    HttpReply reply = AnswerFor(request);  // even to a client that shut its side after it
    if (reply.pending) {
      AwaitAnswer(id, client, std::move(reply), now);
      return;
    }
    client.stream = std::move(reply.stream);
    client.stream_every = reply.stream_every;
    StartAnswer(id, client, std::move(reply.bytes), now);
  } else if (ended) {
    End(id, /*reset=*/false);
  } else if (reading.state == HeadState::kMalformed) {
    StartAnswer(id, client, HttpTextAnswer(400, "Not an HTTP/1 request."), now);
  } else if (client.head.size() >= limits_.max_head_bytes) {
    StartAnswer(id, client, HttpTextAnswer(431, "The request's head is too long."), now);
  }
}

void ScrapeListener::AwaitAnswer(std::uint64_t id, Client& client, HttpReply reply, Clock::time_point now) {
  client.phase = Phase::kPending;
  client.deadline = now + limits_.answer_timeout;
  client.head = std::string();
  client.answer = std::move(reply.bytes);
  client.pending = std::move(reply.pending);
  // Only an error or a hang-up wakes it; what the client sends meanwhile
  // waits in the socket.
  WatchFor(id, client.fd, 0);
  if (std::optional<std::string> given = client.pending->Watch(answers_given_)) {
    client.pending.reset();
    StartAnswer(id, client, std::move(*given), now);
  }
}

void ScrapeListener::AnswerReady(Clock::time_point now) {
  answers_given_->Drain();
  std::vector<std::pair<std::uint64_t, std::string>> ready;
  for (auto& [id, client] : clients_) {
    if (client.phase != Phase::kPending) continue;
    if (std::optional<std::string> given = client.pending->Take()) ready.emplace_back(id, std::move(*given));
  }
  for (auto& [id, answer] : ready) {
    const auto found = clients_.find(id);
    if (found == clients_.end()) continue;
    found->second.pending.reset();
    try {
      StartAnswer(id, found->second, std::move(answer), now);
    } catch (const std::exception&) {
      End(id, /*reset=*/true);
    }
  }
}

void ScrapeListener::StartAnswer(std::uint64_t id, Client& client, std::string answer, Clock::time_point now) {
  client.phase = Phase::kAnswer;
  client.deadline = now + limits_.answer_timeout;
  client.head = std::string();
  client.answer = std::move(answer);
  client.written = 0;
  WatchFor(id, client.fd, EventsFor(client));
  WriteAnswer(id, client, now);
}

void ScrapeListener::WriteAnswer(std::uint64_t id, Client& client, Clock::time_point now) {
  if (client.phase == Phase::kStream && client.written == client.answer.size()) {
    // Woken by the client: it may only close its side (what it sends is dropped).
    char buffer[kReadBytes];
    std::size_t got = 0;
    Io io = Io::kProgress;
    for (std::size_t drained = 0; drained < kDrainPerWake && io == Io::kProgress; drained += got) {
      io = Receive(client, buffer, sizeof buffer, got);
    }
    if (io == Io::kEnded) End(id, /*reset=*/false);
    return;
  }
  while (client.written < client.answer.size()) {
    std::size_t put = 0;
    const Io io = Send(client, client.answer.data() + client.written, client.answer.size() - client.written, put);
    if (io == Io::kProgress) {
      client.written += put;
    } else if (io == Io::kWouldBlock) {
      WatchFor(id, client.fd, EventsFor(client));
      return;  // the socket wakes us when it takes more
    } else {
      End(id, /*reset=*/true);
      return;
    }
  }
  if (client.stream) {
    if (client.phase != Phase::kStream) {
      client.phase = Phase::kStream;
      client.deadline = now + client.stream_every;
    }
    client.answer = std::string();
    client.written = 0;
    WatchFor(id, client.fd, EventsFor(client));
    return;
  }
  // All of it is out: our side ends. The socket stays open until the client
  // ends its own, so that bytes it sent and we never read (a body) do not
  // make the close a reset that could overtake the answer.
  if (client.ssl) ::SSL_shutdown(client.ssl.get());
  ::shutdown(client.fd, SHUT_WR);
  client.phase = Phase::kClosing;
  client.deadline = now + kLinger;
  client.answer = std::string();
  WatchFor(id, client.fd, EPOLLIN | EPOLLRDHUP);
  DrainUntilClosed(id, client);
}

void ScrapeListener::StreamMore(std::uint64_t id, Client& client, Clock::time_point now) {
  client.deadline = now + client.stream_every;
  if (client.written < client.answer.size()) {
    // The client has not taken the last news yet: this time's is skipped
    // (each is whole in itself), and a client that stays behind is reset.
    if (now - client.behind_since >= limits_.answer_timeout) End(id, /*reset=*/true);
    return;
  }
  std::optional<std::string> more;
  try {
    more = client.stream();
  } catch (const std::exception&) {
  }
  if (!more) {
    End(id, /*reset=*/false);
    return;
  }
  if (more->size() > limits_.max_stream_piece_bytes) {
    End(id, /*reset=*/true);  // more than a client is ever asked to hold
    return;
  }
  if (more->empty()) return;
  client.answer = std::move(*more);
  client.written = 0;
  client.behind_since = now;
  WriteAnswer(id, client, now);
}

ScrapeListener::Io ScrapeListener::Receive(Client& client, char* into, std::size_t size, std::size_t& done) {
  done = 0;
  if (!client.ssl) return PlainIo([&] { return ::recv(client.fd, into, size, 0); }, done);
  int result = 0;
  if (!client.handshaken) {
    result = ::SSL_accept(client.ssl.get());
    if (result == 1) client.handshaken = true;
  }
  if (client.handshaken) result = ::SSL_read_ex(client.ssl.get(), into, size, &done);
  return TlsIo(client, result);
}

ScrapeListener::Io ScrapeListener::Send(Client& client, const char* from, std::size_t size, std::size_t& done) {
  done = 0;
  if (!client.ssl) return PlainIo([&] { return ::send(client.fd, from, size, MSG_NOSIGNAL); }, done);
  return TlsIo(client, ::SSL_write_ex(client.ssl.get(), from, size, &done));
}

template <class Call>
ScrapeListener::Io ScrapeListener::PlainIo(Call call, std::size_t& done) {
  for (;;) {
    const ssize_t moved = call();
    if (moved > 0) {
      done = static_cast<std::size_t>(moved);
      return Io::kProgress;
    }
    if (moved < 0 && errno == EINTR) continue;
    return moved < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) ? Io::kWouldBlock : Io::kEnded;
  }
}

ScrapeListener::Io ScrapeListener::TlsIo(Client& client, int result) {
  if (result == 1) return Io::kProgress;
  switch (::SSL_get_error(client.ssl.get(), result)) {
    case SSL_ERROR_WANT_READ:
      client.wants_write = false;
      return Io::kWouldBlock;
    case SSL_ERROR_WANT_WRITE:
      client.wants_write = true;
      return Io::kWouldBlock;
    default:
      ::ERR_clear_error();
      return Io::kEnded;
  }
}

std::uint32_t ScrapeListener::EventsFor(const Client& client) const {
  switch (client.phase) {
    case Phase::kHead:
      return client.wants_write ? EPOLLOUT : (EPOLLIN | EPOLLRDHUP);
    case Phase::kAnswer:
      return client.ssl && !client.wants_write ? EPOLLIN : EPOLLOUT;
    case Phase::kStream:
      if (client.written < client.answer.size()) return client.ssl && !client.wants_write ? EPOLLIN : EPOLLOUT;
      return EPOLLIN | EPOLLRDHUP;
    case Phase::kClosing:
      return EPOLLIN | EPOLLRDHUP;
    case Phase::kPending:
      return 0;
  }
  return EPOLLIN;
}

void ScrapeListener::DrainUntilClosed(std::uint64_t id, Client& client) {
  char buffer[kReadBytes];
  for (std::size_t drained = 0; drained < kDrainPerWake;) {
    const ssize_t got = ::recv(client.fd, buffer, sizeof buffer, 0);
    if (got > 0) {
      drained += static_cast<std::size_t>(got);
    } else if (got < 0 && errno == EINTR) {
      continue;
    } else if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      return;
    } else {
      End(id, /*reset=*/false);  // the client's end, or a failure
      return;
    }
  }
}

HttpReply ScrapeListener::AnswerFor(const HttpRequest& request) const {
  try {
    return answer_(request);
  } catch (const std::exception&) {
    return HttpTextAnswer(500, "The answer could not be made.");
  }
}

void ScrapeListener::EndOverdue(Clock::time_point now) {
  std::vector<std::pair<std::uint64_t, bool>> overdue;  // id, whether with a reset
  std::vector<std::uint64_t> streams_due;
  std::vector<std::uint64_t> late;  // pending ones: answered with their late answer
  for (const auto& [id, client] : clients_) {
    if (client.deadline > now) continue;
    if (client.phase == Phase::kStream) {
      streams_due.push_back(id);
    } else if (client.phase == Phase::kPending) {
      late.push_back(id);
    } else {
      overdue.emplace_back(id, client.phase == Phase::kAnswer);
    }
  }
  for (const auto& [id, reset] : overdue) End(id, reset);
  for (const std::uint64_t id : late) {
    const auto found = clients_.find(id);
    if (found == clients_.end()) continue;
    Client& client = found->second;
    client.pending->Abandon();
    client.pending.reset();
    try {
      StartAnswer(id, client, std::exchange(client.answer, std::string()), now);
    } catch (const std::exception&) {
      End(id, /*reset=*/true);
    }
  }
  for (const std::uint64_t id : streams_due) {
    const auto found = clients_.find(id);
    if (found == clients_.end()) continue;
    try {
      StreamMore(id, found->second, now);
    } catch (const std::exception&) {
      End(id, /*reset=*/true);
    }
  }
}

void ScrapeListener::End(std::uint64_t id, bool reset) {
  const auto found = clients_.find(id);
  if (found == clients_.end()) return;
  if (found->second.pending) found->second.pending->Abandon();
  if (reset) {
    Reset(found->second.fd);
  } else {
    ::close(found->second.fd);
  }
  limiter_.Release(found->second.source);
  clients_.erase(found);
}

void ScrapeListener::WatchFor(std::uint64_t id, int fd, std::uint32_t events) const {
  epoll_event wanted{.events = events, .data = {.u64 = id}};
  ::epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, fd, &wanted);
}

int ScrapeListener::WaitMilliseconds(Clock::time_point now) const {
  Clock::time_point next = Clock::time_point::max();
  for (const auto& [id, client] : clients_) next = std::min(next, client.deadline);
  if (accept_paused_until_ != Clock::time_point{}) next = std::min(next, accept_paused_until_);
  if (next == Clock::time_point::max()) return -1;
  if (next <= now) return 0;
  const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count() + 1;
  return static_cast<int>(std::min<long long>(wait, INT_MAX));
}

}  // namespace tarn
