/*
 * Checks the limits and counts in under one lock, so two threads cannot both take the last place.
 * Release must follow a successful Admit, once, with the same address.
 */
#include "ConnectionLimiter.h"

namespace tarn {

Refusal ConnectionLimiter::Admit(const std::string& address) {
  MutexLock lock(mutex_);
  if (limits_.max_connections != 0 && total_ >= limits_.max_connections) return Refusal::kTooManyInAll;
  // A new address starts at 0, below any nonzero limit, so a refusal never leaves a zero entry
  // behind.
  std::size_t& from_address = per_address_[address];
  if (limits_.max_connections_per_address != 0 && from_address >= limits_.max_connections_per_address) {
    return Refusal::kTooManyFromAddress;
  }
  ++from_address;
  ++total_;
  return Refusal::kNone;
}

void ConnectionLimiter::Release(const std::string& address) {
  MutexLock lock(mutex_);
  const auto entry = per_address_.find(address);
  if (entry == per_address_.end()) return;
  if (--entry->second == 0) per_address_.erase(entry);
  --total_;
}

std::size_t ConnectionLimiter::Connections() const {
  MutexLock lock(mutex_);
  return total_;
}

}  // namespace tarn
