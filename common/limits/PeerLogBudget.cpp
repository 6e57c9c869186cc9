/*
 * Decides line by line, from token buckets kept under one mutex, whether a peer's log line is
 * written or only counted, and reports the counts from a background thread. Admission goes through
 * AdmitLines, which refills the address's bucket and the shared one up to the caller's time, then
 * either spends from them or raises a counter. The first line left out sets reports_due_ and wakes
 * ReportLoop, which waits one interval, collects the counters through TakeReports and logs them
 * with the mutex released. Rate changes settle the buckets at the old rate before the new one is
 * stored.
 */
#include "limits/PeerLogBudget.h"

#include <algorithm>

namespace tarn {

namespace {
constexpr auto kReportInterval = std::chrono::seconds(1);
// The name of the addresses that share one bucket beyond the table.
constexpr const char* kBeyondTable = "그 밖의 주소";
}  // namespace

PeerLogBudget::PeerLogBudget(LogSink& log, std::uint32_t lines_per_second, std::size_t max_addresses)
    : log_(log), max_addresses_(max_addresses), lines_per_second_(lines_per_second) {
  {
    MutexLock lock(mutex_);
    // At 20 lines a second this makes 300 tokens, which is also what a new bucket starts with.
    burst_ = static_cast<double>(lines_per_second) * kBurstSeconds;
    beyond_table_ = Bucket{.tokens = burst_, .refilled = Clock::now()};
    total_refilled_ = Clock::now();
  }
  // Started whatever the rate: SetRate may give one later.
  reporter_ = std::thread([this] { ReportLoop(); });
}

void PeerLogBudget::SetRate(std::uint32_t lines_per_second) {
  MutexLock lock(mutex_);
  if (lines_per_second == lines_per_second_.load(std::memory_order_relaxed)) return;
  const auto now = Clock::now();
  if (lines_per_second_.load(std::memory_order_relaxed) == 0) {
    // Buckets made while there was no rate (to count lines under the
    // ceiling) hold nothing yet: they start full, as a new address does.
    lines_per_second_.store(lines_per_second, std::memory_order_relaxed);
    burst_ = static_cast<double>(lines_per_second) * kBurstSeconds;
    // Only the tokens and the time start afresh; the two counters are carried over, so lines
    // already left out still reach the next report.
    for (auto& [address, bucket] : buckets_) bucket = Bucket{burst_, now, bucket.left_out, bucket.under_ceiling};
    beyond_table_ = Bucket{burst_, now, beyond_table_.left_out, beyond_table_.under_ceiling};
    return;
  }
  // Bring every bucket up to now at the old rate, then cap it at the new burst.
  for (auto& [address, bucket] : buckets_) {
    // Refilled reads lines_per_second_ and burst_, so this has to run before either changes;
    // otherwise the time already passed would be credited at the new rate.
    bucket.tokens = Refilled(bucket, now);
    bucket.refilled = std::max(bucket.refilled, now);
  }
  beyond_table_.tokens = Refilled(beyond_table_, now);
  beyond_table_.refilled = std::max(beyond_table_.refilled, now);
  lines_per_second_.store(lines_per_second, std::memory_order_relaxed);
  burst_ = static_cast<double>(lines_per_second) * kBurstSeconds;
  // Going from 10 to 4 lines a second lowers the burst from 150 to 60: a bucket holding 150 drops
  // to 60, one holding 35 keeps its 35. A new rate of 0 empties them all.
  for (auto& [address, bucket] : buckets_) bucket.tokens = std::min(bucket.tokens, burst_);
  beyond_table_.tokens = std::min(beyond_table_.tokens, burst_);
}

void PeerLogBudget::SetTotalRate(std::uint32_t lines_per_second) {
  MutexLock lock(mutex_);
  const std::uint32_t before = total_per_second_.load(std::memory_order_relaxed);
  if (lines_per_second == before) return;
  const auto now = Clock::now();
  const double burst = static_cast<double>(lines_per_second) * kBurstSeconds;
  // Up to now at the old rate, then capped at the new burst; a ceiling where
  // there was none starts full.
  total_tokens_ = before == 0 ? burst : std::min(burst, RefilledTotal(now));
  total_refilled_ = std::max(total_refilled_, now);
  total_burst_ = burst;
  total_per_second_.store(lines_per_second, std::memory_order_relaxed);
}

PeerLogBudget::~PeerLogBudget() {
  {
    MutexLock lock(mutex_);
    // Set under the mutex, so the reporter cannot test its predicate, miss the change and then
    // sleep through the notification.
    stopping_ = true;
  }
  changed_.notify_all();
  // The loop collects once more after it sees stopping_, so the join also waits for those last
  // reports to be written.
  if (reporter_.joinable()) reporter_.join();
}

std::string PeerLogBudget::ReportLine(const std::string& address, std::uint64_t count,
                                      std::uint32_t lines_per_second) {
  return address + " 로그 " + std::to_string(count) + "줄 생략(주소당 초당 " + std::to_string(lines_per_second) +
         "줄 초과)";
}

std::string PeerLogBudget::SummaryLine(std::uint64_t count, std::uint32_t lines_per_second,
                                       const std::vector<std::string>& sources) {
  std::string line = "로그 " + std::to_string(count) + "줄 생략(전체 초당 " + std::to_string(lines_per_second) + "줄 초과";
  // The first source brings the introducing word with it, so an empty list adds nothing and the
  // parenthesis closes right after the rate.
  for (std::size_t i = 0; i < sources.size(); ++i) line += (i == 0 ? ", 주로 " : ", ") + sources[i];
  return line + ")";
}

namespace {

// `tokens` as of `refilled`, refilled up to `now` at `rate` a second and
// capped at `burst`.
double Refill(double tokens, std::chrono::steady_clock::time_point refilled, std::chrono::steady_clock::time_point now,
              std::uint32_t rate, double burst) {
  // Callers take `now` before they get the mutex, so it may lie behind a refill made by another
  // thread; the tokens then stay as they are. Otherwise 3 tokens, half a second and a rate of 10
  // give 8, up to the burst.
  if (now <= refilled) return tokens;
  const double seconds = std::chrono::duration<double>(now - refilled).count();
  return std::min(burst, tokens + seconds * rate);
}

}  // namespace

double PeerLogBudget::RefilledTotal(Clock::time_point now) const {
  return Refill(total_tokens_, total_refilled_, now, total_per_second_.load(std::memory_order_relaxed), total_burst_);
}

double PeerLogBudget::Refilled(const Bucket& bucket, Clock::time_point now) const {
  return Refill(bucket.tokens, bucket.refilled, now, lines_per_second_.load(std::memory_order_relaxed), burst_);
}

bool PeerLogBudget::Admit(const std::string& address, LogCeiling ceiling, Clock::time_point now) noexcept {
  return AdmitLines(address, ceiling, now, 1) == LogPair::kLogged;
}

LogPair PeerLogBudget::AddPairOpening(const std::string& address, LogCeiling ceiling, const std::string& opening) {
  // Asks for two tokens in one step: a bucket with 1.5 left would pass a single line but leaves
  // the pair out.
  const LogPair fate = AdmitLines(address, ceiling, Clock::now(), 2);
  if (fate == LogPair::kLogged) log_.AddLogLine(opening);
  return fate;
}

void PeerLogBudget::CountLeftOut(const std::string& address, LogPair opening) noexcept {
  try {
    bool first_left_out = false;
    {
      MutexLock lock(mutex_);
      // No tokens are looked at or spent here: the fate was settled with the opening line, and the
      // bucket serves only to hold the count.
      Bucket& bucket = BucketOf(address, Clock::now());
      if (opening == LogPair::kLeftOutByAddress) {
        ++bucket.left_out;
      } else {
        CountUnderCeiling(&bucket == &beyond_table_ ? std::string(kBeyondTable) : address, bucket);
      }
      first_left_out = !reports_due_;
      reports_due_ = true;
    }
    if (first_left_out) changed_.notify_all();
  } catch (...) {
    // Not counted: the log's own bound still holds.
  }
}

LogPair PeerLogBudget::AdmitLines(const std::string& address, LogCeiling ceiling, Clock::time_point now,
                                  double lines) noexcept {
  // Run once without the mutex, so that lines pass without locking when no limit applies to them,
  // and again under it, because a rate may have changed in between.
  const auto limited = [&] {
    return lines_per_second_.load(std::memory_order_relaxed) != 0 ||
           (ceiling == LogCeiling::kApplies && total_per_second_.load(std::memory_order_relaxed) != 0);
  };
  if (!limited()) return LogPair::kLogged;
  try {
    bool first_left_out = false;
    bool address_left_out = false;
    {
      MutexLock lock(mutex_);
      if (!limited()) return LogPair::kLogged;  // SetRate, meanwhile
      Bucket* bucket = nullptr;
      if (lines_per_second_.load(std::memory_order_relaxed) != 0) {
        bucket = &BucketOf(address, now);
        bucket->tokens = Refilled(*bucket, now);
        // Never moves back: an older `now` would let the next refill credit the same stretch of
        // time twice.
        bucket->refilled = std::max(bucket->refilled, now);
      }
      // A null bucket means that addresses have no rate of their own, and then only the ceiling
      // can hold the line back.
      const bool address_spent = bucket && bucket->tokens < lines;
      bool ceiling_spent = false;
      if (!address_spent && ceiling == LogCeiling::kApplies && total_per_second_.load(std::memory_order_relaxed) != 0) {
        total_tokens_ = RefilledTotal(now);
        total_refilled_ = std::max(total_refilled_, now);
        ceiling_spent = total_tokens_ < lines;
        // The address's bucket is already known to have enough, so nothing after this can refuse
        // the line and leave the ceiling charged for it.
        if (!ceiling_spent) total_tokens_ -= lines;
      }
      if (!address_spent && !ceiling_spent) {
        if (bucket) bucket->tokens -= lines;
        return LogPair::kLogged;
      }
      address_left_out = address_spent;
      if (address_spent) {
        ++bucket->left_out;
      } else {
        // Left out by the ceiling: neither bucket is charged for it.
        if (!bucket) bucket = &BucketOf(address, now);
        CountUnderCeiling(bucket == &beyond_table_ ? std::string(kBeyondTable) : address, *bucket);
      }
      // Only the change from nothing due to something due wakes the reporter; further lines left
      // out before the next collection just raise counters.
      first_left_out = !reports_due_;
      reports_due_ = true;
    }
    if (first_left_out) changed_.notify_all();
    return address_left_out ? LogPair::kLeftOutByAddress : LogPair::kLeftOutByCeiling;
  } catch (...) {
    // Reached for instance when memory for a new table entry or a key runs out: the line passes
    // rather than vanishing uncounted.
    return LogPair::kLogged;  // the log's own bound still holds
  }
}

// `key` is the name shown in the summary. Addresses beyond the table come with one common name and
// one common bucket, so they compete for a place as a single source.
void PeerLogBudget::CountUnderCeiling(const std::string& key, Bucket& bucket) {
  ++under_ceiling_;
  const std::uint64_t count = ++bucket.under_ceiling;
  // The few sources with most lines: counts only grow, so a source outside
  // them enters exactly when it passes the least of them.
  for (auto& top : top_sources_) {
    if (top.key == key) {
      top.count = count;
      return;
    }
  }
  if (top_sources_.size() < kSummarySources) {
    top_sources_.push_back(TopSource{key, count});
    return;
  }
  auto least = std::min_element(top_sources_.begin(), top_sources_.end(),
                                [](const TopSource& a, const TopSource& b) { return a.count < b.count; });
  // With counts 5, 4 and 2 listed, a source reaching 2 stays out and one reaching 3 replaces the
  // last.
  if (count > least->count) *least = TopSource{key, count};
}

void PeerLogBudget::AddLogLine(const std::string& address, LogCeiling ceiling, const std::string& line) {
  if (Admit(address, ceiling)) log_.AddLogLine(line);
}

// The reference is good only while the mutex is held, since a later sweep may erase the entry. The
// shared bucket is returned when the table is still full after the sweep, or when no sweep is
// allowed yet.
PeerLogBudget::Bucket& PeerLogBudget::BucketOf(const std::string& address, Clock::time_point now) {
  if (auto found = buckets_.find(address); found != buckets_.end()) return found->second;
  if (buckets_.size() >= max_addresses_ && now >= next_forget_) {
    // At most once a second: a table full of busy addresses stays full for a while.
    ForgetQuietAddresses(now);
    next_forget_ = now + kReportInterval;
  }
  if (buckets_.size() >= max_addresses_) return beyond_table_;
  return buckets_.emplace(address, Bucket{.tokens = burst_, .refilled = now}).first->second;
}

void PeerLogBudget::ForgetQuietAddresses(Clock::time_point now) {
  std::erase_if(buckets_, [&](const auto& entry) {
    // Forgetting a full bucket costs its address nothing, as a new one starts full too. One with a
    // count must stay: erasing it would lose the lines to report and restart a count that
    // top_sources_ relies on to grow.
    return entry.second.left_out == 0 && entry.second.under_ceiling == 0 && Refilled(entry.second, now) >= burst_;
  });
}

std::vector<std::string> PeerLogBudget::TakeReports() {
  std::vector<std::string> reports;
  for (auto& [address, bucket] : buckets_) {
    // Cleared before the skip below, because an address may have lines under the ceiling and none
    // of its own to report. These counts must restart together with top_sources_.
    bucket.under_ceiling = 0;
    if (bucket.left_out == 0) continue;
    reports.push_back(ReportLine(address, bucket.left_out, lines_per_second_.load(std::memory_order_relaxed)));
    bucket.left_out = 0;
  }
  beyond_table_.under_ceiling = 0;
  if (beyond_table_.left_out > 0) {
    reports.push_back(
        ReportLine(kBeyondTable, beyond_table_.left_out, lines_per_second_.load(std::memory_order_relaxed)));
    beyond_table_.left_out = 0;
  }
  if (under_ceiling_ > 0) {
    // Entries stand in the order they came in and are replaced in place, so they are sorted here
    // to name the largest source first.
    std::sort(top_sources_.begin(), top_sources_.end(),
              [](const TopSource& a, const TopSource& b) { return a.count > b.count; });
    std::vector<std::string> sources;
    for (auto& top : top_sources_) sources.push_back(std::move(top.key));
    reports.push_back(SummaryLine(under_ceiling_, total_per_second_.load(std::memory_order_relaxed), sources));
    under_ceiling_ = 0;
    top_sources_.clear();
  }
  // Lets the next line left out wake the reporter again.
  reports_due_ = false;
  return reports;
}

void PeerLogBudget::WriteReports() {
  std::vector<std::string> reports;
  {
    MutexLock lock(mutex_);
    reports = TakeReports();
  }
  // Written from a local copy after the mutex is released, so a slow log does not hold up threads
  // asking for admission.
  for (const auto& line : reports) log_.AddLogLine(line);
}

void PeerLogBudget::ReportLoop() NO_THREAD_SAFETY_ANALYSIS {
  std::unique_lock lock(mutex_.native());
  for (;;) {
    changed_.wait(lock, [this]() NO_THREAD_SAFETY_ANALYSIS { return stopping_ || reports_due_; });
    // A second after the first line left out, so that one report covers it.
    changed_.wait_for(lock, kReportInterval, [this]() NO_THREAD_SAFETY_ANALYSIS { return stopping_; });
    const std::vector<std::string> reports = TakeReports();
    // Read in the same hold of the mutex as the reports: when it is true, everything counted up to
    // the stop has been collected. If the stop comes later, the loop goes round once more without
    // waiting.
    const bool stop = stopping_;
    lock.unlock();
    for (const auto& line : reports) {
      try {
        log_.AddLogLine(line);
      } catch (...) {
        // A report that cannot be logged is lost; the counting goes on.
      }
    }
    if (stop) return;
    lock.lock();
  }
}

}  // namespace tarn
