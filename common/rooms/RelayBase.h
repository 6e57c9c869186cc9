// What every relay offers the same way over its RelayCore: its connection
// server (FServer), the memory budget and the limits in force, the rooms in
// use, and the two handlers that only log (FServerException,
// FServerRefused). A relay derives from it and says where its core is; the
// base holds nothing of its own, so the relay's members still go in the
// relay's own order (its core last).
//
// Thread safety: every method is thread safe; the handlers run where the
// server calls them (see each).
#pragma once

#include <exception>
#include <memory>
#include <vector>

#include "limits/MemoryBudget.h"
#include "net/ConnectionServer.h"
#include "net/Peer.h"
#include "net/RelayLimits.h"
#include "rooms/RelayCore.h"
#include "rooms/RoomTable.h"

namespace tarn {

class RelayBase {
 public:
  RelayBase(const RelayBase&) = delete;
  RelayBase& operator=(const RelayBase&) = delete;

  // The relay's connection server: bindings, activation, peers.
  ConnectionServer& FServer() { return core().server(); }
  // What the message bodies being read and forwarded hold now.
  const MemoryBudget& Budget() const { return core().budget(); }
  // The limits in force.
  RelayLimits Limits() const { return core().limits().Get(); }
  // The rooms in use, copied out under the room lock.
  std::vector<RoomStatus> RoomsInUse() { return core().RoomsInUse(); }

  // Logs the error line for the peer (a failure to log is swallowed). Runs
  // on the peer's own thread, and on a sender's thread when a write to
  // `peer` fails.
  void FServerException(const std::shared_ptr<Peer>& peer, const std::exception& error) {
    core().LogError(*peer, error);
  }
  // Logs connections turned away by the limits. Called on the accept thread.
  void FServerRefused(const RefusedConnections& refused) { core().LogRefused(refused); }

 protected:
  RelayBase() = default;
  ~RelayBase() = default;
  virtual RelayCore& core() = 0;
  virtual const RelayCore& core() const = 0;
};

}  // namespace tarn
