/*
 * Builds big-endian frames and moves bytes over a blocking TCP socket, with poll bounding the
 * reads. Both public ways to make a client go through Connect, which returns a connected
 * descriptor or throws. The client then owns that descriptor until it is closed, reset, moved from
 * or destroyed, and -1 marks a client without one. Receive and WaitClosed turn their timeout into
 * one fixed deadline, so a slow trickle of bytes cannot stretch the wait.
 */
#include "TestClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "net/FreePort.h"
#include "wire/WireCodec.h"

namespace tarn::test {

std::string Frame(std::initializer_list<std::int32_t> ints, const std::string& body) {
  std::string bytes;
  for (std::int32_t value : ints) {
    std::uint8_t encoded[4];
    EncodeInt32(value, encoded);
    bytes.append(reinterpret_cast<const char*>(encoded), 4);
  }
  return bytes + body;
}

std::string TextFrame(std::int32_t code, const std::string& text) {
  // The length counts bytes, not characters: "8,1" gives the code, 3 and 0, then three bytes, 15
  // in all.
  return Frame({code, static_cast<std::int32_t>(text.size()), 0}, text);
}

int FreePort() { return FreeLoopbackPort(); }

int TestClient::Connect(const std::string& address, int port, const std::string& source) {
  sockaddr_storage remote{};
  socklen_t remote_size = 0;
  auto* remote_v4 = reinterpret_cast<sockaddr_in*>(&remote);
  auto* remote_v6 = reinterpret_cast<sockaddr_in6*>(&remote);
  // The notation picks the family: "::1" fails the first parse and matches the second. A host name
  // such as "localhost" matches neither and throws, as nothing is resolved here.
  if (::inet_pton(AF_INET, address.c_str(), &remote_v4->sin_addr) == 1) {
    remote_v4->sin_family = AF_INET;
    remote_v4->sin_port = htons(static_cast<std::uint16_t>(port));
    remote_size = sizeof *remote_v4;
  } else if (::inet_pton(AF_INET6, address.c_str(), &remote_v6->sin6_addr) == 1) {
    remote_v6->sin6_family = AF_INET6;
    remote_v6->sin6_port = htons(static_cast<std::uint16_t>(port));
    remote_size = sizeof *remote_v6;
  } else {
    throw std::runtime_error("not an address: " + address);
  }
  const int fd = ::socket(remote.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "socket");
  if (!source.empty()) {
    sockaddr_storage local{};
    auto* local_v4 = reinterpret_cast<sockaddr_in*>(&local);
    auto* local_v6 = reinterpret_cast<sockaddr_in6*>(&local);
    local.ss_family = remote.ss_family;
    // The source must parse in the remote's family, because a socket binds only to its own. Its
    // port stays 0, so the system picks one.
    const bool parsed = remote.ss_family == AF_INET ? ::inet_pton(AF_INET, source.c_str(), &local_v4->sin_addr) == 1
                                                    : ::inet_pton(AF_INET6, source.c_str(), &local_v6->sin6_addr) == 1;
    if (!parsed || ::bind(fd, reinterpret_cast<sockaddr*>(&local), remote_size) != 0) {
      ::close(fd);
      throw std::runtime_error("cannot bind the source address " + source);
    }
  }
  if (::connect(fd, reinterpret_cast<sockaddr*>(&remote), remote_size) != 0) {
    // Kept before close, which may overwrite errno.
    const int error = errno;
    ::close(fd);
    throw std::system_error(error, std::generic_category(), "connect to " + address + " port " + std::to_string(port));
  }
  // Small frames then leave at once instead of waiting for earlier data to be acknowledged.
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return fd;
}

TestClient::TestClient(int port, const std::string& source)
    : fd_(Connect("127.0.0.1", port, source == "127.0.0.1" ? "" : source)) {}

TestClient TestClient::ConnectTo(const std::string& address, int port, const std::string& source) {
  return TestClient(Connected{Connect(address, port, source)});
}

std::unique_ptr<TestClient> TestClient::ConnectWhenListening(int port, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    try {
      return std::make_unique<TestClient>(port);
    } catch (const std::runtime_error&) {
      // std::system_error derives from std::runtime_error, so a refused connect lands here and is
      // tried again after 20 ms. Past the deadline the last attempt's own error is passed on.
      if (std::chrono::steady_clock::now() > deadline) throw;
      ::usleep(20'000);
    }
  }
}

// The source is left with -1, so its destructor does not close the descriptor that has moved.
TestClient::TestClient(TestClient&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

TestClient::~TestClient() {
  if (fd_ >= 0) ::close(fd_);
}

void TestClient::Send(const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // One call may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to an
    // ended connection into an error instead of a SIGPIPE that would kill the test program.
    const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(std::string("send failed: ") + std::strerror(errno));
    }
    sent += static_cast<std::size_t>(n);
  }
}

std::string TestClient::Receive(std::size_t size, std::chrono::milliseconds timeout) {
  std::string bytes(size, '\0');
  std::size_t got = 0;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (got < size) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd waiting{fd_, POLLIN, 0};
    // The time left is checked first, because poll takes a negative timeout as no limit at all.
    if (left.count() <= 0 || ::poll(&waiting, 1, static_cast<int>(left.count())) == 0) {
      throw std::runtime_error("timed out after " + std::to_string(got) + " of " + std::to_string(size) + " bytes");
    }
    // Asks for no more than is still missing, so the bytes of a following frame stay in the socket
    // for the next call.
    const ssize_t n = ::recv(fd_, bytes.data() + got, size - got, 0);
    if (n == 0) throw std::runtime_error("connection ended after " + std::to_string(got) + " of " + std::to_string(size) + " bytes");
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(std::string("recv failed: ") + std::strerror(errno));
    }
    got += static_cast<std::size_t>(n);
  }
  return bytes;
}

Ints TestClient::ReceiveInts(std::size_t count, std::chrono::milliseconds timeout) {
  const std::string bytes = Receive(count * 4, timeout);
  Ints ints;
  for (std::size_t i = 0; i < count; ++i) ints.push_back(DecodeInt32(reinterpret_cast<const std::uint8_t*>(bytes.data()) + 4 * i));
  return ints;
}

bool TestClient::Silent(std::chrono::milliseconds window) {
  pollfd waiting{fd_, POLLIN, 0};
  // An ended connection also makes the socket readable, so it counts as not silent.
  return ::poll(&waiting, 1, static_cast<int>(window.count())) == 0;
}

bool TestClient::WaitClosed(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char sink[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd waiting{fd_, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&waiting, 1, static_cast<int>(left.count())) == 0) return false;
    const ssize_t n = ::recv(fd_, sink, sizeof sink, 0);
    if (n == 0) return true;
    if (n < 0 && errno != EINTR) return true;  // reset counts as ended
  }
}

void TestClient::Close() {
  if (fd_ >= 0) ::close(fd_);
  // Makes a second Close or the destructor harmless; the old number may by then belong to another
  // descriptor.
  fd_ = -1;
}

std::uint16_t TestClient::LocalPort() const {
  sockaddr_storage local{};
  socklen_t size = sizeof local;
  if (fd_ < 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &size) != 0) return 0;
  return ntohs(local.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6&>(local).sin6_port
                                           : reinterpret_cast<const sockaddr_in&>(local).sin_port);
}

void TestClient::Reset() {
  // Lingering switched on with 0 seconds makes close drop unsent data and send RST instead of FIN.
  linger hard{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  Close();
}

}  // namespace tarn::test
