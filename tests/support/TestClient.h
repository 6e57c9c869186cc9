// A blocking loopback client for tests: speaks raw bytes to a relay on the
// loopback and never waits longer than a deadline, so a broken server fails
// a test instead of hanging it. The protocol clients (ControlClient,
// FileClient) are built on it.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "Patience.h"

namespace tarn::test {

using namespace std::chrono_literals;

// A frame's integers as a test reads or expects them.
using Ints = std::vector<std::int32_t>;

// Big-endian integers followed by `body`, as one byte string.
std::string Frame(std::initializer_list<std::int32_t> ints, const std::string& body = {});

// `code`, the length of `text`, 0, then `text`: a message that carries a
// text of Param1 bytes (a join and a login check on both ports, a relayed
// text on the file port).
std::string TextFrame(std::int32_t code, const std::string& text);

// A TCP port that was free a moment ago, chosen below the range the system
// hands out to outgoing connections where it can be (else the system's
// choice for port 0). Thread safe.
int FreePort();

// One connection. A client is used by one thread at a time; a test may read
// on one thread while another only sends (the socket is full duplex).
class TestClient {
 public:
  // Connects to 127.0.0.1:port from `source`, an address in 127.0.0.0/8, so
  // that a test can play two hosts. Throws std::system_error (a
  // std::runtime_error) carrying the connect's error on failure.
  explicit TestClient(int port, const std::string& source = "127.0.0.1");
  // Connects to `address`:`port`, where `address` is a loopback address of
  // either family (127.0.0.0/8, ::1), from `source` of the same family when
  // given (an address of the loopback). Throws as the constructor does
  // (ECONNREFUSED when nothing listens there).
  static TestClient ConnectTo(const std::string& address, int port, const std::string& source = "");
  // Connects once something listens on `port` (a program still starting),
  // trying for up to `timeout`; throws when nothing does.
  static std::unique_ptr<TestClient> ConnectWhenListening(int port, std::chrono::milliseconds timeout = kPatience);

  virtual ~TestClient();
  TestClient(TestClient&& other) noexcept;
  TestClient(const TestClient&) = delete;
  TestClient& operator=(const TestClient&) = delete;
  TestClient& operator=(TestClient&&) = delete;

  // Sends all of `bytes`; throws std::runtime_error when the socket fails.
  void Send(const std::string& bytes);
  // Receives exactly `size` bytes; throws std::runtime_error when they do not
  // arrive within `timeout` or the connection ends first.
  std::string Receive(std::size_t size, std::chrono::milliseconds timeout = kPatience);
  // Receives `count` big-endian integers; throws as Receive does.
  Ints ReceiveInts(std::size_t count, std::chrono::milliseconds timeout = kPatience);
  // True when no byte arrives within `window` (and the connection stays open).
  bool Silent(std::chrono::milliseconds window = 300ms);
  // True when the server ends the connection within `timeout`; bytes that
  // arrive before the end are skipped.
  bool WaitClosed(std::chrono::milliseconds timeout = kPatience);
  // Closes gracefully (FIN).
  void Close();
  // Closes with a reset (RST).
  void Reset();
  int fd() const { return fd_; }
  // This end's port: what the server sees as the peer's port. 0 when closed.
  std::uint16_t LocalPort() const;

 private:
  // A socket connected to `address`:`port` from `source` ("" for the
  // system's choice).
  static int Connect(const std::string& address, int port, const std::string& source);
  // Takes over the connected socket `fd`.
  struct Connected {
    int fd;
  };
  explicit TestClient(Connected connected) : fd_(connected.fd) {}

  int fd_ = -1;
};

}  // namespace tarn::test
