// Serves a relay's metrics over HTTP at /metrics, in Prometheus' text
// format (METRICS_ADDRESS, README's "Monitoring"). Each scrape builds the
// families anew from the relay's counters and gauges (RelayCollector);
// nothing of the relay is counted here, only the endpoint's own exposer_*
// families (scrapes, bytes, latencies). /healthz answers 200 while the relay
// accepts connections and 503 while it does not (MetricsSource::accepting),
// for a load balancer or a probe; /readyz answers 200 only while, besides,
// nothing keeps the relay from its work (MetricsSource::not_ready: the
// server's user store), 503 with the reason in the body otherwise. Other
// paths are answered 404, other methods 405.
//
// The endpoint cannot be held by clients that never finish, from one
// address or from many. One thread of its own serves every connection and
// never waits for one (ScrapeListener), so a request whose head is slow to
// come holds a descriptor, not the thread; and what clients may hold is
// bounded: kMaxConnectionsPerAddress connections from one source address
// (one more is reset as soon as it is accepted, before a byte of it is
// read), kMaxConnections in all (one more ends the connection that has
// waited longest for its head, or else one already answered), a head
// complete within kRequestTimeout of the connect and kMaxRequestHeadBytes
// (else closed unanswered, or answered 431), and the answer taken within
// kAnswerTimeout. A request that announces a body is answered 400 at once (a
// scrape has none, and a body could be trickled for ever), and no
// connection is kept after its answer. So a Prometheus server (one scrape
// at a time per target) is never turned away by the bounds, and a scrape
// that sends its head with its connect is answered at once however many
// requests other addresses leave unfinished.
//
// Thread safety: requests are answered one at a time on the exporter's
// thread, which calls the source's callbacks. Construct and destroy it on
// one thread, the one that owns the relay; the relay (what the source
// reads) must outlive it.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>

#include "metrics/MetricsSource.h"

namespace tarn {

class RelayCollector;
class ScrapeListener;
struct EndpointFamilies;
struct RequestHead;

// An address that the exporter cannot serve on; what() says why.
class MetricsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class MetricsExporter {
 public:
  // Connections one source address may hold open at once; one more is
  // reset as soon as it is accepted.
  static constexpr std::size_t kMaxConnectionsPerAddress = 4;
  // Connections open at once in all (well within the descriptors the relay
  // leaves free beside its own connections); one more ends the connection
  // that has waited longest for its request head, or else one already
  // answered (it is reset itself when every one is being answered).
  static constexpr std::size_t kMaxConnections = 16;
  // How long a client may take, from its connect, to send a request's head
  // (the request line and the headers) before its connection is closed
  // unanswered.
  static constexpr std::chrono::milliseconds kRequestTimeout{3000};
  // The longest head answered; a longer one is answered 431.
  static constexpr std::size_t kMaxRequestHeadBytes = 16 * 1024;
  // How long a client may take to take its whole answer before its
  // connection is reset.
  static constexpr std::chrono::milliseconds kAnswerTimeout{10000};

  // Listens on `address` ("127.0.0.1:9107"; port 0: the system picks one)
  // and serves /metrics from `source`. Throws MetricsError when `address` is
  // not HOST:PORT with an IPv4 HOST, or cannot be listened on (the port is
  // taken, the address is not this machine's).
  MetricsExporter(const std::string& address, MetricsSource source);
  // Stops listening and closes every connection at once; no scrape runs any
  // more once it returns.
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
  // The answer to one request, every byte of it. On the listener's thread.
  std::string Answer(const RequestHead& request);
  // /metrics: the endpoint's families and the relay's, in the text format.
  std::string AnswerMetrics();
  // /healthz: 200 while the relay accepts connections, 503 while it does not.
  std::string AnswerHealth() const;
  // /readyz: 200 while the relay accepts connections and nothing keeps it
  // from its work (MetricsSource::not_ready), 503 with the reason otherwise.
  std::string AnswerReadiness() const;

  std::function<bool()> accepting_;           // what /healthz asks
  std::function<std::string()> not_ready_;    // what /readyz asks besides
  std::unique_ptr<RelayCollector> collector_;
  std::unique_ptr<EndpointFamilies> own_;     // exposer_*
  std::string host_;
  int port_ = 0;
  bool loopback_ = true;
  std::unique_ptr<ScrapeListener> listener_;  // last: its thread calls the members above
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
