// What Tarn_Server's metrics and readiness say about
// its user store: the PostgreSQL pool's connections as gauges, and whether
// the store answers, found out by a probe of its own every few seconds (a
// look-up as a login check makes: a connection, the schema's version, a
// SELECT), never on the scrape's thread.
//
// Thread safety: StoreReadiness is safe for concurrent use; the source made
// here reads the store from the exporter's thread through thread-safe
// calls only.
#pragma once

#include <chrono>
#include <condition_variable>
#include <string>
#include <thread>

#include "base/Mutex.h"
#include "metrics/MetricsSource.h"
#include "UserStore.h"

namespace tarn {

class StoreReadiness {
 public:
  // How often the store is probed, and how long one probe may take at most
  // (so that a store that does not answer never holds the program's stop
  // longer).
  static constexpr std::chrono::seconds kPeriod{5};
  static constexpr std::chrono::seconds kProbeTime{2};

  // Starts probing `store` (which must outlive this object) on a thread of
  // its own at once, then every `period`.
  explicit StoreReadiness(UserStore& store, std::chrono::milliseconds period = kPeriod);
  ~StoreReadiness();
  StoreReadiness(const StoreReadiness&) = delete;
  StoreReadiness& operator=(const StoreReadiness&) = delete;

  // Why the store could not be used at the last probe (its error, naming
  // the store without a password), "user store: not probed yet" before the
  // first, or empty when it answered. Never waits for a probe. Thread safe.
  std::string Reason() const EXCLUDES(mutex_);

 private:
  void Probe() EXCLUDES(mutex_);

  UserStore& store_;
  const std::chrono::milliseconds period_;
  mutable Mutex mutex_;
  std::condition_variable stop_;
  bool stopping_ GUARDED_BY(mutex_) = false;
  std::string reason_ GUARDED_BY(mutex_) = "user store: not probed yet";
  std::thread prober_;  // last: it uses the members above
};

// `source` with the user store in it: its gauges also carry the pool of
// `store`, tarn_user_store_connections{state="open"|"idle"} (a PostgreSQL
// store only), and /readyz answers 503 with `readiness`'s reason while it
// has one. Both must outlive the exporter.
MetricsSource WithStore(MetricsSource source, const UserStore& store, const StoreReadiness& readiness);

}  // namespace tarn
