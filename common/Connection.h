// One accepted TCP connection: blocking reads by its own thread, whole-frame
// writes by any thread.
//
// Thread safety: ReadExact, WaitForMessage and ClearJoinDeadline are called on
// the connection's own thread only. Write, Shutdown and address() are thread safe.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "MemoryBudget.h"
#include "Mutex.h"
#include "RelayStats.h"
#include "WireCodec.h"

namespace tarn {

struct ConnectionOptions {
  // A write that makes no progress for this long fails (0: wait for ever).
  std::chrono::seconds send_timeout{30};
  // The budget that message bodies read from the connection are charged to
  // (none: not counted). Must outlive the connection.
  MemoryBudget* budget = nullptr;
  // A connection that has not been admitted (ClearJoinDeadline) this long
  // after it was accepted ends at its next read (0: no deadline).
  std::chrono::seconds join_grace{0};
  // Where the bytes read and written are counted (none: not counted). Must
  // outlive the connection.
  RelayStats* stats = nullptr;
};

class Connection : public ByteSource {
 public:
  // Takes ownership of the connected socket `fd`: sets TCP_NODELAY, TCP
  // keep-alive and the send time-out, and reads the peer's address.
  Connection(int fd, const ConnectionOptions& options);
  ~Connection() override = default;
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
  // ends first, SocketError on a socket failure, MemoryBudgetExceeded when the
  // budget ended it, JoinGraceExpired when its join deadline passed. Own
  // thread only.
  void ReadExact(std::uint8_t* out, std::size_t size) override;

  // The account of this connection's message bodies. Own thread only.
  MemoryBudget::Account* body_account() override { return &account_; }

  // Lifts the join deadline: the peer has joined a room or passed a login
  // check. Own thread only.
  void ClearJoinDeadline() { join_deadline_.reset(); }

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
  // Waits for bytes until the join deadline; throws JoinGraceExpired after it.
  void AwaitJoinDeadline();
  // What a read that found the stream ended mid-message throws.
  [[noreturn]] void ThrowClosed() const;

  // Closes the socket when the connection is destroyed, after every member
  // declared below it, the budget account among them, is gone.
  struct SocketCloser {
    int fd;
    ~SocketCloser();
  };

  const int fd_;
  const SocketCloser closer_{fd_};
  const std::chrono::seconds send_timeout_;
  RelayStats* const stats_;
  std::string address_;

  // Read side, own thread only: bytes received but not yet consumed.
  static constexpr std::size_t kReadBufferBytes = 16 * 1024;
  std::unique_ptr<std::uint8_t[]> read_buffer_;
  std::size_t read_begin_ = 0;
  std::size_t read_end_ = 0;

  // Own thread only: until when the peer may stay without joining a room.
  std::chrono::seconds join_grace_;
  std::optional<std::chrono::steady_clock::time_point> join_deadline_;

  Mutex write_mutex_;  // held for the whole of one frame's write
  std::atomic<bool> shut_down_{false};
  // Last: the budget may shut the socket down through it at any time until
  // it is withdrawn.
  MemoryBudget::Account account_;
};

}  // namespace tarn
