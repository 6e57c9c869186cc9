// Builds a relay's metric families from a snapshot taken at scrape time:
// the counters of its RelayStats (plain atomics, read one by one, so a
// snapshot may mix moments but never tears a number) and its gauges. The
// connection threads never touch a Prometheus object; only this does, on the
// exporter's thread.
//
// Thread safety: Collect() is safe from several threads at once (it keeps no
// state of its own).
#pragma once

#include <prometheus/collectable.h>
#include <prometheus/metric_family.h>

#include <utility>
#include <vector>

#include "metrics/MetricsSource.h"

namespace tarn {

class RelayCollector : public prometheus::Collectable {
 public:
  explicit RelayCollector(MetricsSource source) : source_(std::move(source)) {}

  // Every family, with the label `program` on each sample: tarn_build_info,
  // connection counts, rooms and viewers, messages and bytes by kind and
  // direction, socket bytes, login checks (when the source has them), the
  // endings by the limits and the bytes buffered; the limits in force (when
  // the source has them) and the process's figures (process_*, from /proc).
  std::vector<prometheus::MetricFamily> Collect() const override;

 private:
  const MetricsSource source_;
};

}  // namespace tarn
