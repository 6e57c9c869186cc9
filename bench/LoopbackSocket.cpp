/*
 * Opens, binds, accepts and writes blocking IPv4 sockets on loopback, and turns failed system
 * calls into exceptions. Connecting and accepting both pass the new descriptor through
 * ConfigureStream, so the same time-outs hold on either side. A descriptor goes into a Socket as
 * soon as it exists, so a throw at a later step still closes it. Whether a port is served is read
 * from the kernel's socket table, not found out by connecting.
 */
#include "LoopbackSocket.h"

#include "net/GatheredSend.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

namespace tarn::bench {
namespace {

// Takes the reason from errno, which must still be that of the failed call; SendBytes sets it by
// hand for this.
[[noreturn]] void ThrowErrno(const std::string& what) { throw std::runtime_error(what + ": " + std::strerror(errno)); }

// Port and address are stored in network byte order. Port 0 makes bind pick a free port, which
// ListenLoopback relies on.
sockaddr_in LoopbackAddress(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// TCP_NODELAY and the time-outs that every socket of the generator carries.
void ConfigureStream(int fd) {
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  // When this time runs out, a blocked recv or send fails with EAGAIN, which SendBytes reports as
  // a lack of progress.
  timeval timeout{};
  timeout.tv_sec = kSocketTimeout.count();
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
}

// Binds `fd` to `source_address` (dotted IPv4) with no port yet: connect
// picks one then, so thousands of connections from one address do not run
// out of ports at bind time.
void BindSource(int fd, const std::string& source_address) {
  sockaddr_in source{};
  source.sin_family = AF_INET;
  // inet_pton returns 0 for malformed text without setting errno, hence a message of its own here.
  if (::inet_pton(AF_INET, source_address.c_str(), &source.sin_addr) != 1) {
    throw std::runtime_error("not an IPv4 address: " + source_address);
  }
  // The result is not checked: without this option the bind still works, but it picks the port at
  // once.
  const int on = 1;
  ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&source), sizeof source) != 0) {
    ThrowErrno("bind to " + source_address);
  }
}

// Whether the hex port field "0100007F:1F61" of /proc/net/tcp names `port`
// on 127.0.0.1 or on any address.
bool IsLocalAddressOf(const std::string& field, int port) {
  const auto colon = field.find(':');
  if (colon == std::string::npos) return false;
  const std::string host = field.substr(0, colon);
  if (host != "0100007F" && host != "00000000") return false;
  return std::stoi(field.substr(colon + 1), nullptr, 16) == port;
}

// Whether /proc/net/tcp lists a socket in LISTEN state (0A) on `port`.
bool IsListening(int port) {
  // Read afresh on every call. If the table cannot be opened, the loop gets no line and the answer
  // is false.
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // column titles
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    if (state == "0A" && IsLocalAddressOf(local, port)) return true;
  }
  return false;
}

}  // namespace

Socket& Socket::operator=(Socket&& other) noexcept {
  // Without this test, assigning a socket to itself would close the descriptor it is meant to
  // keep.
  if (this != &other) {
    Close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void Socket::Close() {
  if (fd_ >= 0) ::close(fd_);
  // Makes a second Close do nothing, so it cannot close a number that the system has since given
  // to another file.
  fd_ = -1;
}

void Socket::Shutdown() const {
  // The descriptor stays open and owned, so its number cannot be reused while another thread still
  // blocks on it; Close releases it later.
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

Socket ConnectLoopback(int port, const std::string& source_address, int receive_buffer_bytes) {
  Socket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (socket.fd() < 0) ThrowErrno("socket");
  ConfigureStream(socket.fd());  // before connect: the send time-out bounds connect too
  if (receive_buffer_bytes > 0 &&
      ::setsockopt(socket.fd(), SOL_SOCKET, SO_RCVBUF, &receive_buffer_bytes, sizeof receive_buffer_bytes) != 0) {
    ThrowErrno("SO_RCVBUF");
  }
  if (!source_address.empty()) BindSource(socket.fd(), source_address);
  const sockaddr_in address = LoopbackAddress(port);
  if (::connect(socket.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ThrowErrno("connect to 127.0.0.1:" + std::to_string(port) +
               (source_address.empty() ? std::string() : " from " + source_address));
  }
  return socket;
}

std::string SpreadSourceAddress(int block, int index, int per_address) {
  return "127." + std::to_string(block) + "." + std::to_string(1 + index / per_address) + ".1";
}

Socket ListenLoopback(int& port) {
  Socket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (socket.fd() < 0) ThrowErrno("socket");
  const sockaddr_in address = LoopbackAddress(0);
  if (::bind(socket.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) ThrowErrno("bind");
  if (::listen(socket.fd(), 128) != 0) ThrowErrno("listen");
  // The bind asked for port 0, so only getsockname can tell which port the system chose.
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  ::getsockname(socket.fd(), reinterpret_cast<sockaddr*>(&bound), &length);
  port = ntohs(bound.sin_port);
  return socket;
}

Socket AcceptWithin(const Socket& listener, std::chrono::milliseconds timeout) {
  pollfd waiting{listener.fd(), POLLIN, 0};
  const int ready = ::poll(&waiting, 1, static_cast<int>(timeout.count()));
  // poll returns 0 on time-out and -1 on error; both end here.
  if (ready <= 0) throw std::runtime_error("no connection came to the listener in time");
  Socket socket(::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC));
  if (socket.fd() < 0) ThrowErrno("accept");
  ConfigureStream(socket.fd());
  return socket;
}

void SendBytes(const Socket& socket, std::span<const std::uint8_t> head, std::span<const std::uint8_t> body) {
  const int code = SendGathered(socket.fd(), head, body);
  if (code == 0) return;
  // On a blocking socket these codes mean that the send time-out ran out.
  if (code == EAGAIN || code == EWOULDBLOCK) throw std::runtime_error("send made no progress in time");
  errno = code;
  ThrowErrno("send");
}

int PickFreePort() {
  int port = 0;
  // The returned Socket is a temporary, destroyed at the end of this statement. Another process
  // may take the port before the caller binds it, so callers should be ready to try again.
  ListenLoopback(port);  // closed again at once
  return port;
}

bool WaitForListener(int port, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Looks every 5 ms; a timeout of zero returns false without looking at all.
  while (std::chrono::steady_clock::now() < deadline) {
    if (IsListening(port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

}  // namespace tarn::bench
