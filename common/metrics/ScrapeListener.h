// The HTTP/1 connections of the metrics endpoint and of the browser console:
// listens on one IPv4 address (over TLS when given a TlsContext), reads each
// connection's request head (and a body of a bounded length, when allowed),
// hands it to an answer function and writes what that returns, one request
// a connection (no keep-alive), all on one thread of its own
// (epoll) that never waits for a client. A client that sends its head slowly,
// or never, or takes its answer slowly, costs a descriptor and a few KiB
// until its deadline, never a thread, so nothing it does keeps another
// client's request waiting.
//
// What clients may hold, each connection counted from accept to close:
// - a source address holds at most max_connections_per_address; one more is
//   reset as soon as it is accepted, before a byte of it is read;
// - at max_connections in all, a new connection ends one of the block of
//   addresses (SourceBlock: an IPv4 /24) holding the most connections that
//   could be ended (those being answered are not counted), so
//   that a crowd filling every slot gives way to a newcomer from elsewhere
//   before to its own: of that block, the one that has waited longest for
//   its head to be complete, else the oldest whose answer is out and which
//   only waits for its client's end, else the oldest waiting for a pending
//   answer (which is answered no more); a block with none of these is passed
//   over. The newcomer is reset itself only when every connection is being
//   answered;
// - the head (with the TLS handshake before it, and the body after it) must
//   be complete within head_timeout of the accept and within max_head_bytes
//   (the connection is closed unanswered, or answered 431); a body is read
//   only when max_body_bytes allows it (a longer one is answered 413, one of
//   unknown length 411); else the answer function sees its head alone. A
//   body planner, when given, decides on the head before a byte of the body
//   is read: a refusal answered at once, or a larger bound and a longer
//   time for this one request (a file's upload), read at most 1 MiB a wake,
//   one such body at a time (another is answered 503);
// - the answer must be taken within answer_timeout of the head's end (else
//   the connection is reset); then the connection is shut down for writing,
//   and closed when the client closes its side (at the latest a second
//   later);
// - an answer may be made elsewhere (PendingAnswer: a sign-in's verdict from
//   a worker): the connection waits for it without holding the thread, at
//   most answer_timeout from the head's end; it is then answered with what
//   the answer function gave for a late answer (a 503, say). A client that
//   goes away meanwhile abandons its answer. Then the answer must be taken
//   within answer_timeout as any other;
// - an answer may go on as a stream (Server-Sent Events): the listener asks
//   its stream function for more every `every`, each piece whole in itself
//   (a snapshot). While a client has not taken the last piece, the next ones
//   are skipped; one that stays behind answer_timeout, or is given a piece
//   above max_stream_piece_bytes, is reset; the stream ends when its function
//   says so. A stream counts against the bounds like any connection and is
//   never ended to make room.
//
// Thread safety: the answer function is called on the listener's thread
// only, one request at a time; a PendingAnswer may be given from any thread.
// Construct and destroy on one thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>

#include "base/Mutex.h"
#include "limits/ConnectionLimiter.h"
#include "metrics/MetricsAddress.h"
#include "metrics/RequestHead.h"

typedef struct ssl_st SSL;

namespace tarn {

class TlsContext;

class WakeEvent;

// An answer made on another thread: the answer function hands it to the
// listener in its HttpReply and whoever makes it gives it when ready. The
// listener waits for it without holding its thread.
//
// Thread safety: safe for concurrent use; one lock guards it, held for a
// few assignments only.
class PendingAnswer {
 public:
  // Hands over every byte of the answer (status line, headers and body) and
  // wakes the listener; once only: later ones are dropped, as is one given
  // after it was abandoned. Thread safe; never waits for a client.
  void Give(std::string answer) EXCLUDES(mutex_);
  // True once nobody waits for the answer any more (its deadline passed,
  // its client went, or the listener stopped): its maker may give up.
  // Thread safe.
  bool Abandoned() const EXCLUDES(mutex_);

 private:
  friend class ScrapeListener;
  // The listener's side: watched through `wake` from now on; the answer
  // when it is given already.
  std::optional<std::string> Watch(std::shared_ptr<WakeEvent> wake) EXCLUDES(mutex_);
  // The answer, once given (taken once).
  std::optional<std::string> Take() EXCLUDES(mutex_);
  void Abandon() EXCLUDES(mutex_);

  mutable Mutex mutex_;
  std::optional<std::string> answer_ GUARDED_BY(mutex_);
  std::shared_ptr<WakeEvent> wake_ GUARDED_BY(mutex_);
  bool abandoned_ GUARDED_BY(mutex_) = false;
};

// The bounds above; the exporter's constants give them (MetricsExporter.h).
struct ScrapeLimits {
  std::size_t max_connections = 0;              // 0: no limit
  std::size_t max_connections_per_address = 0;  // 0: no limit
  std::chrono::milliseconds head_timeout{0};
  std::chrono::milliseconds answer_timeout{0};
  std::size_t max_head_bytes = 0;
  std::size_t max_body_bytes = 0;       // 0: bodies are not read (the answer sees the head alone)
  std::size_t max_stream_piece_bytes = 4 * 1024 * 1024;  // the largest piece of a stream
};

// What the answer function returns: every byte of the answer, and for a
// stream the function that gives what follows.
struct HttpReply {
  // What comes next on a stream: bytes to send ("" for nothing this time),
  // or nothing when the stream has ended (the connection is then closed).
  using Stream = std::function<std::optional<std::string>()>;

  HttpReply(std::string answer_bytes) : bytes(std::move(answer_bytes)) {}  // NOLINT: an answer is its bytes
  HttpReply(std::string answer_bytes, Stream more, std::chrono::milliseconds every)
      : bytes(std::move(answer_bytes)), stream(std::move(more)), stream_every(every) {}
  // An answer given later through `answer`; `late_bytes` are sent when it
  // does not come in time.
  HttpReply(std::string late_bytes, std::shared_ptr<PendingAnswer> answer)
      : bytes(std::move(late_bytes)), pending(std::move(answer)) {}

  std::string bytes;
  Stream stream;  // empty: no stream, the connection ends once `bytes` are out
  std::chrono::milliseconds stream_every{1000};
  std::shared_ptr<PendingAnswer> pending;  // set: `bytes` only when the answer is late
};

// What the listener reads of one request's body, decided on its head.
struct BodyPlan {
  std::size_t max_bytes = 0;            // 0: ScrapeLimits::max_body_bytes
  std::chrono::milliseconds within{0};  // from the head's end; 0: the head's own deadline
  std::optional<std::string> refusal;   // every byte of an answer given at once; the body is not read
};

class ScrapeListener {
 public:
  // Every byte of the answer to `head`: status line, headers and body. Called
  // on the listener's thread; what it throws is answered 500.
  using Answer = std::function<HttpReply(const HttpRequest& request)>;
  // The plan for the body that `request` (its body still empty) announces.
  // Called on the listener's thread; what it throws ends the connection.
  using BodyPlanner = std::function<BodyPlan(const HttpRequest& request)>;

  // Listens on `address` (port 0: the system picks one) and starts the
  // thread; with `tls`, every connection speaks TLS (the context must
  // outlive the listener). Throws std::runtime_error saying why when it
  // cannot listen there ("bind: Address already in use") or cannot start.
  ScrapeListener(const MetricsAddress& address, ScrapeLimits limits, Answer answer, const TlsContext* tls = nullptr,
                 BodyPlanner plan_body = {});
  // Stops the thread at once and closes every connection; no answer is being
  // made once it returns.
  ~ScrapeListener();
  ScrapeListener(const ScrapeListener&) = delete;
  ScrapeListener& operator=(const ScrapeListener&) = delete;

  // The port listened on.
  int Port() const { return port_; }
  // The connections held now, from accept to close. Thread safe.
  std::size_t Connections() const { return limiter_.Connections(); }

 private:
  using Clock = std::chrono::steady_clock;
  enum class Phase {
    kHead,     // reading the request head
    kAnswer,   // writing the answer
    kStream,   // the answer goes on: more every stream_every
    kPending,  // waiting for an answer made elsewhere
    kClosing,  // answer written and our side shut down; waiting for the client's end
  };
  // What a read or a write did.
  enum class Io { kProgress, kWouldBlock, kEnded };
  struct SslFree {
    void operator()(SSL* ssl) const;
  };
  struct Client {
    int fd = -1;
    std::unique_ptr<SSL, SslFree> ssl;  // under TLS
    bool handshaken = false;            // the TLS handshake is done (always, without TLS)
    bool wants_write = false;           // TLS must write before it can go on reading (or the reverse)
    std::string source;  // the peer's address, as counted
    std::string block;   // its block (SourceBlock), for the choice of whom to end for room
    Phase phase = Phase::kHead;
    Clock::time_point accepted;
    Clock::time_point deadline;  // of the phase
    std::string head;            // what came so far, in kHead (the body's start included)
    std::size_t body_bound = 0;  // in kHead, once the head is read: the body's plan was made, and its bound
    std::size_t read_until = 0;  // in kHead, once planned: the head's and the body's bytes
    std::string answer;          // in kAnswer and kStream
    std::size_t written = 0;     // of `answer`
    HttpReply::Stream stream;    // in kStream
    std::chrono::milliseconds stream_every{0};
    Clock::time_point behind_since{};  // in kStream: when the piece being written was given
    std::shared_ptr<PendingAnswer> pending;  // in kPending (`answer` holds the late answer)
  };

  // The thread: waits for events and deadlines until the stop.
  void Run();
  // Accepts what waits on the listening socket, a bounded number at a time.
  void AcceptWaiting(Clock::time_point now);
  // Counts in and watches one accepted connection from `source` and returns
  // its id; or resets it and returns nothing. On a throw, `fd` is the
  // caller's to close and nothing of it is kept.
  std::optional<std::uint64_t> Admit(int fd, const std::string& source, Clock::time_point now);
  // Ends a connection to make room for a new one: of the block holding the
  // most, the one that has waited longest for its head, else the oldest
  // whose answer is out, else the oldest pending; false when every
  // connection is being answered.
  bool EndOneForRoom();
  // Does what the connection `id` is ready for in its phase.
  void Serve(std::uint64_t id, Clock::time_point now);
  void ReadHead(std::uint64_t id, Client& client, Clock::time_point now);
  // Moves `client` to kAnswer with `answer` and writes what the socket takes.
  void StartAnswer(std::uint64_t id, Client& client, std::string answer, Clock::time_point now);
  void WriteAnswer(std::uint64_t id, Client& client, Clock::time_point now);
  void DrainUntilClosed(std::uint64_t id, Client& client);
  // Moves `client` to kPending, waiting for `reply`'s answer.
  void AwaitAnswer(std::uint64_t id, Client& client, HttpReply reply, Clock::time_point now);
  // Answers every pending connection whose answer has been given.
  void AnswerReady(Clock::time_point now);
  // Asks a stream for more and writes it.
  void StreamMore(std::uint64_t id, Client& client, Clock::time_point now);
  // Reads or writes through TLS or the socket, up to `size` bytes; `done`
  // is set to what moved. The TLS handshake runs first.
  Io Receive(Client& client, char* into, std::size_t size, std::size_t& done);
  Io Send(Client& client, const char* from, std::size_t size, std::size_t& done);
  // A plain read or write (`call`, retried on EINTR), and what a TLS call's
  // `result` means: which way TLS waits is kept in `client.wants_write`.
  template <class Call>
  static Io PlainIo(Call call, std::size_t& done);
  static Io TlsIo(Client& client, int result);
  // The events the connection waits for in its phase.
  std::uint32_t EventsFor(const Client& client) const;
  // The answer to a complete request, from answer_ (500 when it throws).
  HttpReply AnswerFor(const HttpRequest& request) const;
  // Ends every connection whose phase is overdue.
  void EndOverdue(Clock::time_point now);
  // Closes connection `id` (with a reset when `reset`) and counts it out.
  void End(std::uint64_t id, bool reset);
  // Changes which events of `fd` wake the thread for connection `id`.
  void WatchFor(std::uint64_t id, int fd, std::uint32_t events) const;
  // How long the thread may wait for an event before a deadline passes, in
  // milliseconds; -1: no deadline.
  int WaitMilliseconds(Clock::time_point now) const;

  const ScrapeLimits limits_;
  const Answer answer_;
  const TlsContext* const tls_;
  const BodyPlanner plan_body_;
  int listen_fd_ = -1;
  int epoll_fd_ = -1;
  int wake_fd_ = -1;  // an eventfd that ends the wait, for the stop
  std::shared_ptr<WakeEvent> answers_given_;  // rung by PendingAnswer::Give
  int port_ = 0;
  // Counts what clients_ holds, per source and in all. Changed by the thread
  // only (its lock is taken by Connections() besides).
  ConnectionLimiter limiter_;
  // The listener's thread only:
  std::unordered_map<std::uint64_t, Client> clients_;
  std::uint64_t next_id_ = 0;
  Clock::time_point accept_paused_until_{};  // out of descriptors: accepting waits
  std::thread thread_;                       // last: starts once the rest exists
};

}  // namespace tarn
