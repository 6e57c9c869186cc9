// Serves a relay's metrics over HTTP at /metrics, in Prometheus' text
// format, with prometheus-cpp's pull exposer (METRICS_ADDRESS, README's
// "Monitoring"). Each scrape builds the families anew from the relay's
// counters and gauges (RelayCollector); nothing is counted here.
//
// Thread safety: scrapes are answered on two threads of the exporter's own.
// Construct and destroy it on one thread, the one that owns the relay; the
// relay (what the source reads) must outlive it.
#pragma once

#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>

#include "MetricsSource.h"

namespace prometheus {
class Exposer;
}

namespace tarn {

class RelayCollector;

// An address that the exporter cannot serve on; what() says why.
class MetricsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class MetricsExporter {
 public:
  // Listens on `address` ("127.0.0.1:9107"; port 0: the system picks one)
  // and serves /metrics from `source`. Throws MetricsError when `address` is
  // not HOST:PORT with an IPv4 HOST, or cannot be listened on (the port is
  // taken, the address is not this machine's).
  MetricsExporter(const std::string& address, MetricsSource source);
  // Stops listening; no scrape runs any more once it returns.
  ~MetricsExporter();
  MetricsExporter(const MetricsExporter&) = delete;
  MetricsExporter& operator=(const MetricsExporter&) = delete;

  // The port listened on: the system's choice when `address` asked for 0.
  int Port() const { return port_; }
  // Where the metrics are served: "http://HOST:PORT/metrics".
  std::string Url() const;

 private:
  std::shared_ptr<RelayCollector> collector_;     // outlives the exposer, which holds it weakly
  std::unique_ptr<prometheus::Exposer> exposer_;  // its threads call the collector
  std::string host_;
  int port_ = 0;
};

// Starts the exporter when `address` (METRICS_ADDRESS) is set, saying
// "metrics: http://HOST:PORT/metrics" on `notes`. Returns nothing when
// `address` is empty (metrics off), and nothing with one line on `notes`
// saying why ("metrics: ...; metrics off") when the exporter cannot start:
// the relay runs on without metrics. Never throws for a bad address.
std::unique_ptr<MetricsExporter> StartMetrics(const std::string& address, MetricsSource source, std::ostream& notes);

}  // namespace tarn
