#include "RelayCollector.h"

#include <atomic>
#include <string>
#include <utility>

namespace tarn {
namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;
using Labels = std::vector<ClientMetric::Label>;

double Read(const RelayStats::Counter& counter) { return static_cast<double>(counter.load(std::memory_order_relaxed)); }

// The families of one scrape, each sample carrying the program's label.
class Families {
 public:
  explicit Families(const std::string& program) : program_(program) {}

  // Starts a family; the samples added next belong to it.
  void Start(const char* name, const char* help, MetricType type) {
    families_.push_back(MetricFamily{name, help, type, {}});
  }
  // Adds one sample to the family started last.
  void Add(double value, Labels labels = {}) {
    ClientMetric sample;
    sample.label.push_back({"program", program_});
    sample.label.insert(sample.label.end(), labels.begin(), labels.end());
    MetricFamily& family = families_.back();
    if (family.type == MetricType::Counter) {
      sample.counter.value = value;
    } else {
      sample.gauge.value = value;
    }
    family.metric.push_back(std::move(sample));
  }
  // A family of one sample without labels of its own.
  void One(const char* name, const char* help, MetricType type, double value) {
    Start(name, help, type);
    Add(value);
  }

  std::vector<MetricFamily> Take() { return std::move(families_); }

 private:
  const std::string& program_;
  std::vector<MetricFamily> families_;
};

}  // namespace

std::vector<MetricFamily> RelayCollector::Collect() const {
  const RelayStats& stats = source_.stats;
  const RelayGauges gauges = source_.gauges();
  Families out(source_.program);

  out.Start("tarn_build_info", "The program's version; always 1.", MetricType::Gauge);
  out.Add(1, {{"version", TARN_VERSION}});

  out.One("tarn_connections_open", "Connections open now.", MetricType::Gauge,
          static_cast<double>(gauges.connections_open));
  out.One("tarn_connections_accepted_total", "Connections accepted and served.", MetricType::Counter,
          Read(stats.connections_accepted));
  out.Start("tarn_connections_refused_total",
            "Connections closed at accept by a limit: MAX_CONNECTIONS_PER_ADDRESS (per_address), "
            "MAX_CONNECTIONS (in_all), or the system's refusal of a thread for them (thread).",
            MetricType::Counter);
  out.Add(Read(stats.refused_per_address), {{"limit", "per_address"}});
  out.Add(Read(stats.refused_in_all), {{"limit", "in_all"}});
  out.Add(Read(stats.refused_thread), {{"limit", "thread"}});
  out.One("tarn_connections_evicted_total",
          "Connections that had neither joined a room nor logged in, ended at MAX_CONNECTIONS to make room for a "
          "new one.",
          MetricType::Counter, Read(stats.evicted_unadmitted));

  out.One("tarn_rooms_in_use", "Rooms with a member list now.", MetricType::Gauge,
          static_cast<double>(gauges.rooms_in_use));
  out.One("tarn_viewers", "Viewers in the rooms in use now.", MetricType::Gauge, static_cast<double>(gauges.viewers));

  out.Start("tarn_messages_total", "Messages by kind: received from peers (in) and passed on, one per receiver (out).",
            MetricType::Counter);
  for (const MessageKind kind : source_.kinds) {
    const RelayStats::Traffic& traffic = stats.traffic[static_cast<std::size_t>(kind)];
    out.Add(Read(traffic.messages_in), {{"kind", MessageKindName(kind)}, {"direction", "in"}});
    out.Add(Read(traffic.messages_out), {{"kind", MessageKindName(kind)}, {"direction", "out"}});
  }
  out.Start("tarn_message_bytes_total",
            "Bytes of those messages (integers and body) by kind, received (in) and passed on (out).",
            MetricType::Counter);
  for (const MessageKind kind : source_.kinds) {
    const RelayStats::Traffic& traffic = stats.traffic[static_cast<std::size_t>(kind)];
    out.Add(Read(traffic.bytes_in), {{"kind", MessageKindName(kind)}, {"direction", "in"}});
    out.Add(Read(traffic.bytes_out), {{"kind", MessageKindName(kind)}, {"direction", "out"}});
  }
  out.One("tarn_socket_received_bytes_total", "Bytes read from all sockets.", MetricType::Counter,
          Read(stats.bytes_received));
  out.One("tarn_socket_sent_bytes_total", "Bytes written to all sockets.", MetricType::Counter, Read(stats.bytes_sent));

  if (source_.login_checks) {
    out.Start("tarn_login_checks_total",
              "Login checks by answer: true, false, or answered false without a look at the store: penalised, "
              "queue_full (too many checks of the address waiting) or deadline (waited too long for its turn).",
              MetricType::Counter);
    out.Add(Read(stats.logins_true), {{"result", "true"}});
    out.Add(Read(stats.logins_false), {{"result", "false"}});
    out.Add(Read(stats.logins_penalised), {{"result", "penalised"}});
    out.Add(Read(stats.logins_queue_full), {{"result", "queue_full"}});
    out.Add(Read(stats.logins_deadline), {{"result", "deadline"}});
  }

  out.One("tarn_receivers_ended_total", "Receivers disconnected because a write to them failed or made no progress.",
          MetricType::Counter, Read(stats.receivers_ended));
  out.One("tarn_messages_too_large_total",
          "Messages refused for their size (above MAX_MESSAGE_BYTES); each ends its connection.", MetricType::Counter,
          Read(stats.messages_too_large));
  out.One("tarn_memory_budget_endings_total", "Connections ended by the memory budget (MAX_BUFFERED_BYTES).",
          MetricType::Counter, Read(stats.budget_endings));
  out.One("tarn_join_deadline_endings_total", "Connections ended by the join deadline (JOIN_GRACE_SECONDS).",
          MetricType::Counter, Read(stats.join_deadlines));
  out.One("tarn_buffered_bytes", "Bytes reserved now for message bodies being read and forwarded.", MetricType::Gauge,
          static_cast<double>(gauges.buffered_bytes));
  return out.Take();
}

}  // namespace tarn
