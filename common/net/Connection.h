// One accepted TCP connection: blocking reads by its own thread, whole
// frames written in order through its send queue (SendQueue) by any thread.
//
// Thread safety: ReadExact, WaitForMessage and ClearJoinDeadline are called on
// the connection's own thread only. Write, Send, Shutdown, the seat and
// address() are thread safe.
//
// Writes made on the connection's own thread (the thread that calls
// WaitForMessage) are its replies: WaitForMessage takes no further message
// while more than kMaxUnreadReplyBytes of them wait in the kernel for the peer
// to take them, so a peer that asks and never reads cannot make the server's
// socket hold more than that (plus one reply).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "base/Mutex.h"
#include "limits/MemoryBudget.h"
#include "net/SendQueue.h"
#include "stats/RelayStats.h"
#include "wire/SharedFrame.h"
#include "wire/WireCodec.h"

namespace tarn {

class SendPump;

struct ConnectionOptions {
  // A frame not written whole this long after its write began fails, and so
  // does a wait for the peer to take its replies (0: wait for ever).
  std::chrono::seconds send_timeout{30};
  // The bound of the send queue, the lag limit and the holdback limit
  // (SendLimits).
  std::uint64_t max_queue_bytes = SendLimits::Values{}.max_queue_bytes;
  std::chrono::seconds max_lag{0};
  std::chrono::seconds max_holdback = SendLimits::Values{}.max_holdback;
  // When set, the four above are read from here at each write and each
  // wait instead, so that a change reaches open connections.
  std::shared_ptr<const SendLimits> live_limits{};
  // Writes what sockets could not take at once (none: the process's pump).
  // Must outlive the connection.
  SendPump* pump = nullptr;

  // send_timeout, max_queue_bytes, max_lag and max_holdback as SendLimits
  // takes them.
  SendLimits::Values send_limits() const {
    return {.send_timeout = send_timeout,
            .max_queue_bytes = max_queue_bytes,
            .max_lag = max_lag,
            .max_holdback = max_holdback};
  }
  // The budget that message bodies read from the connection are charged to
  // (none: not counted). Must outlive the connection.
  MemoryBudget* budget = nullptr;
  // A connection that has neither joined a room nor passed a login check
  // (ClearJoinDeadline) this long after it was accepted ends at its next read
  // (0: no deadline).
  std::chrono::seconds join_grace{0};
  // Where the bytes read and written are counted (none: not counted). Must
  // outlive the connection.
  RelayStats* stats = nullptr;
};

class Connection : public ByteSource {
 public:
  // Takes ownership of the connected socket `fd`, whose peer is `address`
  // (dotted IPv4 or short IPv6 form, as accept gave it: a peer that already reset the
  // connection can no longer be asked): sets TCP_NODELAY and TCP keep-alive.
  Connection(int fd, std::string address, const ConnectionOptions& options);

  // Replies to the peer that may wait unread in the kernel before its next
  // message is taken.
  static constexpr std::uint64_t kMaxUnreadReplyBytes = 16 * 1024;
  // The receive buffer of a peer once it has left that much unread (the
  // kernel doubles it for its own bookkeeping).
  static constexpr int kStalledReceiveBufferBytes = 8 * 1024;
  // Closes the send queue (what it holds is dropped) and the socket.
  ~Connection() override;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The remote end's address in dotted IPv4 or short IPv6 form.
  const std::string& address() const { return address_; }
  // The remote end's port, as the socket gave it when the connection was
  // made (0 when the peer had already reset it). Thread safe.
  std::uint16_t remote_port() const { return remote_port_; }
  // A number no other connection of this process has had (from 1). Thread safe.
  std::uint64_t serial() const { return serial_; }
  // Bytes handed to the kernel for the peer so far. Thread safe.
  std::uint64_t bytes_written() const { return written_.load(std::memory_order_relaxed); }
  // Bytes read from the socket so far. Thread safe.
  std::uint64_t bytes_received() const { return received_.load(std::memory_order_relaxed); }
  // When the connection was accepted. Thread safe.
  std::chrono::steady_clock::time_point opened_at() const { return opened_at_; }
  // Whether the socket takes no more bytes right now (its send buffer is
  // full: the peer does not read, or not as fast as it is written to), so a
  // write to it would wait. False once it is shut down. Thread safe.
  bool WriteWouldBlock() const;

  // What its send queue holds now. Thread safe.
  SendQueueState SendQueueNow() const { return send_queue_.State(); }

  // Waits until the next message begins to arrive, after the peer has taken
  // all but kMaxUnreadReplyBytes of the replies written to it. Returns false
  // when the peer closed between two messages (or the socket was shut down),
  // the normal end of a connection. Throws SocketError (a reset, say, or
  // replies left unread for the send time-out), and the failure that ended
  // the connection's send queue (a write that failed or stalled, the lag
  // limit, the budget) once it has. Own thread only.
  bool WaitForMessage();

  // Reads exactly `size` bytes. Throws ConnectionClosed when the connection
  // ends first, SocketError on a socket failure, MemoryBudgetExceeded when the
  // budget ended it, JoinGraceExpired when its join deadline passed. Own
  // thread only.
  void ReadExact(std::uint8_t* out, std::size_t size) override;
  // Reads what has come, at least one byte and at most `size`, with one
  // receive at most. Throws as ReadExact does. Own thread only.
  std::size_t ReadSome(std::uint8_t* out, std::size_t size) override;

  // The account of this connection's message bodies. Own thread only.
  MemoryBudget::Account* body_account() override { return &account_; }

  // Lifts the join deadline: the peer has joined a room or passed a login
  // check. Own thread only.
  void ClearJoinDeadline();

  // A connection holds a seat while it is the host or a viewer of a room (a
  // party of a room on the file relay); only a seated connection is kept
  // when a new one needs its place at a full table. The room table seats and
  // unseats its members (RoomTable::Guard). Thread safe.
  //
  // Takes a seat; nothing for one evicted already.
  void TakeSeat();
  // Gives the seat up (displaced, its room closed, left): from now on it may
  // be evicted, its idleness counted from now.
  void LeaveSeat();
  // Whether it holds a seat now.
  bool seated() const { return standing_.load() == Standing::kSeated; }
  // Whether it has held a seat at any time.
  bool ever_seated() const { return ever_seated_.load(std::memory_order_relaxed); }
  // Ends a connection that holds no seat, to make room for another: a reset
  // (no TIME_WAIT is kept) and Shutdown. Returns false, and does nothing,
  // when it is seated or already evicted. Thread safe.
  bool EvictUnlessSeated();
  // Whether EvictUnlessSeated ended it. Thread safe.
  bool evicted() const { return standing_.load() == Standing::kEvicted; }
  // When bytes last arrived or the connection last gave up its seat, or when
  // it was accepted if neither has happened: how long it has been idle, as
  // the eviction sees it. Thread safe.
  std::chrono::steady_clock::time_point idle_since() const {
    return std::chrono::steady_clock::time_point(idle_since_.load(std::memory_order_relaxed));
  }

  // Queues the frame for the peer (its body copied) and writes what the
  // socket takes now. Frames go out whole and in the order given, never
  // interleaved with another thread's. On the connection's own thread the
  // frame is a reply: it is queued however full the queue is. From any other
  // thread, a frame that does not fit the full queue waits for room until
  // the send time-out (counted from this thread's first write for the message
  // it handles, with at least a second). Throws
  // the failure that ended the queue, or SocketError EPIPE when the
  // connection is shut down. Thread safe.
  void Write(const OutFrame& frame);
  // Passes `frame` on to the peer as Write does (not a reply). Returns false,
  // without a report, when the connection is shut down or ending; a receiver
  // that must end for it (the wait for room timed out, it held the others of
  // `fan_out` back too long, the budget) is reset and its own thread reports
  // why. `fan_out`: the receivers the caller passes the same frame to, this
  // connection's queue among them (SendFanOut). Thread safe.
  bool Send(const SharedFrame& frame, const SendFanOut* fan_out = nullptr);
  // Its send queue, for a SendFanOut that holds it. Thread safe.
  SendQueue& send_queue() { return send_queue_; }
  // Gives what is queued for the peer until `deadline` (none: no bound) to go
  // out, taking no new frame meanwhile; for a connection whose peer has
  // closed its side. Own thread only.
  void FinishSending(std::optional<std::chrono::steady_clock::time_point> deadline);

  // Shuts the socket down both ways: blocked reads return, blocked writes
  // fail, and the peer sees the connection end. Thread safe; idempotent.
  void Shutdown();
  // True once Shutdown has run (also after a failed write). Thread safe.
  bool IsShutDown() const { return shut_down_.load(); }

 private:
  std::size_t Receive(std::uint8_t* out, std::size_t size);  // 0 at end of stream
  // Waits for bytes until the join deadline; throws JoinGraceExpired after it.
  void AwaitJoinDeadline();
  // Waits until the peer has taken all but kMaxUnreadReplyBytes of its
  // replies, the socket is shut down or fails, or the send time-out passes
  // (throws SocketError ETIMEDOUT).
  void AwaitRepliesRead();
  // The least number of bytes written that the peer has surely taken.
  std::uint64_t BytesTaken() const;
  // Shuts the socket down for a peer that does not take what is written to
  // it and resets it at once: the bytes still queued for it are dropped, not
  // kept by the kernel until the connection is closed or after.
  void Abort();
  // What a read that found the stream ended mid-message throws.
  [[noreturn]] void ThrowClosed() const;
  // Shutdown without closing the send queue.
  void ShutdownSocket();
  // Rethrows the failure that ended the send queue, if one did.
  void ThrowSendFailure() const EXCLUDES(failure_mutex_);
  // The send queue's failure handler: records `error` and resets the socket.
  void EndForSendFailure(std::exception_ptr error) EXCLUDES(failure_mutex_);
  // When a frame written now must be out (none: no bound).
  std::optional<std::chrono::steady_clock::time_point> FrameDeadline() const;

  // Closes the socket when the connection is destroyed, after every member
  // declared below it, the budget account among them, is gone.
  struct SocketCloser {
    int fd;
    ~SocketCloser();
  };

  const int fd_;
  const SocketCloser closer_{fd_};
  const std::shared_ptr<const SendLimits> limits_;
  // The send time-out in force now (one atomic load).
  std::chrono::seconds SendTimeout() const { return limits_->send_timeout(); }
  RelayStats* const stats_;
  const std::string address_;
  const std::uint16_t remote_port_;

  // Read side, own thread only: bytes received but not yet consumed.
  static constexpr std::size_t kReadBufferBytes = 16 * 1024;
  std::unique_ptr<std::uint8_t[]> read_buffer_;
  std::size_t read_begin_ = 0;
  std::size_t read_end_ = 0;

  // Own thread only: until when the peer may stay without joining a room.
  std::chrono::seconds join_grace_;
  std::optional<std::chrono::steady_clock::time_point> join_deadline_;
  // Whether a new connection may take its place (kWaiting) or not: seated,
  // or ended by an eviction (for good).
  enum class Standing : std::uint8_t { kWaiting, kSeated, kEvicted };
  std::atomic<Standing> standing_{Standing::kWaiting};
  std::atomic<bool> ever_seated_{false};
  const std::chrono::steady_clock::time_point opened_at_ = std::chrono::steady_clock::now();
  std::atomic<std::chrono::steady_clock::duration> idle_since_{std::chrono::steady_clock::now().time_since_epoch()};

  // Bytes handed to the kernel so far, counted as each sendmsg returns.
  std::atomic<std::uint64_t> written_{0};
  // Bytes read from the socket so far; written by the own thread only.
  std::atomic<std::uint64_t> received_{0};
  SendPump& pump_;
  SendQueue send_queue_;
  mutable Mutex failure_mutex_;
  std::exception_ptr send_failure_ GUARDED_BY(failure_mutex_);  // what ended the send queue
  // The thread that reads the connection: its writes are replies. Set by the
  // first WaitForMessage.
  std::atomic<std::thread::id> own_thread_{};
  // Own thread only: where in the stream the last reply ended, and how much
  // of the stream the peer was last seen to have taken.
  std::uint64_t replies_end_ = 0;
  std::uint64_t taken_ = 0;
  // Own thread only: whether the receive buffer was cut down for a peer that
  // left its replies unread.
  bool receive_buffer_shrunk_ = false;
  std::atomic<bool> shut_down_{false};
  const std::uint64_t serial_ = NextSerial();
  static std::uint64_t NextSerial();
  // Last: the budget may shut the socket down through it at any time until
  // it is withdrawn.
  MemoryBudget::Account account_;
};

}  // namespace tarn
