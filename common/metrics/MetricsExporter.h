// Serves a relay's metrics over HTTP at /metrics, in Prometheus' text
// format, with prometheus-cpp's pull exposer (METRICS_ADDRESS, README's
// "Monitoring"). Each scrape builds the families anew from the relay's
// counters and gauges (RelayCollector); nothing is counted here. /healthz
// answers 200 while the relay accepts connections and 503 while it does not
// (MetricsSource::accepting), for a load balancer or a probe.
//
// The endpoint cannot be held by clients that never finish: a request whose
// head has not arrived within kRequestTimeout is dropped, and one that
// announces a body is refused at once (a scrape has none, and a body could
// be trickled for ever), so a few idle connections never keep a scrape
// waiting.
//
// Thread safety: scrapes are answered on kScrapeThreads threads of the
// exporter's own. Construct and destroy it on one thread, the one that owns
// the relay; the relay (what the source reads) must outlive it.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>

#include "metrics/MetricsSource.h"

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
  // Threads answering scrapes: each request holds one until it is answered.
  static constexpr std::size_t kScrapeThreads = 4;
  // How long a client may take to send a request's head (the request line
  // and the headers) before its connection is closed unanswered.
  static constexpr std::chrono::milliseconds kRequestTimeout{3000};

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
  // "HOST:PORT" listened on, with the port the system chose.
  std::string Endpoint() const;
  // Where the metrics are served: "http://HOST:PORT/metrics".
  std::string Url() const;
  // True when the exporter listens on a loopback address (127.0.0.0/8) only.
  bool IsLoopback() const { return loopback_; }

 private:
  std::function<bool()> accepting_;               // what /healthz asks; outlives the exposer
  std::shared_ptr<RelayCollector> collector_;     // outlives the exposer, which holds it weakly
  std::unique_ptr<prometheus::Exposer> exposer_;  // its threads call the collector
  std::string host_;
  int port_ = 0;
  bool loopback_ = true;
};

// Starts the exporter when `address` (METRICS_ADDRESS) is set, saying
// "metrics: http://HOST:PORT/metrics" on `notes`, and on a second line that
// the counters are public when HOST is not a loopback address (the exporter
// starts all the same: the operator chose it). Returns nothing when
// `address` is empty (metrics off), and nothing with one line on `notes`
// saying why ("metrics: ...; metrics off") when the exporter cannot start:
// the relay runs on without metrics. Never throws for a bad address.
std::unique_ptr<MetricsExporter> StartMetrics(const std::string& address, MetricsSource source, std::ostream& notes);

}  // namespace tarn
