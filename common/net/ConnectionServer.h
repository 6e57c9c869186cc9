// A TCP server with one thread per connection.
//
// Each accepted connection becomes a Peer with its own thread, which runs the
// handlers in this order: on_connect once; on_execute again and again, one
// message per call, while the connection is open; on_exception for a failure
// that escapes on_execute (the connection then ends); on_disconnect once.
// A peer that closes between two messages simply ends: no on_exception.
// A failure in on_connect ends the thread without on_exception or
// on_disconnect.
//
// Thread safety: every public method is thread safe. Handlers run on peer
// threads, never on the caller of SetActive; a receiver that must end because
// of what was sent to it is reset and reports why on its own thread. Lock
// order: a relay's room lock, then the peer list lock (WithPeerList), then a
// connection's send queue lock.
#pragma once

#include <sys/socket.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/Mutex.h"
#include "limits/ConnectionLimiter.h"
#include "limits/SourceKey.h"
#include "log/LogThrottle.h"
#include "net/Connection.h"
#include "net/Peer.h"
#include "net/SendQueue.h"
#include "stats/RelayStats.h"
#include "wire/SharedFrame.h"

namespace tarn {

// The largest backlog of the receivers now (see LargestBacklog).
struct ReceiverBacklog {
  std::chrono::steady_clock::duration oldest_age{};  // the oldest frame still queued for any receiver
  std::uint64_t bytes = 0;        // the most bytes queued for one receiver
  std::uint64_t total_bytes = 0;  // over all receivers
};

// Connections turned away by the limits, as reported to on_refused: at most
// once a second per address for the per-address limit, and once a second in
// all for the others (the overall limit, evictions, threads refused), with
// the count since the last report.
struct RefusedConnections {
  std::string address;  // the last one turned away (for kEvicted: ended)
  Refusal reason = Refusal::kNone;
  std::size_t limit = 0;   // the limit that was reached (for kEvicted: max_connections; 0 for kNoThread)
  std::uint64_t count = 0;  // turned away since the last report, this one included
};

struct ServerHandlers {
  std::function<void(const std::shared_ptr<Peer>&)> on_connect;
  std::function<void(const std::shared_ptr<Peer>&)> on_execute;
  std::function<void(const std::shared_ptr<Peer>&)> on_disconnect;
  std::function<void(const std::shared_ptr<Peer>&, const std::exception&)> on_exception;
  // Runs on the accept thread; must not block. May be empty.
  std::function<void(const RefusedConnections&)> on_refused{};
};

// Handlers that call a relay's FServerConnect, FServerExecute,
// FServerDisconnect and FServerException. The relay must outlive the server.
template <class Relay>
ServerHandlers HandlersOf(Relay* relay) {
  return {
      .on_connect = [relay](const std::shared_ptr<Peer>& peer) { relay->FServerConnect(peer); },
      .on_execute = [relay](const std::shared_ptr<Peer>& peer) { relay->FServerExecute(peer); },
      .on_disconnect = [relay](const std::shared_ptr<Peer>& peer) { relay->FServerDisconnect(peer); },
      .on_exception = [relay](const std::shared_ptr<Peer>& peer,
                              const std::exception& error) { relay->FServerException(peer, error); },
      .on_refused = [relay](const RefusedConnections& refused) { relay->FServerRefused(refused); },
  };
}

struct ServerOptions {
  std::int32_t default_port = 7777;  // used when no binding was added
  // The local address listened on: IPv4 or IPv6 text; "0.0.0.0" every IPv4
  // address, "::" every address of both families (IPv4 peers then appear as
  // plain IPv4, see PeerAddressText).
  std::string listen_address = "0.0.0.0";
  // IPv6 sources are counted per block of this many leading bits (SourceKey).
  int ipv6_prefix_length = kDefaultIpv6PrefixLength;
  // Connections the system may hold before they are accepted. A burst of
  // clients (a room reconnecting after a network blip) beyond this waits for
  // TCP's retransmission, a second or more each; hence the system's maximum.
  int backlog = SOMAXCONN;
  ConnectionOptions connection{};
  // A connection beyond these is closed as soon as it is accepted, before any
  // handler or thread of its own runs; but at max_connections, while some
  // connection holds no seat in a room (Connection::seated), the one idle
  // longest is ended in its place.
  ConnectionLimits limits{};
  std::chrono::milliseconds stop_wait{5000};  // how long SetActive(false) waits for peer threads
  std::chrono::milliseconds stop_step{250};   // in steps of this length
  // Starts a peer's thread; empty: std::thread. A seam for tests, which make
  // it throw std::system_error as std::thread does when the system refuses.
  std::function<std::thread(std::function<void()>)> start_thread{};
};

class ConnectionServer {
 public:
  // A port bound and listened on, not yet accepting: what OpenListener
  // hands out and Activate puts in service. Closes the port when dropped
  // unused. Movable only.
  class Listener {
   public:
    Listener(Listener&&) noexcept;
    Listener& operator=(Listener&&) noexcept;
    ~Listener();
    // The port it listens on (the system's choice for port 0).
    std::int32_t port() const { return port_; }

   private:
    friend class ConnectionServer;
    Listener(std::unique_ptr<asio::ip::tcp::acceptor> acceptor, std::int32_t requested, std::int32_t port);
    std::unique_ptr<asio::ip::tcp::acceptor> acceptor_;
    std::int32_t requested_ = 0;  // as asked for (0 stays 0 in the binding)
    std::int32_t port_ = 0;
  };

  ConnectionServer(ServerHandlers handlers, ServerOptions options);
  // Stops the server if it is active and waits, without bound, for every
  // peer thread: nothing a handler uses may be freed while one still runs.
  ~ConnectionServer();
  ConnectionServer(const ConnectionServer&) = delete;
  ConnectionServer& operator=(const ConnectionServer&) = delete;

  // Forgets the binding. Takes effect at the next activation.
  void ClearBindings();
  // Sets the one port to listen on, on the options' listen address. Throws
  // std::invalid_argument for a number outside 0 to 65535.
  void AddBinding(std::int32_t port);
  // Throws std::invalid_argument "Port N is outside the range 0 to 65535"
  // for a number that AddBinding would refuse. Thread safe.
  static void CheckPort(std::int32_t port);
  // The port in force: while active the bound one (the system's choice for
  // port 0), otherwise the binding's, or the default port without a binding.
  std::int32_t BindingPort() const;

  // On: binds and listens (the listen address and backlog of the options)
  // and starts accepting; a bind failure, or a listen address that is not
  // one, throws std::system_error "cannot listen on port N" with the
  // system's code and leaves the server inactive.
  // Off: stops accepting, shuts every peer's socket down, then waits for the
  // peer threads in steps of stop_step up to stop_wait; throws
  // std::runtime_error when threads remain (the server is inactive anyway and
  // those threads end on their own later).
  void SetActive(bool active);
  bool IsActive() const { return active_.load(); }

  // Binds and listens on `port` (the options' listen address and backlog)
  // while everything else stays as it is: an active server keeps serving on
  // its own port. Throws std::invalid_argument for a number outside 0 to
  // 65535, std::system_error "cannot listen on port N" with the system's
  // code when the port cannot be listened on (taken, or below 1024 without
  // the privilege). Thread safe.
  Listener OpenListener(std::int32_t port);
  // Makes `listener`'s port the binding and starts accepting on it. The
  // server must be inactive (SetActive(false) first); throws
  // std::logic_error, leaving the listener unused, when it is not. Never
  // fails on the port: it is already bound.
  void Activate(Listener listener);

  // Whether on_disconnect runs when a connection ends. A window that closes
  // detaches it first so that shutdown runs no leave processing.
  void SetDisconnectHandlerAttached(bool attached) { disconnect_attached_.store(attached); }

  // Calls `visit` with the current peers in accept order, under the peer
  // list lock. `visit` must not write to a connection or take a room lock.
  template <class Visit>
  void WithPeerList(Visit&& visit) EXCLUDES(peers_mutex_) {
    MutexLock lock(peers_mutex_);
    visit(static_cast<const std::vector<std::shared_ptr<Peer>>&>(peers_));
  }

  // Passes `frame` on to `receiver`, a peer other than the caller's own,
  // through its send queue (Connection::Send): queued, and written as far as
  // the socket takes it now. A receiver that must end for it is reset and
  // reports why on its own thread (then its disconnect processing runs); the
  // caller's connection is untouched. A receiver already shut down or ending
  // is skipped. Returns whether the frame was queued. Thread safe.
  bool SendToPeer(const std::shared_ptr<Peer>& receiver, const SharedFrame& frame);
  // The same for a frame whose body is copied (a notice, an event: small).
  bool SendToPeer(const std::shared_ptr<Peer>& receiver, const OutFrame& frame);

  // The receivers' backlog now: the oldest frame waiting and the most bytes
  // waiting for one receiver. Takes the peer list lock and each queue's.
  ReceiverBacklog LargestBacklog();

  // The key under which the per-address limits count a peer of `address`
  // (SourceKey with the options' IPv6 prefix length). Thread safe.
  std::string SourceKeyOf(const std::string& address) const;
  std::string SourceKeyOf(const Peer& peer) const { return SourceKeyOf(peer.address()); }

  // Number of peer threads still running. Thread safe.
  std::size_t RunningThreads() const EXCLUDES(threads_mutex_);
  // Connections admitted and not yet ended. Thread safe.
  std::size_t Connections() const { return limiter_.Connections(); }
  // What the server and its relay have counted; the relay adds its own
  // counts. Thread safe.
  RelayStats& Stats() { return stats_; }
  const RelayStats& Stats() const { return stats_; }

  // Hands over new limits (a reload): `limits` for the connections accepted
  // from now on, `sending` (the send time-out, the queue bound, the lag
  // limit) for every write from now on (open connections included),
  // `join_grace` for the connections accepted from now on. No connection is
  // ended for it. Thread safe.
  void ApplyLimits(ConnectionLimits limits, const SendLimits::Values& sending, std::chrono::seconds join_grace);

 private:
  void AcceptLoop();
  // `key`: the source key the connection was counted in under.
  void RunPeer(std::shared_ptr<Peer> peer, std::uint64_t thread_id, const std::string& key);
  void StartPeer(int fd, const std::string& address, const std::string& key);
  // Closes a connection beyond the limits at once and reports it, throttled.
  void Refuse(asio::ip::tcp::socket& socket, const std::string& address, Refusal reason);
  // At MAX_CONNECTIONS: counts in a connection from the source `key` in place of
  // the connection idle longest of those holding no seat, which is ended
  // and reported. False, with nothing counted, when there is
  // none or too many such endings are under way.
  bool AdmitByEviction(const std::string& key);
  // Reports a connection turned away or ended, at most once a second per key.
  void Report(const std::string& address, Refusal reason);
  void StopAccepting();
  // Starts accepting on `listener` (control_mutex_ held, server inactive).
  void StartAccepting(Listener listener) REQUIRES(control_mutex_);
  // Waits for the peer threads in steps of stop_step up to stop_wait; true
  // when none is left.
  bool WaitForPeerThreads() EXCLUDES(threads_mutex_);
  void ReapFinishedThreads() EXCLUDES(threads_mutex_);
  void RemovePeer(const std::shared_ptr<Peer>& peer) EXCLUDES(peers_mutex_);
  void ReportException(const std::shared_ptr<Peer>& peer, const std::exception& error);

  const ServerHandlers handlers_;
  const ServerOptions options_;
  RelayStats stats_;
  // What ApplyLimits changes: the limits that connections read at each
  // write (shared with them: a peer held by a room list may outlive the
  // server), the join grace that accept gives a new connection.
  const std::shared_ptr<SendLimits> send_limits_;
  std::atomic<std::int64_t> join_grace_seconds_;
  // options_.connection, counting into stats_, its send limits read from
  // send_limits_.
  const ConnectionOptions connection_options_;
  std::atomic<bool> disconnect_attached_{true};
  ConnectionLimiter limiter_;
  LogThrottle refusal_reports_;
  std::atomic<bool> active_{false};

  // Activation state: touched only by SetActive and the binding calls, which
  // serialise on control_mutex_.
  mutable Mutex control_mutex_;
  std::optional<std::int32_t> binding_port_ GUARDED_BY(control_mutex_);
  std::int32_t bound_port_ GUARDED_BY(control_mutex_) = 0;
  asio::io_context io_;
  std::unique_ptr<asio::ip::tcp::acceptor> acceptor_ GUARDED_BY(control_mutex_);
  std::thread accept_thread_ GUARDED_BY(control_mutex_);

  Mutex peers_mutex_;
  std::vector<std::shared_ptr<Peer>> peers_ GUARDED_BY(peers_mutex_);  // accept order

  mutable Mutex threads_mutex_;
  std::condition_variable threads_changed_;
  // Keyed by a number of their own: a peer's address may be reused by the
  // next peer before its thread has finished.
  std::uint64_t next_thread_id_ GUARDED_BY(threads_mutex_) = 0;
  std::map<std::uint64_t, std::thread> running_ GUARDED_BY(threads_mutex_);
  std::vector<std::thread> finished_ GUARDED_BY(threads_mutex_);  // ended, not yet joined
};

}  // namespace tarn
