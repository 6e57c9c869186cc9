#include "MetricsExporter.h"

#include <CivetServer.h>
#include <prometheus/exposer.h>

#include <optional>
#include <string>
#include <vector>

#include "MetricsAddress.h"
#include "RelayCollector.h"

namespace tarn {
namespace {

constexpr std::size_t kScrapeThreads = 2;

// civetweb's own reason for a failed start ("cannot bind to 127.0.0.1:9107:
// 98 (Address already in use)"), kept by the thread that starts it. What it
// says later, on its own threads (a malformed request), is dropped.
thread_local std::string* start_failure = nullptr;

int KeepStartFailure(const mg_connection*, const char* message) {
  if (start_failure != nullptr && start_failure->empty()) *start_failure = message;
  return 1;  // handled: civetweb writes nothing itself
}

// The exposer listening on `address`; throws MetricsError with civetweb's
// reason when it cannot.
std::unique_ptr<prometheus::Exposer> Listen(const MetricsAddress& address) {
  CivetCallbacks callbacks;
  callbacks.log_message = KeepStartFailure;
  std::string failure;
  start_failure = &failure;
  try {
    auto exposer = std::make_unique<prometheus::Exposer>(address.ToString(), kScrapeThreads, &callbacks);
    start_failure = nullptr;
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
  collector_ = std::make_shared<RelayCollector>(std::move(source));
  exposer_ = Listen(*parsed);
  host_ = parsed->host;
  const std::vector<int> ports = exposer_->GetListeningPorts();
  port_ = ports.empty() ? parsed->port : ports.front();
  exposer_->RegisterCollectable(collector_);
}

MetricsExporter::~MetricsExporter() {
  exposer_.reset();  // joins the scrape threads before the collector goes
}

std::string MetricsExporter::Url() const { return "http://" + host_ + ':' + std::to_string(port_) + "/metrics"; }

std::unique_ptr<MetricsExporter> StartMetrics(const std::string& address, MetricsSource source, std::ostream& notes) {
  if (address.empty()) return nullptr;
  try {
    auto exporter = std::make_unique<MetricsExporter>(address, std::move(source));
    notes << "metrics: " << exporter->Url() << std::endl;
    return exporter;
  } catch (const std::exception& error) {
    notes << "metrics: " << error.what() << "; metrics off" << std::endl;
    return nullptr;
  }
}

}  // namespace tarn
