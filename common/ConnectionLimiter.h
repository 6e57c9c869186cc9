// Counts a server's connections, in all and per source address, and turns
// away those beyond the limits, as nginx's limit_conn and OpenSSH's
// MaxStartups do. Only the connection's own admission is decided here: peers
// already admitted are never touched.
//
// Thread safety: thread safe (one lock, held for a map look-up).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>

#include "Mutex.h"

namespace tarn {

struct ConnectionLimits {
  std::size_t max_connections = 0;              // in all; 0: no limit
  std::size_t max_connections_per_address = 0;  // from one source address; 0: no limit
};

// Why a connection was turned away.
enum class Refusal {
  kNone,
  kTooManyFromAddress,  // max_connections_per_address reached
  kTooManyInAll,        // max_connections reached
};

class ConnectionLimiter {
 public:
  explicit ConnectionLimiter(ConnectionLimits limits) : limits_(limits) {}

  // Counts a new connection from `address` in, or answers why it must be
  // turned away (and counts nothing).
  Refusal Admit(const std::string& address) EXCLUDES(mutex_);
  // Counts out a connection that Admit let in.
  void Release(const std::string& address) EXCLUDES(mutex_);

  // Connections counted in now.
  std::size_t Connections() const EXCLUDES(mutex_);
  const ConnectionLimits& limits() const { return limits_; }

 private:
  const ConnectionLimits limits_;
  mutable Mutex mutex_;
  std::size_t total_ GUARDED_BY(mutex_) = 0;
  std::unordered_map<std::string, std::size_t> per_address_ GUARDED_BY(mutex_);  // no zero entries
};

}  // namespace tarn
