/*
 * Keeps one total and two tables of counts, by address and by block, which change together under
 * one lock. A connection enters through one of two admission paths that share the per-source
 * checks, and leaves through the matching release. The second path skips the overall limit and
 * instead takes one of a bounded number of evictions, which its own release gives back.
 */
#include "limits/ConnectionLimiter.h"

#include "limits/SourceKey.h"

namespace tarn {

// The block of an address is worked out before the lock is taken: the lock
// is held for the table work only.

Refusal ConnectionLimiter::Admit(const std::string& address) {
  const std::string block = SourceBlock(address);
  MutexLock lock(mutex_);
  if (limits_.max_connections != 0 && total_ >= limits_.max_connections) return Refusal::kTooManyInAll;
  return CountIn(address, block);
}

Refusal ConnectionLimiter::AdmitEvicting(const std::string& address) {
  const std::string block = SourceBlock(address);
  MutexLock lock(mutex_);
  if (evictions_ >= kMaxEvictions) {
    // A crowd that opens its ended connections again at once keeps the
    // evictions busy; a newcomer from a block that holds few connections
    // has evictions of its own beside them.
    const auto from_block = per_block_.find(block);
    const std::size_t held = from_block == per_block_.end() ? 0 : from_block->second;
    // With 16 evictions under way, a block holding 15 connections may still start one and a block
    // holding 16 may not; at 32 under way every newcomer is refused.
    if (evictions_ >= 2 * kMaxEvictions || held >= kLightBlockConnections) return Refusal::kTooManyInAll;
  }
  const Refusal refusal = CountIn(address, block);
  if (refusal == Refusal::kNone) ++evictions_;
  return refusal;
}

Refusal ConnectionLimiter::CountIn(const std::string& address, const std::string& block) {
  // Looking up with find rather than operator[] keeps a refused source from leaving a zero entry
  // behind.
  const auto from_address = per_address_.find(address);
  if (limits_.max_connections_per_address != 0 && from_address != per_address_.end() &&
      from_address->second >= limits_.max_connections_per_address) {
    return Refusal::kTooManyFromAddress;
  }
  const auto from_block = per_block_.find(block);
  if (limits_.max_connections_per_block != 0 && from_block != per_block_.end() &&
      from_block->second >= limits_.max_connections_per_block) {
    return Refusal::kTooManyFromBlock;
  }
  // Counting starts only after both limits have passed, so a refusal has nothing to undo.
  ++per_address_[address];
  ++per_block_[block];
  ++total_;
  return Refusal::kNone;
}

void ConnectionLimiter::Release(const std::string& address) {
  // The block is derived again from the address, so the caller must pass the same text it was
  // admitted with.
  const std::string block = SourceBlock(address);
  MutexLock lock(mutex_);
  CountOut(address, block);
}

void ConnectionLimiter::ReleaseEvicted(const std::string& address) {
  const std::string block = SourceBlock(address);
  MutexLock lock(mutex_);
  // An address that was not counted in ends no eviction, and the test against zero keeps the
  // unsigned count from wrapping.
  if (CountOut(address, block) && evictions_ > 0) --evictions_;
}

bool ConnectionLimiter::CountOut(const std::string& address, const std::string& block) {
  const auto entry = per_address_.find(address);
  if (entry == per_address_.end()) return false;
  // Erasing at zero bounds the table by the addresses connected now, not by all those ever seen.
  if (--entry->second == 0) per_address_.erase(entry);
  const auto from_block = per_block_.find(block);
  if (from_block != per_block_.end() && --from_block->second == 0) per_block_.erase(from_block);
  --total_;
  return true;
}

ConnectionLimits ConnectionLimiter::limits() const {
  MutexLock lock(mutex_);
  return limits_;
}

void ConnectionLimiter::SetLimits(ConnectionLimits limits) {
  MutexLock lock(mutex_);
  limits_ = limits;
}

std::size_t ConnectionLimiter::Connections() const {
  MutexLock lock(mutex_);
  return total_;
}

std::size_t ConnectionLimiter::Evictions() const {
  MutexLock lock(mutex_);
  return evictions_;
}

}  // namespace tarn
