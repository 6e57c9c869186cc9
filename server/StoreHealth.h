// What Tarn_Server's metrics and readiness say about its user store: the
// PostgreSQL pool's connections as gauges beside the relay's own.
//
// Thread safety: the source made here reads the store from the exporter's
// thread through UserStore's thread-safe Pool().
#pragma once

#include "metrics/MetricsSource.h"
#include "UserStore.h"

namespace tarn {

// `source` whose gauges also carry the pool of `store` (which must outlive
// the exporter): tarn_user_store_connections{state="open"|"idle"}, for a
// PostgreSQL store only.
MetricsSource WithStoreGauges(MetricsSource source, const UserStore& store);

}  // namespace tarn
