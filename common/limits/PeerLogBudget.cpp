#include "limits/PeerLogBudget.h"

#include <algorithm>

namespace tarn {

namespace {
constexpr auto kReportInterval = std::chrono::seconds(1);
}  // namespace

PeerLogBudget::PeerLogBudget(LogSink& log, std::uint32_t lines_per_second, std::size_t max_addresses)
    : log_(log), max_addresses_(max_addresses), lines_per_second_(lines_per_second) {
  {
    MutexLock lock(mutex_);
    burst_ = static_cast<double>(lines_per_second) * kBurstSeconds;
    beyond_table_ = Bucket{.tokens = burst_, .refilled = Clock::now()};
  }
  // Started whatever the rate: SetRate may give one later.
  reporter_ = std::thread([this] { ReportLoop(); });
}

void PeerLogBudget::SetRate(std::uint32_t lines_per_second) {
  MutexLock lock(mutex_);
  if (lines_per_second == lines_per_second_.load(std::memory_order_relaxed)) return;
  const auto now = Clock::now();
  // Bring every bucket up to now at the old rate, then cap it at the new burst.
  for (auto& [address, bucket] : buckets_) {
    bucket.tokens = Refilled(bucket, now);
    bucket.refilled = std::max(bucket.refilled, now);
  }
  beyond_table_.tokens = Refilled(beyond_table_, now);
  beyond_table_.refilled = std::max(beyond_table_.refilled, now);
  lines_per_second_.store(lines_per_second, std::memory_order_relaxed);
  burst_ = static_cast<double>(lines_per_second) * kBurstSeconds;
  for (auto& [address, bucket] : buckets_) bucket.tokens = std::min(bucket.tokens, burst_);
  beyond_table_.tokens = std::min(beyond_table_.tokens, burst_);
}

PeerLogBudget::~PeerLogBudget() {
  {
    MutexLock lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (reporter_.joinable()) reporter_.join();
}

std::string PeerLogBudget::ReportLine(const std::string& address, std::uint64_t count,
                                      std::uint32_t lines_per_second) {
  return address + " 로그 " + std::to_string(count) + "줄 생략(주소당 초당 " + std::to_string(lines_per_second) +
         "줄 초과)";
}

double PeerLogBudget::Refilled(const Bucket& bucket, Clock::time_point now) const {
  if (now <= bucket.refilled) return bucket.tokens;
  const double seconds = std::chrono::duration<double>(now - bucket.refilled).count();
  return std::min(burst_, bucket.tokens + seconds * lines_per_second_.load(std::memory_order_relaxed));
}

bool PeerLogBudget::Admit(const std::string& address, Clock::time_point now) noexcept {
  if (lines_per_second_.load(std::memory_order_relaxed) == 0) return true;
  try {
    bool first_left_out = false;
    {
      MutexLock lock(mutex_);
      if (lines_per_second_.load(std::memory_order_relaxed) == 0) return true;  // SetRate, meanwhile
      Bucket& bucket = BucketOf(address, now);
      bucket.tokens = Refilled(bucket, now);
      bucket.refilled = std::max(bucket.refilled, now);
      if (bucket.tokens >= 1) {
        bucket.tokens -= 1;
        return true;
      }
      ++bucket.left_out;
      first_left_out = !reports_due_;
      reports_due_ = true;
    }
    if (first_left_out) changed_.notify_all();
    return false;
  } catch (...) {
    return true;  // the log's own bound still holds
  }
}

void PeerLogBudget::AddLogLine(const std::string& address, const std::string& line) {
  if (Admit(address)) log_.AddLogLine(line);
}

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
    return entry.second.left_out == 0 && Refilled(entry.second, now) >= burst_;
  });
}

std::vector<std::string> PeerLogBudget::TakeReports() {
  std::vector<std::string> reports;
  for (auto& [address, bucket] : buckets_) {
    if (bucket.left_out == 0) continue;
    reports.push_back(ReportLine(address, bucket.left_out, lines_per_second_.load(std::memory_order_relaxed)));
    bucket.left_out = 0;
  }
  if (beyond_table_.left_out > 0) {
    reports.push_back(
        ReportLine("그 밖의 주소", beyond_table_.left_out, lines_per_second_.load(std::memory_order_relaxed)));
    beyond_table_.left_out = 0;
  }
  reports_due_ = false;
  return reports;
}

void PeerLogBudget::WriteReports() {
  std::vector<std::string> reports;
  {
    MutexLock lock(mutex_);
    reports = TakeReports();
  }
  for (const auto& line : reports) log_.AddLogLine(line);
}

void PeerLogBudget::ReportLoop() NO_THREAD_SAFETY_ANALYSIS {
  std::unique_lock lock(mutex_.native());
  for (;;) {
    changed_.wait(lock, [this]() NO_THREAD_SAFETY_ANALYSIS { return stopping_ || reports_due_; });
    // A second after the first line left out, so that one report covers it.
    changed_.wait_for(lock, kReportInterval, [this]() NO_THREAD_SAFETY_ANALYSIS { return stopping_; });
    const std::vector<std::string> reports = TakeReports();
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
