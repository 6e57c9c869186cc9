#include "audit/AuditTrail.h"

#include <chrono>
#include <deque>
#include <vector>

#include "audit/AuditFlood.h"
#include "audit/AuditSpoolFile.h"
#include "limits/SourceKey.h"

namespace tarn {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kIdleWait = std::chrono::milliseconds(50);
constexpr auto kReopenAfter = std::chrono::seconds(2);
constexpr std::size_t kPruneBatch = 1000;
constexpr std::int64_t kMicrosPerDay = 86'400'000'000;
// While the database is away, what waits beyond this goes to the spool file.
constexpr std::size_t kMemorySpoolBytes = 1024 * 1024;

std::size_t Index(AuditKind kind) { return static_cast<std::size_t>(kind); }

}  // namespace

// The writer's own state, touched by its thread alone.
class AuditTrail::Writer {
 public:
  explicit Writer(AuditTrail& trail) : trail_(trail) {
    if (!trail_.options_.spool_file.empty()) file_ = std::make_unique<AuditSpoolFile>(trail_.options_.spool_file);
  }

  void Run() {
    for (;;) {
      const bool stopping = trail_.stopping_.load(std::memory_order_acquire);
      const std::size_t taken = TakeQueued();
      const auto now = Clock::now();
      if (now >= next_tick_) Tick(now);
      if (!store_ && (now >= next_open_ || stopping)) Open(now);
      SpillToFile();
      // The lag: how long the oldest event has waited when the writer comes to it.
      trail_.stats_.lag_us.store(
          pending_.empty() ? 0 : std::max<std::int64_t>(0, AuditNow() - pending_.front().event.time_us),
          std::memory_order_relaxed);
      WritePending(now);
      UpdateGauges();
      if (stopping && trail_.queue_.Size() == 0) break;
      if (taken == 0) {
        std::unique_lock lock(trail_.wake_mutex_.native());
        trail_.wake_.wait_for(lock, kIdleWait,
                              [this] { return trail_.stopping_.load(std::memory_order_acquire); });
        if (trail_.stopping_.load() && !stopping) continue;  // one more round to take the last events
      }
    }
    Tick(Clock::now());  // the last summaries and drop counts
    WritePending(Clock::now());
    // What the database did not take waits on disk for the next start.
    if (!pending_.empty() && file_ && file_->Append({pending_.begin(), pending_.end()})) pending_.clear();
    for (const AuditRow& lost : pending_) trail_.CountDropped(lost.event.kind);
    ReportDropped();
  }

 private:
  // Moves what the queue holds into the spool, a few batches at most.
  std::size_t TakeQueued() {
    std::size_t taken = 0;
    Queued queued;
    const std::int64_t now_us = AuditNow();
    while (taken < trail_.options_.batch_events * 4 && trail_.queue_.TryPop(queued)) {
      ++taken;
      if (queued.seatless &&
          !flood_.Admit(SourceBlock(SourceKey(queued.event.address, kDefaultIpv6PrefixLength)), queued.event.kind,
                        now_us)) {
        trail_.stats_.summarised.fetch_add(1, std::memory_order_relaxed);
        continue;
      }
      Append(std::move(queued.event));
    }
    return taken;
  }

  void Append(AuditEvent&& event) {
    const std::size_t bytes = event.HeldBytes();
    const std::uint64_t on_disk = file_ ? file_->bytes() : 0;
    if (pending_bytes_ + on_disk + bytes > trail_.options_.spool_bytes && !pending_.empty()) {
      trail_.CountDropped(event.kind);  // the newest goes, so what is kept stays in order
      return;
    }
    if (!store_) trail_.stats_.spooled[Index(event.kind)].fetch_add(1, std::memory_order_relaxed);
    pending_bytes_ += bytes;
    pending_.push_back(AuditRow{.id = 0, .instance = trail_.options_.instance, .run = trail_.run_,
                                .event = std::move(event)});
  }

  void Open(Clock::time_point now) {
    try {
      store_ = OpenAuditStore(trail_.options_.location);
      if (away_) Log("감사 기록 저장소 다시 연결: 대기 " + std::to_string(pending_.size()) + "건 기록");
      away_ = false;
      trail_.stats_.database_ok.store(1, std::memory_order_relaxed);
    } catch (const std::exception& error) {
      GoAway(error.what());
    }
    next_open_ = now + kReopenAfter;
  }

  // The database failed: what waits is spooled until it is back.
  void GoAway(const std::string& why) {
    store_.reset();
    trail_.stats_.database_ok.store(0, std::memory_order_relaxed);
    if (!away_) {
      for (const AuditRow& row : pending_) {
        trail_.stats_.spooled[Index(row.event.kind)].fetch_add(1, std::memory_order_relaxed);
      }
      Log("감사 기록 저장소 오류: " + why + " (대기 " + std::to_string(pending_.size()) + "건)");
    }
    away_ = true;
  }

  // While the database is away, what waits beyond a little memory goes to
  // the file, after what is there already.
  void SpillToFile() {
    if (store_ || !file_ || pending_bytes_ <= kMemorySpoolBytes) return;
    if (!file_->Append({pending_.begin(), pending_.end()})) return;  // kept in memory, within the bound
    file_events_ += pending_.size();
    pending_.clear();
    pending_bytes_ = 0;
  }

  // The file's events first: they are older than those in memory.
  bool WriteFile(Clock::time_point now) {
    while (store_ && file_ && !file_->empty()) {
      const std::vector<AuditRow> rows = file_->Peek(trail_.options_.batch_events);
      if (rows.empty()) break;
      try {
        store_->Insert(rows);
      } catch (const std::exception& error) {
        GoAway(error.what());
        next_open_ = now + kReopenAfter;
        return false;
      }
      file_->Consume(rows.size());
      file_events_ -= std::min<std::uint64_t>(file_events_, rows.size());
      for (const AuditRow& row : rows) {
        trail_.stats_.written[Index(row.event.kind)].fetch_add(1, std::memory_order_relaxed);
      }
    }
    if (file_ && file_->empty()) file_events_ = 0;
    return true;
  }

  void WritePending(Clock::time_point now) {
    if (!WriteFile(now)) return;
    while (store_ && !pending_.empty()) {
      const std::size_t count = std::min(pending_.size(), trail_.options_.batch_events);
      batch_.assign(std::make_move_iterator(pending_.begin()),
                    std::make_move_iterator(pending_.begin() + static_cast<std::ptrdiff_t>(count)));
      try {
        store_->Insert(batch_);
      } catch (const std::exception& error) {
        // Back where they were, in order, for the next attempt.
        std::move(batch_.begin(), batch_.end(), pending_.begin());
        GoAway(error.what());
        next_open_ = now + kReopenAfter;
        return;
      }
      pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(count));
      for (const AuditRow& row : batch_) {
        pending_bytes_ -= row.event.HeldBytes();
        trail_.stats_.written[Index(row.event.kind)].fetch_add(1, std::memory_order_relaxed);
      }
    }
  }

  // Once a second: the flood's summaries, the drops said, a batch pruned.
  void Tick(Clock::time_point now) {
    next_tick_ = now + std::chrono::seconds(1);
    for (std::size_t kind = 0; kind < kAuditKinds; ++kind) {
      const std::uint64_t unseen = trail_.unseen_[kind].exchange(0, std::memory_order_relaxed);
      flood_.CountUnseen(static_cast<AuditKind>(kind), unseen);
      trail_.stats_.summarised.fetch_add(unseen, std::memory_order_relaxed);
    }
    for (AuditEvent& summary : flood_.TakeSummaries(AuditNow())) Append(std::move(summary));
    ReportDropped();
    Prune();
  }

  void Prune() {
    if (!store_ || trail_.options_.retention_days <= 0) return;
    try {
      store_->PruneBefore(AuditNow() - trail_.options_.retention_days * kMicrosPerDay, kPruneBatch);
    } catch (const std::exception& error) {
      GoAway(error.what());
    }
  }

  void ReportDropped() {
    const std::uint64_t dropped = trail_.dropped_unreported_.exchange(0, std::memory_order_relaxed);
    if (dropped > 0) Log("감사 기록 " + std::to_string(dropped) + "건 버림(대기열 또는 대기 공간 가득)");
  }

  void UpdateGauges() {
    trail_.stats_.spool_events.store(pending_.size() + file_events_, std::memory_order_relaxed);
    trail_.stats_.spool_bytes.store(pending_bytes_ + (file_ ? file_->bytes() : 0), std::memory_order_relaxed);
  }

  void Log(const std::string& line) {
    if (!trail_.log_) return;
    try {
      trail_.log_->AddLogLine(line);
    } catch (...) {
      // A log that fails loses the line; the trail goes on.
    }
  }

  AuditTrail& trail_;
  std::unique_ptr<AuditStore> store_;
  bool away_ = false;  // the database failed and has not been reached since
  std::deque<AuditRow> pending_;  // the spool: taken from the queue, not yet written
  std::size_t pending_bytes_ = 0;
  std::vector<AuditRow> batch_;
  std::unique_ptr<AuditSpoolFile> file_;  // the spool beyond memory; null: none
  std::uint64_t file_events_ = 0;  // events this run put in the file and did not write yet
  AuditFlood flood_;
  Clock::time_point next_open_{};
  Clock::time_point next_tick_ = Clock::now() + std::chrono::seconds(1);
};

AuditTrail::AuditTrail(AuditOptions options, LogSink* log)
    : options_(std::move(options)),
      log_(log),
      run_(AuditNow()),
      queue_(options_.queue_events),
      writer_(std::make_unique<Writer>(*this)) {
  if (options_.record_lifecycle) {
    AuditEvent start(AuditKind::kStart);
    start.time_us = run_;
    start.detail = options_.program;
    Record(std::move(start));
  }
  thread_ = std::thread([this] { writer_->Run(); });
}

AuditTrail::~AuditTrail() {
  if (options_.record_lifecycle) {
    AuditEvent stop(AuditKind::kStop);
    stop.detail = options_.program;
    Record(std::move(stop));
  }
  {
    MutexLock lock(wake_mutex_);
    stopping_.store(true, std::memory_order_release);
  }
  wake_.notify_all();
  thread_.join();
}

void AuditTrail::Record(AuditEvent event) noexcept { Push(event, false); }

void AuditTrail::RecordSeatless(AuditEvent event) noexcept {
  // Half the queue stays free for the events that are always kept.
  if (queue_.Size() >= queue_.capacity() / 2) {
    unseen_[Index(event.kind)].fetch_add(1, std::memory_order_relaxed);
    return;
  }
  Push(event, true);
}

bool AuditTrail::Push(AuditEvent& event, bool seatless) noexcept {
  if (event.time_us == 0) event.time_us = AuditNow();
  const AuditKind kind = event.kind;
  Queued queued{.event = std::move(event), .seatless = seatless};
  if (queue_.TryPush(queued)) return true;
  CountDropped(kind);
  return false;
}

void AuditTrail::CountDropped(AuditKind kind) noexcept {
  stats_.dropped[Index(kind)].fetch_add(1, std::memory_order_relaxed);
  dropped_unreported_.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace tarn
