#include "StoreHealth.h"

#include <exception>
#include <utility>


namespace tarn {

StoreReadiness::StoreReadiness(UserStore& store, std::chrono::milliseconds period)
    : store_(store), period_(period) {
  prober_ = std::thread([this] {
    std::unique_lock lock(mutex_.native());
    while (!stopping_) {
      lock.unlock();
      Probe();
      lock.lock();
      stop_.wait_for(lock, period_, [this] { return stopping_; });
    }
  });
}

StoreReadiness::~StoreReadiness() {
  {
    MutexLock lock(mutex_);
    stopping_ = true;
  }
  stop_.notify_all();
  prober_.join();
}

void StoreReadiness::Probe() {
  std::string reason;
  try {
    store_.Probe(kProbeTime);  // as a login check looks: connection, schema, table
  } catch (const std::exception& error) {
    reason = error.what();
    if (reason.rfind("user store ", 0) != 0) reason = "user store: " + reason;
  }
  MutexLock lock(mutex_);
  reason_ = std::move(reason);
}

std::string StoreReadiness::Reason() const {
  MutexLock lock(mutex_);
  return reason_;
}

MetricsSource WithStore(MetricsSource source, const UserStore& store, const StoreReadiness& readiness) {
  source.gauges = [relay_gauges = std::move(source.gauges), &store] {
    RelayGauges gauges = relay_gauges();
    if (const std::optional<PoolCounts> pool = store.Pool()) {
      gauges.store_connections_open = pool->open;
      gauges.store_connections_idle = pool->idle;
    }
    return gauges;
  };
  source.not_ready = [&readiness] { return readiness.Reason(); };
  return source;
}

}  // namespace tarn
