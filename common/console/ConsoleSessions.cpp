/*
 * Keeps the sessions in one table keyed by token, each with the time of its last use. No timer
 * runs: Open sweeps out the idle entries, and Find drops an idle one when asked for it. Callers
 * get copies, which stay usable after the entry is gone.
 */
#include "console/ConsoleSessions.h"

#include <sodium.h>

#include <algorithm>
#include <stdexcept>
#include <utility>
#include <vector>

namespace tarn {

std::string RandomHex(std::size_t bytes) {
  std::vector<unsigned char> random(bytes);
  randombytes_buf(random.data(), random.size());
  // sodium_bin2hex writes a closing zero too, so 32 bytes need 65 characters; pop_back then leaves
  // 64.
  std::string hex(bytes * 2 + 1, '\0');
  sodium_bin2hex(hex.data(), hex.size(), random.data(), random.size());
  hex.pop_back();
  return hex;
}

ConsoleSessions::ConsoleSessions(std::chrono::seconds idle, Clock clock) : idle_(idle), clock_(std::move(clock)) {
  // sodium_init returns 1 when the library is already started, so only a negative result is a
  // failure.
  if (sodium_init() < 0) throw std::runtime_error("console sessions: libsodium cannot start");
}

void ConsoleSessions::SweepLocked(TimePoint now) {
  std::erase_if(sessions_, [&](const auto& entry) { return now - entry.second.last_use >= idle_; });
}

std::string ConsoleSessions::Open(const ConsoleAccount& account) {
  std::string token = RandomHex(32);
  Entry entry{.session = {.account = account.name, .role = account.role, .csrf = RandomHex(32)}, .last_use = {}};
  MutexLock lock(mutex_);
  const TimePoint now = clock_();
  entry.last_use = now;
  // Sweeping before the count means an unexpired session is evicted only when 64 unexpired ones
  // are open.
  SweepLocked(now);
  if (sessions_.size() >= kMaxSessions) {
    const auto oldest = std::min_element(sessions_.begin(), sessions_.end(), [](const auto& a, const auto& b) {
      return a.second.last_use < b.second.last_use;
    });
    sessions_.erase(oldest);
  }
  sessions_.emplace(token, std::move(entry));
  return token;
}

std::optional<ConsoleSession> ConsoleSessions::Find(const std::string& token, bool touch) {
  MutexLock lock(mutex_);
  const auto found = sessions_.find(token);
  if (found == sessions_.end()) return std::nullopt;
  const TimePoint now = clock_();
  if (now - found->second.last_use >= idle_) {
    sessions_.erase(found);
    return std::nullopt;
  }
  if (touch) found->second.last_use = now;
  return found->second.session;
}

bool ConsoleSessions::CsrfMatches(const std::string& token, const std::string& csrf) {
  // This look-up counts as a use and renews the idle time, even when the CSRF token then differs.
  const std::optional<ConsoleSession> session = Find(token);
  // sodium_memcmp reads the same number of bytes from both sides, so the lengths must agree first.
  if (!session || csrf.size() != session->csrf.size()) return false;
  return sodium_memcmp(csrf.data(), session->csrf.data(), csrf.size()) == 0;
}

void ConsoleSessions::Close(const std::string& token) {
  MutexLock lock(mutex_);
  sessions_.erase(token);
}

std::size_t ConsoleSessions::Size() {
  MutexLock lock(mutex_);
  return sessions_.size();
}

}  // namespace tarn
