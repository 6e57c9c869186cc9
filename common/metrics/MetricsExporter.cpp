#include "metrics/MetricsExporter.h"

#include <CivetServer.h>
#include <civetweb.h>
#include <prometheus/exposer.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "metrics/MetricsAddress.h"
#include "metrics/RelayCollector.h"

namespace tarn {
namespace {

// civetweb's own reason for a failed start ("cannot bind to 127.0.0.1:9107:
// 98 (Address already in use)"), kept by the thread that starts it. What it
// says later, on its own threads (a malformed request), is dropped.
thread_local std::string* start_failure = nullptr;

int KeepStartFailure(const mg_connection*, const char* message) {
  if (start_failure != nullptr && start_failure->empty()) *start_failure = message;
  return 1;  // handled: civetweb writes nothing itself
}

// The context that civetweb starts, kept by the thread that starts it
// (init_context runs on it), so that /healthz can be added to it.
thread_local mg_context* started_context = nullptr;

void KeepContext(const mg_context* context) { started_context = const_cast<mg_context*>(context); }

// /healthz: 200 while the relay accepts connections, 503 while it does not.
// `accepting` is the exporter's accepting_. Called on a scrape thread.
int AnswerHealth(mg_connection* connection, void* accepting) {
  const auto& check = *static_cast<const std::function<bool()>*>(accepting);
  const bool up = !check || check();
  const std::string body = up ? "ok\n" : "not accepting connections\n";
  mg_printf(connection,
            "HTTP/1.1 %s\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: %zu\r\n"
            "Cache-Control: no-store\r\nConnection: close\r\n\r\n%s",
            up ? "200 OK" : "503 Service Unavailable", body.size(), body.c_str());
  return up ? 200 : 503;
}

// A scrape is a GET without a body. A request that announces one (a length
// above zero, or any transfer coding) is answered 400 and closed before
// civetweb reads the body: read, it could arrive a byte a second and hold a
// thread for as long as the sender likes, since the request time-out bounds
// the head as a whole but not a body. Returns the status sent, or 0 to let
// the request through. Called on a scrape thread.
int RefuseRequestWithBody(mg_connection* connection) {
  const mg_request_info* request = mg_get_request_info(connection);
  if (request->content_length <= 0 && mg_get_header(connection, "Transfer-Encoding") == nullptr) return 0;
  mg_disable_connection_keep_alive(connection);  // nothing more is read from it
  mg_send_http_error(connection, 400, "%s", "A request for metrics has no body.");
  return 400;
}

// The exposer listening on `address`, with /healthz answered from
// `accepting` (which must outlive it); throws MetricsError with civetweb's
// reason when it cannot listen.
std::unique_ptr<prometheus::Exposer> Listen(const MetricsAddress& address, const std::function<bool()>& accepting) {
  CivetCallbacks callbacks;
  callbacks.log_message = KeepStartFailure;
  callbacks.init_context = KeepContext;
  callbacks.begin_request = RefuseRequestWithBody;
  // civetweb's defaults would let a client hold a thread for 30 s by sending
  // half a request; with two threads, two such clients stopped every scrape.
  // The time-out covers the whole head, however it trickles in; keep-alive
  // stays off, so an answered client cannot hold a thread either.
  std::vector<std::string> options{"listening_ports",    address.ToString(),
                                   "num_threads",        std::to_string(MetricsExporter::kScrapeThreads),
                                   "request_timeout_ms", std::to_string(MetricsExporter::kRequestTimeout.count()),
                                   "enable_keep_alive",  "no"};
  std::string failure;
  start_failure = &failure;
  try {
    started_context = nullptr;
    auto exposer = std::make_unique<prometheus::Exposer>(std::move(options), &callbacks);
    start_failure = nullptr;
    if (started_context != nullptr) {
      mg_set_request_handler(started_context, "/healthz$", AnswerHealth,
                             const_cast<std::function<bool()>*>(&accepting));
      started_context = nullptr;
    }
    return exposer;
  } catch (const std::exception& error) {
    start_failure = nullptr;
    throw MetricsError("cannot listen on " + address.ToString() + ": " + (failure.empty() ? error.what() : failure));
  }
}

}  // namespace

MetricsExporter::MetricsExporter(const std::string& address, MetricsSource source) {
  const std::optional<MetricsAddress> parsed = ParseMetricsAddress(address);
  if (!parsed) {
    throw MetricsError("'" + address + "' is not HOST:PORT with an IPv4 address (127.0.0.1:9107, say)");
  }
  accepting_ = source.accepting;
  collector_ = std::make_shared<RelayCollector>(std::move(source));
  exposer_ = Listen(*parsed, accepting_);
  host_ = parsed->host;
  loopback_ = parsed->IsLoopback();
  const std::vector<int> ports = exposer_->GetListeningPorts();
  port_ = ports.empty() ? parsed->port : ports.front();
  exposer_->RegisterCollectable(collector_);
}

MetricsExporter::~MetricsExporter() {
  exposer_.reset();  // joins the scrape threads before the collector goes
}

std::string MetricsExporter::Endpoint() const { return host_ + ':' + std::to_string(port_); }

std::string MetricsExporter::Url() const { return "http://" + Endpoint() + "/metrics"; }

std::unique_ptr<MetricsExporter> StartMetrics(const std::string& address, MetricsSource source, std::ostream& notes) {
  if (address.empty()) return nullptr;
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
