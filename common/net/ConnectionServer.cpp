#include "net/ConnectionServer.h"

#include <sys/socket.h>

#include <asio/ip/v6_only.hpp>
#include <stdexcept>
#include <string>
#include <system_error>

#include "limits/MemoryBudget.h"
#include "limits/SourceKey.h"
#include "limits/SourceKey.h"
#include "net/SendPump.h"
#include "wire/ConnectionErrors.h"
#include "wire/WireCodec.h"

namespace tarn {
namespace {

// The remote address in its usual text form (PeerAddressText), from what
// accept itself returned: a peer that has already reset the connection can
// no longer be asked for it.
std::string AddressText(const asio::ip::tcp::endpoint& remote) {
  try {
    return PeerAddressText(remote.address());
  } catch (const std::exception&) {
    return "0.0.0.0";  // an address that cannot be written out
  }
}

ConnectionOptions WithStats(ConnectionOptions options, RelayStats& stats,
                            std::shared_ptr<const SendLimits> send_limits) {
  options.stats = &stats;
  options.live_limits = std::move(send_limits);
  return options;
}


// The keys under which turned-away connections are reported, once a second
// each: the source for its own limit, the block for the block's, one key in
// all for the others.
std::string ReportKey(const std::string& address, Refusal reason) {
  switch (reason) {
    case Refusal::kTooManyFromAddress:
      return address;
    case Refusal::kTooManyFromBlock:
      return SourceBlock(address);
    case Refusal::kEvicted:
      return "evicted";
    case Refusal::kNoThread:
      return "thread";
    default:
      return std::string();
  }
}

// Counts the failures that the limits cause.
void CountFailure(RelayStats& stats, const std::exception& error) {
  if (dynamic_cast<const MessageTooLarge*>(&error)) {
    stats.messages_too_large.fetch_add(1, std::memory_order_relaxed);
  } else if (dynamic_cast<const MemoryBudgetExceeded*>(&error)) {
    stats.budget_endings.fetch_add(1, std::memory_order_relaxed);
  } else if (dynamic_cast<const JoinGraceExpired*>(&error)) {
    stats.join_deadlines.fetch_add(1, std::memory_order_relaxed);
  }
}

}  // namespace

ConnectionServer::ConnectionServer(ServerHandlers handlers, ServerOptions options)
    : handlers_(std::move(handlers)),
      options_(std::move(options)),
      send_limits_(std::make_shared<SendLimits>(options_.connection.send_limits())),
      join_grace_seconds_(options_.connection.join_grace.count()),
      connection_options_(WithStats(options_.connection, stats_, send_limits_)),
      limiter_(options_.limits) {}

void ConnectionServer::ApplyLimits(ConnectionLimits limits, const SendLimits::Values& sending,
                                   std::chrono::seconds join_grace) {
  limiter_.SetLimits(limits);
  send_limits_->Set(sending);
  join_grace_seconds_.store(join_grace.count(), std::memory_order_relaxed);
}

ConnectionServer::~ConnectionServer() NO_THREAD_SAFETY_ANALYSIS {
  try {
    SetActive(false);
  } catch (const std::exception&) {
    // Threads that outlived the stop are waited for below.
  }
  std::unique_lock lock(threads_mutex_.native());
  threads_changed_.wait(lock, [this]() NO_THREAD_SAFETY_ANALYSIS { return running_.empty(); });
  std::vector<std::thread> finished = std::move(finished_);
  lock.unlock();
  for (auto& thread : finished) thread.join();
  // Every queue is closed now; a frame the pump was writing as its queue
  // closed is freed by the pump, and must be before the relay's budget goes.
  (options_.connection.pump ? *options_.connection.pump : SendPump::Process()).WaitForCurrentVisit();
}

void ConnectionServer::ClearBindings() {
  MutexLock lock(control_mutex_);
  binding_port_.reset();
}

void ConnectionServer::CheckPort(std::int32_t port) {
  if (port < 0 || port > 65535) {
    throw std::invalid_argument("Port " + std::to_string(port) + " is outside the range 0 to 65535");
  }
}

void ConnectionServer::AddBinding(std::int32_t port) {
  CheckPort(port);
  MutexLock lock(control_mutex_);
  binding_port_ = port;
}

std::int32_t ConnectionServer::BindingPort() const {
  MutexLock lock(control_mutex_);
  if (active_.load()) return bound_port_;
  return binding_port_.value_or(options_.default_port);
}

ConnectionServer::Listener::Listener(std::unique_ptr<asio::ip::tcp::acceptor> acceptor, std::int32_t requested,
                                     std::int32_t port)
    : acceptor_(std::move(acceptor)), requested_(requested), port_(port) {}
ConnectionServer::Listener::Listener(Listener&&) noexcept = default;
ConnectionServer::Listener& ConnectionServer::Listener::operator=(Listener&&) noexcept = default;
ConnectionServer::Listener::~Listener() = default;

ConnectionServer::Listener ConnectionServer::OpenListener(std::int32_t port) {
  CheckPort(port);
  try {
    auto acceptor = std::make_unique<asio::ip::tcp::acceptor>(io_);
    // Throws std::system_error for text that is not an address.
    const asio::ip::tcp::endpoint endpoint(asio::ip::make_address(options_.listen_address),
                                           static_cast<std::uint16_t>(port));
    acceptor->open(endpoint.protocol());
    acceptor->set_option(asio::socket_base::reuse_address(true));
    // "::" takes IPv4 peers as well, whatever the system's default.
    if (endpoint.protocol() == asio::ip::tcp::v6()) acceptor->set_option(asio::ip::v6_only(false));
    acceptor->bind(endpoint);  // e.g. "Address already in use"
    acceptor->listen(options_.backlog);
    const std::int32_t bound = acceptor->local_endpoint().port();
    return Listener(std::move(acceptor), port, bound);
  } catch (const std::system_error& error) {
    throw std::system_error(error.code(), "cannot listen on port " + std::to_string(port));
  }
}

void ConnectionServer::Activate(Listener listener) {
  MutexLock lock(control_mutex_);
  if (active_.load()) throw std::logic_error("the server is already active");
  StartAccepting(std::move(listener));
}

void ConnectionServer::StartAccepting(Listener listener) {
  binding_port_ = listener.requested_;
  bound_port_ = listener.port_;
  acceptor_ = std::move(listener.acceptor_);
  active_.store(true);
  accept_thread_ = std::thread([this] { AcceptLoop(); });
}

void ConnectionServer::SetActive(bool active) {
  MutexLock lock(control_mutex_);
  if (active == active_.load()) return;

  if (active) {
    StartAccepting(OpenListener(binding_port_.value_or(options_.default_port)));
    return;
  }

  active_.store(false);
  StopAccepting();
  WithPeerList([](const std::vector<std::shared_ptr<Peer>>& peers) {
    for (const auto& peer : peers) peer->connection().Shutdown();
  });

  const bool all_ended = WaitForPeerThreads();
  ReapFinishedThreads();
  if (!all_ended) throw std::runtime_error("Terminate Thread Timeout");
}

bool ConnectionServer::WaitForPeerThreads() NO_THREAD_SAFETY_ANALYSIS {
  std::unique_lock lock(threads_mutex_.native());
  for (auto waited = std::chrono::milliseconds::zero(); waited < options_.stop_wait; waited += options_.stop_step) {
    if (threads_changed_.wait_for(lock, options_.stop_step, [this]() NO_THREAD_SAFETY_ANALYSIS {
          return running_.empty();
        })) {
      return true;
    }
  }
  return running_.empty();
}

void ConnectionServer::StopAccepting() NO_THREAD_SAFETY_ANALYSIS {
  if (!acceptor_) return;
  // Shutting a listening socket down makes a blocked accept() return at once.
  ::shutdown(acceptor_->native_handle(), SHUT_RDWR);
  if (accept_thread_.joinable()) accept_thread_.join();
  asio::error_code ignored;
  acceptor_->close(ignored);
  acceptor_.reset();
}

void ConnectionServer::AcceptLoop() NO_THREAD_SAFETY_ANALYSIS {
  // acceptor_ does not change while this thread runs: StopAccepting joins it first.
  asio::ip::tcp::acceptor& acceptor = *acceptor_;
  while (active_.load()) {
    asio::ip::tcp::socket socket(io_);
    asio::ip::tcp::endpoint remote;
    asio::error_code error;
    acceptor.accept(socket, remote, error);
    if (!active_.load()) break;
    ReapFinishedThreads();
    if (error) {
      // Out of descriptors and the like: back off briefly instead of spinning.
      if (error != asio::error::connection_aborted) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    const std::string address = AddressText(remote);
    const std::string key = SourceKeyOf(address);
    if (const Refusal refusal = limiter_.Admit(key);
        refusal != Refusal::kNone && !(refusal == Refusal::kTooManyInAll && AdmitByEviction(key))) {
      Refuse(socket, address, refusal);
      continue;
    }
    StartPeer(socket.release(), address, key);
  }
}

void ConnectionServer::Refuse(asio::ip::tcp::socket& socket, const std::string& address, Refusal reason) {
  switch (reason) {
    case Refusal::kTooManyFromAddress:
      stats_.refused_per_address.fetch_add(1, std::memory_order_relaxed);
      break;
    case Refusal::kTooManyFromBlock:
      stats_.refused_per_block.fetch_add(1, std::memory_order_relaxed);
      break;
    default:
      stats_.refused_in_all.fetch_add(1, std::memory_order_relaxed);
      break;
  }
  // A reset rather than an orderly close: nothing is kept of the connection,
  // not even its TIME_WAIT.
  asio::error_code ignored;
  socket.set_option(asio::socket_base::linger(true, 0), ignored);
  socket.close(ignored);
  Report(address, reason);
}

bool ConnectionServer::AdmitByEviction(const std::string& key) {
  if (limiter_.AdmitEvicting(key) != Refusal::kNone) return false;
  std::shared_ptr<Peer> evicted;
  {
    MutexLock lock(peers_mutex_);
    // A candidate may take a seat between the look and the eviction: then
    // the next one is tried.
    for (;;) {
      std::shared_ptr<Peer> idlest;
      for (const auto& peer : peers_) {
        const Connection& connection = peer->connection();
        if (connection.seated() || connection.evicted() || connection.IsShutDown()) continue;
        if (!idlest || connection.idle_since() < idlest->connection().idle_since()) idlest = peer;
      }
      if (!idlest || idlest->connection().EvictUnlessSeated()) {
        evicted = std::move(idlest);
        break;
      }
    }
  }
  if (!evicted) {
    limiter_.ReleaseEvicted(key);  // takes the count back: nobody makes room
    return false;
  }
  // Its own thread ends it and releases its place (ReleaseEvicted).
  stats_.evicted_unadmitted.fetch_add(1, std::memory_order_relaxed);
  Report(evicted->address(), Refusal::kEvicted);
  return true;
}

void ConnectionServer::Report(const std::string& address, Refusal reason) {
  const std::optional<std::uint64_t> count = refusal_reports_.Count(ReportKey(SourceKeyOf(address), reason));
  if (!count || !handlers_.on_refused) return;
  const ConnectionLimits limits = limiter_.limits();
  std::size_t limit = 0;
  if (reason == Refusal::kTooManyFromAddress) limit = limits.max_connections_per_address;
  if (reason == Refusal::kTooManyFromBlock) limit = limits.max_connections_per_block;
  if (reason == Refusal::kTooManyInAll || reason == Refusal::kEvicted) limit = limits.max_connections;
  try {
    handlers_.on_refused({.address = address, .reason = reason, .limit = limit, .count = *count});
  } catch (...) {
    // A failing report must not stop the accepting.
  }
}

void ConnectionServer::StartPeer(int fd, const std::string& address, const std::string& key) {
  ConnectionOptions options = connection_options_;
  options.join_grace = std::chrono::seconds(join_grace_seconds_.load(std::memory_order_relaxed));
  auto peer = std::make_shared<Peer>(std::make_unique<Connection>(fd, address, options));
  {
    MutexLock lock(peers_mutex_);
    peers_.push_back(peer);  // a peer is listed before its connect handler runs
  }
  try {
    // Held while the thread is created, so that the thread cannot finish
    // before it is recorded as running.
    MutexLock lock(threads_mutex_);
    const std::uint64_t thread_id = next_thread_id_++;
    std::function<void()> body = [this, peer, thread_id, key]() mutable {
      RunPeer(std::move(peer), thread_id, key);
    };
    running_.emplace(thread_id, options_.start_thread ? options_.start_thread(std::move(body))
                                                      : std::thread(std::move(body)));
  } catch (const std::system_error&) {
    // No thread could be started (a task or process limit): turn the peer
    // away, counted and reported as refused.
    RemovePeer(peer);
    peer->connection().Shutdown();
    limiter_.Release(key);
    stats_.refused_thread.fetch_add(1, std::memory_order_relaxed);
    Report(address, Refusal::kNoThread);
  }
}

void ConnectionServer::RunPeer(std::shared_ptr<Peer> peer, std::uint64_t thread_id, const std::string& key) {
  // Counted here, where it is sure to be served, and before its handlers
  // answer it.
  stats_.connections_accepted.fetch_add(1, std::memory_order_relaxed);
  bool connected = false;
  try {
    handlers_.on_connect(peer);
    connected = true;
  } catch (...) {
  }

  if (connected) {
    try {
      while (peer->connection().WaitForMessage()) handlers_.on_execute(peer);
      // The peer has closed its side: what is queued for it still goes,
      // within the send time-out, as the kernel would send what it holds.
      peer->connection().FinishSending(std::nullopt);
    } catch (const std::exception& error) {
      ReportException(peer, error);
    } catch (...) {
      ReportException(peer, std::runtime_error("unknown error"));
    }
  }
  // However the thread got here, the connection is over for both sides, and
  // writes to it fail from now on, before its leave processing runs.
  peer->connection().Shutdown();
  if (connected && disconnect_attached_.load()) {
    try {
      handlers_.on_disconnect(peer);
    } catch (const std::exception& error) {
      ReportException(peer, error);
    } catch (...) {
    }
  }

  RemovePeer(peer);  // from here on no eviction can pick it
  const bool evicted = peer->connection().evicted();
  peer.reset();  // the room lists and writers may still hold it
  // Under the key it was admitted with.
  if (evicted) {
    limiter_.ReleaseEvicted(key);
  } else {
    limiter_.Release(key);
  }

  MutexLock lock(threads_mutex_);
  auto entry = running_.find(thread_id);
  finished_.push_back(std::move(entry->second));
  running_.erase(entry);
  threads_changed_.notify_all();
}

void ConnectionServer::ReportException(const std::shared_ptr<Peer>& peer, const std::exception& error) {
  CountFailure(stats_, error);
  try {
    if (handlers_.on_exception) handlers_.on_exception(peer, error);
  } catch (...) {
    // A failing report must not take the thread down with it.
  }
}

bool ConnectionServer::SendToPeer(const std::shared_ptr<Peer>& receiver, const SharedFrame& frame) {
  return receiver->connection().Send(frame);
}

bool ConnectionServer::SendToPeer(const std::shared_ptr<Peer>& receiver, const OutFrame& frame) {
  return SendToPeer(receiver, SharedFrame(frame));
}

ReceiverBacklog ConnectionServer::LargestBacklog() {
  ReceiverBacklog largest;
  WithPeerList([&largest](const std::vector<std::shared_ptr<Peer>>& peers) {
    for (const auto& peer : peers) {
      const SendQueueState state = peer->connection().SendQueueNow();
      largest.oldest_age = std::max(largest.oldest_age, state.oldest_age);
      largest.bytes = std::max(largest.bytes, state.bytes);
      largest.total_bytes += state.bytes;
    }
  });
  return largest;
}

void ConnectionServer::RemovePeer(const std::shared_ptr<Peer>& peer) {
  MutexLock lock(peers_mutex_);
  std::erase(peers_, peer);
}

void ConnectionServer::ReapFinishedThreads() {
  std::vector<std::thread> finished;
  {
    MutexLock lock(threads_mutex_);
    finished.swap(finished_);
  }
  for (auto& thread : finished) thread.join();
}

std::string ConnectionServer::SourceKeyOf(const std::string& address) const {
  return SourceKey(address, options_.ipv6_prefix_length);
}

std::size_t ConnectionServer::RunningThreads() const {
  MutexLock lock(threads_mutex_);
  return running_.size();
}

}  // namespace tarn
