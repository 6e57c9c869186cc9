/*
 * Builds the full list of Prometheus metric families for one scrape of a relay. Collect calls the
 * source's gauge function once, then walks the counters and hands each figure to a local Families
 * builder, whose vector it returns at the end. The builder depends on order: a sample goes to the
 * family opened last, so a family's samples must all be added before the next one starts. The
 * families for login checks, the user store, audit events and limits appear only when the source
 * provides for them, while the process's own figures are read afresh at the end.
 */
#include "metrics/RelayCollector.h"

#include <atomic>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "metrics/ProcessMetrics.h"

namespace tarn {
namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;
using Labels = std::vector<ClientMetric::Label>;

// Relaxed order is enough because each number stands alone and no other data is read on the
// strength of it. A double holds whole numbers exactly up to 2^53; a larger count would be
// rounded.
double Read(const RelayStats::Counter& counter) { return static_cast<double>(counter.load(std::memory_order_relaxed)); }

// The families of one scrape, each sample carrying the program's label.
class Families {
 public:
  // Keeps a reference, not a copy, so the string must outlive the builder; a temporary passed here
  // would dangle by the first Add.
  explicit Families(const std::string& program) : program_(program) {}

  // Starts a family; the samples added next belong to it.
  void Start(const char* name, const char* help, MetricType type) {
    families_.push_back(MetricFamily{name, help, type, {}});
  }
  // Adds one sample to the family started last.
  void Add(double value, Labels labels = {}) {
    ClientMetric sample;
    // Prometheus wants label names to be unique within a sample, so callers must not pass a
    // `program` label of their own in `labels`.
    sample.label.push_back({"program", program_});
    sample.label.insert(sample.label.end(), labels.begin(), labels.end());
    // Needs an earlier Start: back() on an empty vector is undefined. The reference is taken anew
    // on each call because Start may move the families when the vector grows.
    MetricFamily& family = families_.back();
    // The value must sit in the member that matches the family's type, since that is the one
    // written out for it. Any type but Counter lands in the gauge here, which is why histograms
    // have their own method.
    if (family.type == MetricType::Counter) {
      sample.counter.value = value;
    } else {
      sample.gauge.value = value;
    }
    family.metric.push_back(std::move(sample));
  }
  // A histogram family of one sample from `durations`.
  void AddHistogram(const char* name, const char* help, const RelayStats::CheckDurations& durations) {
    Start(name, help, MetricType::Histogram);
    ClientMetric sample;
    sample.label.push_back({"program", program_});
    // Prometheus buckets are cumulative while the stored counts are per bucket, so a running total
    // is kept: counts of 4, 0 and 2 come out as 4, 4 and 6.
    std::uint64_t cumulative = 0;
    for (std::size_t i = 0; i < durations.counts.size(); ++i) {
      cumulative += durations.counts[i].load(std::memory_order_relaxed);
      // A count past the last finite bound gets the bound infinity, the +Inf bucket that a
      // Prometheus histogram ends with.
      const double bound = i < durations.kBounds.size() ? durations.kBounds[i] : std::numeric_limits<double>::infinity();
      sample.histogram.bucket.push_back({cumulative, bound});
    }
    // Taken from the running total and not from a counter of its own, so it equals the last bucket
    // even when checks finish while the buckets are being read.
    sample.histogram.sample_count = cumulative;
    // Stored in microseconds and published in seconds: 2500000 becomes 2.5. It is read after the
    // buckets, so it may already include a check that they do not count yet.
    sample.histogram.sample_sum = Read(durations.sum_microseconds) / 1e6;
    families_.back().metric.push_back(std::move(sample));
  }
  // A family of one sample without labels of its own.
  void One(const char* name, const char* help, MetricType type, double value) {
    Start(name, help, type);
    Add(value);
  }

  // Moves the families out and leaves the builder empty, so this has to be the last call; an Add
  // after it would have no family to go to.
  std::vector<MetricFamily> Take() { return std::move(families_); }

 private:
  const std::string& program_;
  std::vector<MetricFamily> families_;
};

// The limits in force, one gauge each, named after their settings.
void AddLimits(Families& out, const RelayLimits& limits) {
  // Fixes the type and leaves name, help and value to each call. A limit of 0 is published as 0
  // and not left out; its help text says what 0 means for that setting.
  const auto gauge = [&out](const char* name, const char* help, double value) {
    out.One(name, help, MetricType::Gauge, value);
  };
  gauge("tarn_max_connections", "MAX_CONNECTIONS in force: connections in all (0: no limit).",
        static_cast<double>(limits.connections.max_connections));
  gauge("tarn_max_connections_per_address",
        "MAX_CONNECTIONS_PER_ADDRESS in force: connections from one source address (0: no limit).",
        static_cast<double>(limits.connections.max_connections_per_address));
  gauge("tarn_max_message_bytes", "MAX_MESSAGE_BYTES in force: the largest message body taken (0: no bound).",
        static_cast<double>(limits.max_message_bytes));
  gauge("tarn_max_text_bytes", "MAX_TEXT_BYTES in force: the longest join or login text taken (0: no bound of its own).",
        static_cast<double>(limits.max_text_bytes));
  gauge("tarn_max_buffered_bytes", "MAX_BUFFERED_BYTES in force: the memory message bodies may hold (0: no budget).",
        static_cast<double>(limits.max_buffered_bytes));
  // count() gives the duration's own ticks without converting them, so the figure matches the
  // `_seconds` in the name only while the setting's type counts whole seconds. The same holds for
  // the receiver lag and the join grace below.
  gauge("tarn_send_timeout_seconds", "SEND_TIMEOUT in force: how long a write to a peer may take (0: for ever).",
        static_cast<double>(limits.send_timeout.count()));
  gauge("tarn_max_receiver_queue_bytes",
        "MAX_RECEIVER_QUEUE_BYTES in force: the bytes one receiver's send queue may hold (0: no bound).",
        static_cast<double>(limits.max_receiver_queue_bytes));
  gauge("tarn_max_receiver_lag_seconds",
        "MAX_RECEIVER_LAG_SECONDS in force: how far a receiver may fall behind before it is ended (0: off).",
        static_cast<double>(limits.max_receiver_lag.count()));
  gauge("tarn_join_grace_seconds",
        "JOIN_GRACE_SECONDS in force: how long a connection may stay without a join or a login (0: for ever).",
        static_cast<double>(limits.join_grace.count()));
  gauge("tarn_log_lines_per_second",
        "LOG_LINES_PER_SECOND in force: the log lines one source address may cause a second (0: no limit).",
        static_cast<double>(limits.log_lines_per_second));
}

// The process's own figures under the names every exporter uses.
void AddProcess(Families& out, const ProcessFigures& figures) {
  // A figure without a value drops its whole family, because a 0 would look like a real reading.
  // With an unlimited descriptor limit, for example, ReadProcessFigures leaves max_fds empty and
  // process_max_fds is absent from the scrape.
  const auto add = [&out](const char* name, const char* help, MetricType type, const std::optional<double>& value) {
    if (value) out.One(name, help, type, *value);
  };
  add("process_start_time_seconds", "Start time of the process since the Unix epoch, in seconds.", MetricType::Gauge,
      figures.start_time_seconds);
  add("process_cpu_seconds_total", "User and system CPU time spent, in seconds.", MetricType::Counter,
      figures.cpu_seconds);
  add("process_resident_memory_bytes", "Resident memory size in bytes.", MetricType::Gauge,
      figures.resident_memory_bytes);
  add("process_virtual_memory_bytes", "Virtual memory size in bytes.", MetricType::Gauge, figures.virtual_memory_bytes);
  add("process_open_fds", "Open file descriptors.", MetricType::Gauge, figures.open_fds);
  add("process_max_fds", "The limit of open file descriptors (the soft limit).", MetricType::Gauge, figures.max_fds);
}

}  // namespace

std::vector<MetricFamily> RelayCollector::Collect() const {
  // A reference to the live counters: each is loaded when its family is built, so families further
  // down may include events that came after the first ones were read.
  const RelayStats& stats = source_.stats;
  // Called once and kept, so that all the gauges used below come from the same call, such as the
  // store's open and idle connections.
  const RelayGauges gauges = source_.gauges();
  Families out(source_.program);

  out.Start("tarn_build_info", "The program's version; always 1.", MetricType::Gauge);
  // Prometheus samples are numbers, so the version text travels in a label and the value is a
  // constant that queries can multiply by.
  out.Add(1, {{"version", TARN_VERSION}});

  out.One("tarn_connections_open", "Connections open now.", MetricType::Gauge,
          static_cast<double>(gauges.connections_open));
  out.One("tarn_connections_accepted_total", "Connections accepted and served.", MetricType::Counter,
          Read(stats.connections_accepted));
  out.Start("tarn_connections_refused_total",
            "Connections closed at accept by a limit: MAX_CONNECTIONS_PER_ADDRESS (per_address), "
            "MAX_CONNECTIONS_PER_BLOCK (per_block), MAX_CONNECTIONS (in_all), or the system's refusal of a thread for them (thread).",
            MetricType::Counter);
  // One series per reason, given even while it is still 0, so that rates work from the first
  // refusal on and a sum over `limit` gives all refusals. The label values are part of each
  // series' identity: renaming one starts a new series and breaks queries on the old.
  out.Add(Read(stats.refused_per_address), {{"limit", "per_address"}});
  out.Add(Read(stats.refused_in_all), {{"limit", "in_all"}});
  out.Add(Read(stats.refused_per_block), {{"limit", "per_block"}});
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
  // Only the kinds listed in the source are published; traffic counted under another kind would
  // not show. Each gives two samples, so the four kinds ProgramMetrics lists for the relay make
  // eight. The enum's value is the index into `traffic`, so a new kind needs a slot there as well
  // as a place in the list.
  for (const MessageKind kind : source_.kinds) {
    const RelayStats::Traffic& traffic = stats.traffic[static_cast<std::size_t>(kind)];
    out.Add(Read(traffic.messages_in), {{"kind", MessageKindName(kind)}, {"direction", "in"}});
    out.Add(Read(traffic.messages_out), {{"kind", MessageKindName(kind)}, {"direction", "out"}});
  }
  out.Start("tarn_message_bytes_total",
            "Bytes of those messages (integers and body) by kind, received (in) and passed on (out).",
            MetricType::Counter);
  // A second pass over the same kinds, since samples can only join the family started last and the
  // bytes need a family of their own.
  for (const MessageKind kind : source_.kinds) {
    const RelayStats::Traffic& traffic = stats.traffic[static_cast<std::size_t>(kind)];
    out.Add(Read(traffic.bytes_in), {{"kind", MessageKindName(kind)}, {"direction", "in"}});
    out.Add(Read(traffic.bytes_out), {{"kind", MessageKindName(kind)}, {"direction", "out"}});
  }
  out.One("tarn_socket_received_bytes_total", "Bytes read from all sockets.", MetricType::Counter,
          Read(stats.bytes_received));
  out.One("tarn_socket_sent_bytes_total", "Bytes written to all sockets.", MetricType::Counter, Read(stats.bytes_sent));

  // ProgramMetrics sets this for the server only. For the relay these families are absent, not
  // zero, so a query can tell "no login checks here" from "none yet".
  if (source_.login_checks) {
    out.Start("tarn_login_checks_total",
              "Login checks by answer: true, false, or answered false without a look at the store: penalised, "
              "queue_full (too many checks of the address and id waiting), success_bound (the id passed too many checks "
              "in the last minute) or deadline (waited too long for its turn); "
              "store_error: the user store failed, no answer (the connection ended).",
              MetricType::Counter);
    out.Add(Read(stats.logins_true), {{"result", "true"}});
    out.Add(Read(stats.logins_false), {{"result", "false"}});
    out.Add(Read(stats.logins_penalised), {{"result", "penalised"}});
    out.Add(Read(stats.logins_queue_full), {{"result", "queue_full"}});
    out.Add(Read(stats.logins_success_bound), {{"result", "success_bound"}});
    out.Add(Read(stats.logins_deadline), {{"result", "deadline"}});
    out.Add(Read(stats.logins_store_error), {{"result", "store_error"}});
    // Loaded directly and not through Read, as this is a state that can be -1 and not a running
    // count.
    out.One("tarn_user_store_up",
            "Whether the user store's last access for a login check succeeded (1) or failed (0); -1 before the "
            "first.",
            MetricType::Gauge, static_cast<double>(stats.store_ok.load(std::memory_order_relaxed)));
    // A negative number leaves the family out; 0 is a real count and is published.
    if (gauges.store_connections_open >= 0) {
      out.Start("tarn_user_store_connections",
                "Connections of the PostgreSQL user store's pool: open (idle and in use) and, of them, idle; one "
                "unused for a minute is closed.",
                MetricType::Gauge);
      out.Add(static_cast<double>(gauges.store_connections_open), {{"state", "open"}});
      out.Add(static_cast<double>(gauges.store_connections_idle), {{"state", "idle"}});
    }
    out.AddHistogram("tarn_login_check_duration_seconds",
                     "Time of login checks with the user store (the look-up and the password's verification), failed ones "
                     "included.",
                     stats.check_durations);
  }

  // Null leaves the audit families out. The source keeps the pointer from scrape to scrape, so the
  // counters behind it must live as long as the collector does.
  if (const AuditStats* audit = source_.audit) {
    out.Start("tarn_audit_events_total",
              "Audit events by kind and outcome: written to the database, spooled (waited while it could not be "
              "written) or dropped (the queue or the spool was full).",
              MetricType::Counter);
    // One index serves the name table and the three counter arrays, so all four must keep the same
    // order of kinds and hold kAuditStatsKinds entries. Each kind gives three samples, one per
    // outcome.
    for (std::size_t kind = 0; kind < kAuditStatsKinds; ++kind) {
      out.Add(Read(audit->written[kind]), {{"kind", kAuditKindNames[kind]}, {"outcome", "written"}});
      out.Add(Read(audit->spooled[kind]), {{"kind", kAuditKindNames[kind]}, {"outcome", "spooled"}});
      out.Add(Read(audit->dropped[kind]), {{"kind", kAuditKindNames[kind]}, {"outcome", "dropped"}});
    }
    out.One("tarn_audit_events_summarised_total",
            "Events of connections that never took a seat, folded into a flood summary.", MetricType::Counter,
            Read(audit->summarised));
    // The conversion to double comes before the division, which keeps the fraction: 1500000
    // microseconds give 1.5, where whole-number division would give 1.
    out.One("tarn_audit_writer_lag_seconds", "The age of the oldest audit event not yet written.", MetricType::Gauge,
            static_cast<double>(audit->lag_us.load(std::memory_order_relaxed)) / 1e6);
    out.One("tarn_audit_spool_events", "Audit events waiting for the database now.", MetricType::Gauge,
            static_cast<double>(audit->spool_events.load(std::memory_order_relaxed)));
    out.One("tarn_audit_spool_bytes", "What the waiting audit events hold (AUDIT_SPOOL_BYTES bounds it).",
            MetricType::Gauge, static_cast<double>(audit->spool_bytes.load(std::memory_order_relaxed)));
    out.One("tarn_audit_database_up", "Whether the audit database took the last batch (1) or not (0).",
            MetricType::Gauge, static_cast<double>(audit->database_ok.load(std::memory_order_relaxed)));
  }

  // From here on the families no longer depend on login checks or audit; both programs publish
  // them.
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
  // Needs no conversion here: MakeRelayGauges has already turned the age into fractional seconds.
  out.One("tarn_receiver_lag_seconds",
          "Age of the oldest frame waiting to be written to any receiver (0: none waiting).", MetricType::Gauge,
          gauges.receiver_lag_seconds);
  out.One("tarn_receiver_queued_bytes", "Bytes waiting in all receivers' send queues.", MetricType::Gauge,
          static_cast<double>(gauges.receiver_queued_bytes));

  // ProgramMetrics leaves this function empty and RelayMetricsSource fills it in, so it is tested
  // before the call. It is asked on every scrape, so the gauges show the limits the relay reports
  // at that moment.
  if (source_.limits) AddLimits(out, source_.limits());
  // Reads /proc and the clocks on the thread that runs the scrape.
  AddProcess(out, ReadProcessFigures());
  return out.Take();
}

}  // namespace tarn
