// A blocking loopback client for tests: speaks raw bytes to 127.0.0.1 and
// never waits longer than a deadline, so a broken server fails a test instead
// of hanging it.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

namespace tarn::test {

using namespace std::chrono_literals;

// Big-endian integers followed by `body`, as one byte string.
std::string Frame(std::initializer_list<std::int32_t> ints, const std::string& body = {});

// A TCP port that was free a moment ago (the system's choice for port 0).
int FreePort();

class TestClient {
 public:
  // Connects to 127.0.0.1:port from `source`, an address in 127.0.0.0/8, so
  // that a test can play two hosts; throws std::runtime_error on failure.
  explicit TestClient(int port, const std::string& source = "127.0.0.1");
  ~TestClient();
  TestClient(const TestClient&) = delete;
  TestClient& operator=(const TestClient&) = delete;

  void Send(const std::string& bytes);
  // Receives exactly `size` bytes; throws std::runtime_error when they do not
  // arrive within `timeout` or the connection ends first.
  std::string Receive(std::size_t size, std::chrono::milliseconds timeout = 10s);
  std::vector<std::int32_t> ReceiveInts(std::size_t count, std::chrono::milliseconds timeout = 10s);
  // True when no byte arrives within `window` (and the connection stays open).
  bool Silent(std::chrono::milliseconds window = 300ms);
  // True when the server ends the connection within `timeout`; bytes that
  // arrive before the end are skipped.
  bool WaitClosed(std::chrono::milliseconds timeout = 10s);
  // Closes gracefully (FIN).
  void Close();
  // Closes with a reset (RST).
  void Reset();
  int fd() const { return fd_; }

  // Connects once something listens on `port` (a program still starting),
  // trying for up to `timeout`; throws when nothing does.
  static std::unique_ptr<TestClient> ConnectWhenListening(int port, std::chrono::milliseconds timeout = 10s);

 private:
  int fd_ = -1;
};

}  // namespace tarn::test
