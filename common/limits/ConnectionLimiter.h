// Counts a server's connections, in all, per source address and per block of
// addresses (SourceBlock), and turns away those beyond the limits, as nginx's
// limit_conn and OpenSSH's MaxStartups do. Sources are given as the keys the
// server counts them by (SourceKey). Only the counting is done here: which peer, if any, is
// ended to make room for a new one is the server's choice (AdmitEvicting).
//
// Thread safety: thread safe (one lock, held for a map look-up).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>

#include "base/Mutex.h"

namespace tarn {

struct ConnectionLimits {
  std::size_t max_connections = 0;              // in all; 0: no limit
  std::size_t max_connections_per_address = 0;  // from one source address; 0: no limit
  std::size_t max_connections_per_block = 0;    // from one block (SourceBlock: /24, /48); 0: no limit
};

// Why a connection was turned away.
enum class Refusal {
  kNone,
  kTooManyFromAddress,  // max_connections_per_address reached
  kTooManyFromBlock,    // max_connections_per_block reached
  kTooManyInAll,        // max_connections reached
  // Not refusals of the new connection, reported beside them:
  kEvicted,   // an older connection that held no seat in a room, ended to make room
  kNoThread,  // admitted, but the system would not start a thread for it
};

class ConnectionLimiter {
 public:
  explicit ConnectionLimiter(ConnectionLimits limits) : limits_(limits) {}

  // Counts a new connection from `address` in, or answers why it must be
  // turned away (and counts nothing).
  Refusal Admit(const std::string& address) EXCLUDES(mutex_);
  // Counts in a connection from `address` beyond max_connections because the
  // caller is about to end another one to make room for it (an eviction):
  // at most kMaxEvictions such evictions are under way at a time, and
  // kMaxEvictions more for newcomers from blocks holding fewer than
  // kLightBlockConnections (so that a crowd reopening its ended connections
  // cannot keep every eviction busy), so the connections counted in never
  // pass max_connections by more than the evictions under way. Answers
  // kTooManyFromAddress as Admit does, or kTooManyInAll when no eviction is
  // left for it, and counts nothing then.
  // The ended connection, when its end is complete, and a new one for which
  // no connection could be ended after all, are counted out with
  // ReleaseEvicted.
  Refusal AdmitEvicting(const std::string& address) EXCLUDES(mutex_);
  // Counts out a connection that Admit let in.
  void Release(const std::string& address) EXCLUDES(mutex_);
  // Counts out a connection and ends one eviction under way (see
  // AdmitEvicting).
  void ReleaseEvicted(const std::string& address) EXCLUDES(mutex_);

  static constexpr std::size_t kMaxEvictions = 16;
  static constexpr std::size_t kLightBlockConnections = 16;

  // Connections counted in now, and evictions under way.
  std::size_t Connections() const EXCLUDES(mutex_);
  std::size_t Evictions() const EXCLUDES(mutex_);
  // The limits in force. Thread safe.
  ConnectionLimits limits() const EXCLUDES(mutex_);
  // Changes the limits for the connections admitted from now on; those
  // counted in already stay, even beyond a lowered limit. Thread safe.
  void SetLimits(ConnectionLimits limits) EXCLUDES(mutex_);

 private:
  // Counts one in from `address` (of `block`, its SourceBlock) unless its
  // limit or its block's is reached.
  Refusal CountIn(const std::string& address, const std::string& block) REQUIRES(mutex_);
  // Counts one out; false when none from `address` was counted in.
  bool CountOut(const std::string& address, const std::string& block) REQUIRES(mutex_);

  mutable Mutex mutex_;
  ConnectionLimits limits_ GUARDED_BY(mutex_);
  std::size_t total_ GUARDED_BY(mutex_) = 0;
  std::size_t evictions_ GUARDED_BY(mutex_) = 0;  // under way
  std::unordered_map<std::string, std::size_t> per_address_ GUARDED_BY(mutex_);  // no zero entries
  std::unordered_map<std::string, std::size_t> per_block_ GUARDED_BY(mutex_);    // no zero entries
};

}  // namespace tarn
