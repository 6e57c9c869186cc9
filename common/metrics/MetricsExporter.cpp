/*
 * Answers HTTP requests for a relay's metrics, health and readiness. The constructor parses the
 * address, sets up what the answers need and starts a ScrapeListener, whose thread passes each
 * request head to Answer; that picks the answer by path and returns it as one string. A scrape
 * joins the endpoint's own families with those RelayCollector gathers, while the two probes only
 * ask the source's callbacks. StartMetrics wraps construction so that a failure becomes a note and
 * a null pointer instead of an exception.
 */
#include "metrics/MetricsExporter.h"

#include <prometheus/counter.h>
#include <prometheus/metric_family.h>
#include <prometheus/registry.h>
#include <prometheus/summary.h>
#include <prometheus/text_serializer.h>

#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "metrics/HttpAnswer.h"
#include "metrics/MetricsAddress.h"
#include "metrics/RelayCollector.h"
#include "metrics/RequestHead.h"
#include "metrics/ScrapeListener.h"

namespace tarn {

// The endpoint's own families, under the names, help texts and quantiles
// that prometheus-cpp's exposer gives them, so that what was built on those
// keeps working. Updated and read on the listener's thread.
struct EndpointFamilies {
  // Must stay the first member: the initialisers below run in declaration order and register with
  // it, and the references they set point to metrics that it owns.
  prometheus::Registry registry;
  prometheus::Counter& bytes = prometheus::BuildCounter()
                                   .Name("exposer_transferred_bytes_total")
                                   .Help("Transferred bytes to metrics services")
                                   .Register(registry)
                                   .Add({});
  prometheus::Counter& scrapes = prometheus::BuildCounter()
                                     .Name("exposer_scrapes_total")
                                     .Help("Number of times metrics were scraped")
                                     .Register(registry)
                                     .Add({});
  // Each pair is a quantile and its allowed error in rank: {0.5, 0.05} may report any value
  // between the 45th and 55th percentiles.
  prometheus::Summary& latencies =
      prometheus::BuildSummary()
          .Name("exposer_request_latencies")
          .Help("Latencies of serving scrape requests, in microseconds")
          .Register(registry)
          .Add({}, prometheus::Summary::Quantiles{{0.5, 0.05}, {0.9, 0.01}, {0.99, 0.001}});
};

namespace {

// Names the Prometheus text format that TextSerializer writes, so a scraper knows how to parse the
// body.
const char kTextFormat[] = "text/plain; version=0.0.4; charset=utf-8";
const char kPlainText[] = "text/plain; charset=utf-8";

ScrapeLimits ExporterLimits() {
  return ScrapeLimits{.max_connections = MetricsExporter::kMaxConnections,
                      .max_connections_per_address = MetricsExporter::kMaxConnectionsPerAddress,
                      .head_timeout = MetricsExporter::kRequestTimeout,
                      .answer_timeout = MetricsExporter::kAnswerTimeout,
                      .max_head_bytes = MetricsExporter::kMaxRequestHeadBytes};
}

}  // namespace

MetricsExporter::MetricsExporter(const std::string& address, MetricsSource source) {
  const std::optional<MetricsAddress> parsed = ParseMetricsAddress(address);
  if (!parsed) {
    throw MetricsError("'" + address + "' is not HOST:PORT with an IPv4 address (127.0.0.1:9107, say)");
  }
  // Both callbacks are copied before source is moved into the collector; read after the move, they
  // could be empty, and empty counts as accepting and ready.
  accepting_ = source.accepting;
  not_ready_ = source.not_ready;
  collector_ = std::make_unique<RelayCollector>(std::move(source));
  own_ = std::make_unique<EndpointFamilies>();
  host_ = parsed->host;
  loopback_ = parsed->IsLoopback();
  try {
    // Started after everything Answer uses is in place, since a request may arrive on the
    // listener's thread before this constructor returns. The lambda keeps `this`, so the exporter
    // must stay at one address; its copy operations are deleted.
    listener_ = std::make_unique<ScrapeListener>(*parsed, ExporterLimits(),
                                                 [this](const HttpRequest& request) { return HttpReply(Answer(request.head)); });
  } catch (const std::exception& error) {
    throw MetricsError("cannot listen on " + parsed->ToString() + ": " + error.what());
  }
  port_ = listener_->Port();
}

MetricsExporter::~MetricsExporter() {
  listener_.reset();  // joins its thread before what it calls goes
}

std::string MetricsExporter::Answer(const RequestHead& request) {
  // A scrape is a GET without a body. One that announces a body is refused
  // before anything of it is read: read, it could come a byte a second.
  if (request.announces_body) return HttpTextAnswer(400, "A request for metrics has no body.");
  // The path is checked before the method, so a POST to an unknown path gets 404 and a POST to
  // /metrics gets 405. The comparison is exact: "/metrics/" is unknown.
  if (request.path != "/metrics" && request.path != "/healthz" && request.path != "/readyz") {
    return HttpTextAnswer(404, "Only /metrics, /healthz and /readyz are served here.");
  }
  if (request.method != "GET") return HttpTextAnswer(405, "Only GET is answered here.", "Allow: GET\r\n");
  if (request.path == "/readyz") return AnswerReadiness();
  return request.path == "/metrics" ? AnswerMetrics() : AnswerHealth();
}

std::string MetricsExporter::AnswerMetrics() {
  const auto start = std::chrono::steady_clock::now();
  // Collected before this scrape is counted below, so each answer reports the scrapes before it:
  // the first one shows exposer_scrapes_total as 0.
  std::vector<prometheus::MetricFamily> families = own_->registry.Collect();
  std::vector<prometheus::MetricFamily> relay = collector_->Collect();
  families.insert(families.end(), std::make_move_iterator(relay.begin()), std::make_move_iterator(relay.end()));
  const std::string body = prometheus::TextSerializer().Serialize(families);
  // Covers collecting and serialising only; the answer has not been sent yet.
  own_->latencies.Observe(static_cast<double>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count()));
  // Counts the body alone, without the status line and headers.
  own_->bytes.Increment(static_cast<double>(body.size()));
  own_->scrapes.Increment();
  return HttpAnswer(200, kTextFormat, body);
}

std::string MetricsExporter::AnswerHealth() const {
  // Without a callback the relay counts as accepting.
  const bool up = !accepting_ || accepting_();
  // no-store keeps a cache from repeating an old state to a probe.
  return HttpAnswer(up ? 200 : 503, kPlainText, up ? "ok\n" : "not accepting connections\n",
                    "Cache-Control: no-store\r\n");
}

std::string MetricsExporter::AnswerReadiness() const {
  std::string why;
  // Not accepting comes first, and not_ready_ is then not asked, so the body gives one reason at
  // most. An empty reason means ready; a reason "store down" would give 503 with the body "store
  // down\n".
  if (accepting_ && !accepting_()) {
    why = "not accepting connections";
  } else if (not_ready_) {
    why = not_ready_();
  }
  return HttpAnswer(why.empty() ? 200 : 503, kPlainText, why.empty() ? "ready\n" : why + "\n",
                    "Cache-Control: no-store\r\n");
}

std::string MetricsExporter::Endpoint() const { return host_ + ':' + std::to_string(port_); }

std::string MetricsExporter::Url() const { return "http://" + Endpoint() + "/metrics"; }

std::unique_ptr<MetricsExporter> StartMetrics(const std::string& address, MetricsSource source, std::ostream& notes) {
  if (address.empty()) return nullptr;
  // Read now because source is moved into the exporter before the note below needs it.
  const bool login_checks = source.login_checks;
  try {
    auto exporter = std::make_unique<MetricsExporter>(address, std::move(source));
    notes << "metrics: " << exporter->Url() << std::endl;
    if (!exporter->IsLoopback()) {
      notes << "metrics: " << exporter->Endpoint() << " is not a loopback address: the counters"
            << (login_checks ? " (login results among them)" : "") << " are public to anyone who can reach it"
            << std::endl;
    }
    return exporter;
  } catch (const std::exception& error) {
    notes << "metrics: " << error.what() << "; metrics off" << std::endl;
    return nullptr;
  }
}

}  // namespace tarn
