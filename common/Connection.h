// One accepted TCP connection: blocking reads by its own thread, whole-frame
// writes by any thread.
//
// Thread safety: ReadExact and WaitForMessage are called on the connection's
// own thread only. Write, Shutdown and address() are thread safe.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "Mutex.h"
#include "WireCodec.h"

namespace tarn {

struct ConnectionOptions {
  // A write that makes no progress for this long fails (0: wait for ever).
  std::chrono::seconds send_timeout{30};
};

class Connection : public ByteSource {
 public:
  // Takes ownership of the connected socket `fd`: sets TCP_NODELAY, TCP
  // keep-alive and the send time-out, and reads the peer's address.
  Connection(int fd, const ConnectionOptions& options);
  ~Connection() override;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The remote end's address in dotted IPv4 form.
  const std::string& address() const { return address_; }

  // Waits until the next message begins to arrive. Returns false when the
  // peer closed between two messages (or the socket was shut down), the
  // normal end of a connection. Throws SocketError (a reset, say).
  // Own thread only.
  bool WaitForMessage();

  // Reads exactly `size` bytes. Throws ConnectionClosed when the connection
  // ends first, SocketError on a socket failure. Own thread only.
  void ReadExact(std::uint8_t* out, std::size_t size) override;

  // Writes the whole frame in one gathered write, never interleaved with
  // another thread's frame. Throws SocketError on a reset or closed socket,
  // or when no byte goes out for the send time-out; a frame that could not be
  // written whole leaves the stream out of step, so the connection is shut
  // down before the error is raised. Thread safe.
  void Write(const OutFrame& frame);

  // Shuts the socket down both ways: blocked reads return, blocked writes
  // fail, and the peer sees the connection end. Thread safe; idempotent.
  void Shutdown();
  // True once Shutdown has run (also after a failed write). Thread safe.
  bool IsShutDown() const { return shut_down_.load(); }

 private:
  std::size_t Receive(std::uint8_t* out, std::size_t size);  // 0 at end of stream

  const int fd_;
  const std::chrono::seconds send_timeout_;
  std::string address_;

  // Read side, own thread only: bytes received but not yet consumed.
  static constexpr std::size_t kReadBufferBytes = 16 * 1024;
  std::unique_ptr<std::uint8_t[]> read_buffer_;
  std::size_t read_begin_ = 0;
  std::size_t read_end_ = 0;

  Mutex write_mutex_;  // held for the whole of one frame's write
  std::atomic<bool> shut_down_{false};
};

}  // namespace tarn
