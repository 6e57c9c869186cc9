// The audit trail of one program: the events its threads record go through
// a bounded queue (AuditQueue: a push never locks nor waits) to one writer
// thread, which stores them in batches, one transaction each. A relaying
// thread never waits for the database.
//
// While the database cannot be reached (or before it could be opened) the
// writer keeps the events in a spool bounded by `spool_bytes` (beyond 1 MiB
// in memory, on disk in `spool_file`, where a stop leaves them for the next
// start) and writes them in order once it is back; beyond the queue or the spool, events are
// dropped, counted by kind, and said once a second in the log.
//
// Events of connections that never took a seat (RecordSeatless) pass at a
// rate per source block, and beyond it come out as one summary per block
// and second (AuditFlood); they may take only half the queue, so a flood
// never leaves seats, logins, file handshakes or operator actions without
// room. Events older than `retention_days` are deleted by the writer in
// small batches.
//
// The trail records its own start (with the version) when made and its stop
// when destroyed; the destructor writes what is queued before it returns.
//
// Thread safety: Record and RecordSeatless from any thread, several at once;
// the rest as said.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "audit/AuditEvent.h"
#include "audit/AuditQueue.h"
#include "audit/AuditStore.h"
#include "base/Mutex.h"
#include "log/LogSink.h"
#include "stats/AuditStats.h"

namespace tarn {

struct AuditOptions {
  // AUDIT_DATABASE: a SQLite file or a PostgreSQL URI.
  std::string location;
  // INSTANCE_NAME: which relay recorded an event.
  std::string instance;
  // What the start event names: "Tarn_Server 0.1.0".
  std::string program;
  // AUDIT_RETENTION_DAYS: events older are deleted; 0 keeps them all.
  int retention_days = 180;
  // AUDIT_SPOOL_BYTES: what the events waiting for the database may hold,
  // in memory and in the spool file together.
  std::size_t spool_bytes = 64 * 1024 * 1024;
  // Where events wait on disk while the database is away (beyond a little
  // memory, and at the stop), for this program alone; empty: in memory only.
  std::string spool_file;
  // Whether the trail records its own start and stop (a program's run; not
  // a command that records one action).
  bool record_lifecycle = true;
  // Events the queue holds (rounded up to a power of two).
  std::size_t queue_events = 16 * 1024;
  // Events written in one transaction at most.
  std::size_t batch_events = 1000;
};

class AuditTrail {
 public:
  // Starts the writer, which opens the store at `options.location` (and
  // tries again every few seconds while it cannot; the program runs on).
  // `log`, which may be null, must outlive the trail.
  AuditTrail(AuditOptions options, LogSink* log);
  // Records the stop, writes what is queued (the spool too, if the database
  // takes it), and ends the writer.
  ~AuditTrail();
  AuditTrail(const AuditTrail&) = delete;
  AuditTrail& operator=(const AuditTrail&) = delete;

  // Queues `event` (stamped now when its time is 0). Never waits; when the
  // queue is full the event is dropped and counted. Thread safe.
  void Record(AuditEvent event) noexcept;
  // The same for an event of a connection that has never held a seat: kept
  // within its block's rate, summarised beyond it. Thread safe.
  void RecordSeatless(AuditEvent event) noexcept;

  // The counters for the metrics. Thread safe.
  const AuditStats& stats() const { return stats_; }
  // Events queued for the writer now (roughly, while threads record). Thread
  // safe.
  std::size_t queued() const { return queue_.Size(); }
  const std::string& instance() const { return options_.instance; }
  // Where the trail is kept (AUDIT_DATABASE as read).
  const std::string& location() const { return options_.location; }
  // The run's number: when this trail began, UTC microseconds.
  std::int64_t run() const { return run_; }

 private:
  struct Queued {
    AuditEvent event;
    bool seatless = false;
  };
  class Writer;
  bool Push(AuditEvent& event, bool seatless) noexcept;
  void CountDropped(AuditKind kind) noexcept;

  const AuditOptions options_;
  LogSink* const log_;
  const std::int64_t run_;
  AuditStats stats_;
  AuditQueue<Queued> queue_;
  // Seatless events the queue had no room for, by kind; the writer folds
  // them into its summaries.
  std::array<std::atomic<std::uint64_t>, kAuditKinds> unseen_{};
  // Events dropped since the writer last said so.
  std::atomic<std::uint64_t> dropped_unreported_{0};
  Mutex wake_mutex_;
  std::condition_variable wake_;
  std::atomic<bool> stopping_{false};
  std::unique_ptr<Writer> writer_;
  std::thread thread_;  // last: runs the writer over everything above
};

}  // namespace tarn
