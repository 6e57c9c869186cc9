// Plain blocking TCP sockets on 127.0.0.1 for the load generator. Every
// socket it hands out has TCP_NODELAY on and send and receive time-outs, so a
// stuck server ends a scenario with an error instead of hanging the run.
//
// Thread safety: a Socket belongs to one thread at a time; the free functions
// keep no state.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <utility>

#include "wire/WireCodec.h"

namespace tarn::bench {

// How long a blocked read or write may wait before the scenario fails.
inline constexpr std::chrono::seconds kSocketTimeout{20};

// Owns one socket descriptor and closes it on destruction. Movable only.
class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() { Close(); }
  Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  int fd() const { return fd_; }
  // Closes the descriptor now (idempotent).
  void Close();
  // Shuts both directions down: a thread blocked on this socket returns.
  void Shutdown() const;

 private:
  int fd_ = -1;
};

// Connects to 127.0.0.1:port, waiting at most kSocketTimeout. With a
// `source_address` (dotted text, any address of 127.0.0.0/8: loopback takes
// them all), the socket is bound to it first, so that the server sees the
// connection come from there; empty: the system's choice (127.0.0.1). A
// `receive_buffer_bytes` above 0 is set as SO_RCVBUF before the connect, so
// that the window the socket offers stays that small.
// Throws std::runtime_error on failure.
Socket ConnectLoopback(int port, const std::string& source_address = {}, int receive_buffer_bytes = 0);

// The source address of connection `index` of a scenario that holds many
// connections at once: 127.`block`.1.1 for the first `per_address`,
// 127.`block`.2.1 for the next, and so on, so that no address carries more
// than `per_address` and each is a /24 of its own (the server caps
// connections per source address and per /24).
std::string SpreadSourceAddress(int block, int index, int per_address);

// Listens on 127.0.0.1 on a port that the system picks; returns the socket
// and stores the port in `port`. Throws std::runtime_error on failure.
Socket ListenLoopback(int& port);

// Accepts one connection on `listener`, waiting at most `timeout`. Throws
// std::runtime_error on failure or time-out.
Socket AcceptWithin(const Socket& listener, std::chrono::milliseconds timeout);

// Writes `head` then `body` whole, with gathered writes (one sendmsg when the
// kernel takes it all). Throws std::runtime_error on failure or time-out.
void SendBytes(const Socket& socket, std::span<const std::uint8_t> head, std::span<const std::uint8_t> body = {});

// Writes one frame of the wire codec whole.
inline void SendFrame(const Socket& socket, const OutFrame& frame) { SendBytes(socket, frame.head(), frame.body()); }

// A port that was free a moment ago: the system's choice, released again.
int PickFreePort();

// Waits until something listens on 127.0.0.1:port, as /proc/net/tcp shows it,
// without connecting to it (a one-shot forwarder would take the connection).
// False on time-out.
bool WaitForListener(int port, std::chrono::milliseconds timeout);

}  // namespace tarn::bench
