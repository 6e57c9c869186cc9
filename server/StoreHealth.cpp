#include "StoreHealth.h"

#include <utility>

namespace tarn {

MetricsSource WithStoreGauges(MetricsSource source, const UserStore& store) {
  source.gauges = [relay_gauges = std::move(source.gauges), &store] {
    RelayGauges gauges = relay_gauges();
    if (const std::optional<PoolCounts> pool = store.Pool()) {
      gauges.store_connections_open = pool->open;
      gauges.store_connections_idle = pool->idle;
    }
    return gauges;
  };
  return source;
}

}  // namespace tarn
