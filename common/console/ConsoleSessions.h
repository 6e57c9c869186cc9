// The console's signed-in sessions: a random token in an HttpOnly cookie,
// the account and role it stands for, and the CSRF token every change must
// carry. A session ends at sign-out, after `idle` without a request from its
// browser, or when too many are open (the one unused longest goes first).
//
// Thread safety: safe for concurrent use; one lock guards the table, held
// for the table work of one call only.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>

#include "base/Mutex.h"
#include "console/ConsoleAccounts.h"

namespace tarn {

struct ConsoleSession {
  std::string account;
  ConsoleRole role = ConsoleRole::kViewer;
  std::string csrf;  // the token a state-changing request must send back (X-CSRF-Token)
};

class ConsoleSessions {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // Sessions open at once, across every account.
  static constexpr std::size_t kMaxSessions = 64;

  explicit ConsoleSessions(std::chrono::seconds idle, Clock clock = std::chrono::steady_clock::now);

  // Opens a session for `account` and returns its token (64 hex digits from
  // the system's random source).
  std::string Open(const ConsoleAccount& account);
  // The session of `token` when it is open and not idle too long; a use
  // (`touch`) counts as activity and keeps it open. Constant-time compare of
  // tokens is not needed: the token is the look-up key of a hash table of
  // random values.
  std::optional<ConsoleSession> Find(const std::string& token, bool touch = true);
  // True when `csrf` is the CSRF token of the open session `token`
  // (compared in constant time).
  bool CsrfMatches(const std::string& token, const std::string& csrf);
  // Ends the session of `token`, if open.
  void Close(const std::string& token);
  // Sessions open now (idle ones not yet swept included).
  std::size_t Size();

 private:
  using TimePoint = std::chrono::steady_clock::time_point;
  struct Entry {
    ConsoleSession session;
    TimePoint last_use;
  };
  void SweepLocked(TimePoint now) REQUIRES(mutex_);

  const std::chrono::seconds idle_;
  const Clock clock_;
  Mutex mutex_;
  std::unordered_map<std::string, Entry> sessions_ GUARDED_BY(mutex_);
};

// 2 x `bytes` hex digits from the system's random source.
std::string RandomHex(std::size_t bytes);

}  // namespace tarn
