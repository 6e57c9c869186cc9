// One accepted connection as the relays see it. Held by std::shared_ptr: the
// connection server, the room lists and any thread writing to the peer each
// keep it alive, so a peer taken from a room list stays valid until the write
// meant for it has ended, even after its own thread has finished.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "limits/LogPair.h"
#include "net/Connection.h"
#include "net/TUserClient.h"

namespace tarn {

class RoomTable;

class Peer {
 public:
  explicit Peer(std::unique_ptr<Connection> connection) : connection_(std::move(connection)) {}

  // Thread safe (see Connection for which calls belong to the own thread).
  Connection& connection() { return *connection_; }
  // The remote end's address: dotted IPv4, or IPv6 in its short form. Thread safe.
  const std::string& address() const { return connection_->address(); }

  // What became of this peer's connect line, so that its disconnect line
  // shares its fate. The peer's own thread only (its connect and disconnect
  // handlers).
  LogPair connect_line() const { return connect_line_; }
  void set_connect_line(LogPair fate) { connect_line_ = fate; }

  // Marks that the operator ended this connection, so that its disconnect
  // line says so. Thread safe.
  void MarkEndedByOperator() { ended_by_operator_.store(true, std::memory_order_relaxed); }
  // Whether MarkEndedByOperator ran. Thread safe.
  bool ended_by_operator() const { return ended_by_operator_.load(std::memory_order_relaxed); }

 private:
  friend class RoomTable;  // the record is reached only under the room lock

  std::unique_ptr<Connection> connection_;
  LogPair connect_line_ = LogPair::kNone;  // the peer's own thread only
  std::atomic<bool> ended_by_operator_{false};
  // The data slot: empty until the connect handler creates the record, which
  // then lives as long as the peer. Guarded by the owning relay's room lock.
  std::optional<TUserClient> record_;
};

}  // namespace tarn
