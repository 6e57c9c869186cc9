// The share of the operator log that peers may fill. Every line a peer can
// cause at will (its connect and disconnect lines, its errors, the lines its
// messages cause) is charged to the peer's address: a token bucket per
// address lets a burst of kBurstSeconds x the rate pass at once, then the
// rate itself, lines a second. Lines beyond it are not logged but counted,
// and a line of their own reports them once a second per address:
//   A 로그 N줄 생략(주소당 초당 R줄 초과)
// so a flood from one address costs the log about R + 1 lines a second, and
// the lines of well-behaved peers pass exactly as they are.
//
// Many addresses together meet a second bucket, one for all lines (the
// ceiling: a burst of kBurstSeconds x its own rate, then the rate). A line
// the ceiling leaves out is counted once (never also by its address) and one
// line a second sums them up with the (up to kSummarySources) sources that
// caused most of them:
//   로그 N줄 생략(전체 초당 R줄 초과, 주로 A, B)
// A line that the caller marks LogCeiling::kExempt (about a member seated in
// a room, an operator's action) still goes through its address's bucket but
// is never held back, nor charged, by the ceiling.
//
// The table of addresses is bounded: an address whose bucket is full again
// and that has nothing to report is forgotten when room is needed; while the
// table is full of busy addresses, new addresses share one bucket, reported
// as "그 밖의 주소 로그 N줄 생략(...)". The sources of the summary are counted
// in the same table, so they are bounded with it.
//
// Thread safety: thread safe. Its lock is a leaf, held for a table look-up;
// lines go to the log outside it, and a line that passes both buckets costs
// that one lock. A thread of its own writes the reports.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/Mutex.h"
#include "limits/LogPair.h"
#include "log/LogSink.h"

namespace tarn {

// Whether a line is held back by the ceiling for all lines (kApplies) or
// passes it whatever the others did (kExempt: a seated member, an operator).
enum class LogCeiling : std::uint8_t { kApplies, kExempt };

class PeerLogBudget {
 public:
  using Clock = std::chrono::steady_clock;
  // The burst an address may log at once, in seconds of its rate.
  static constexpr std::uint32_t kBurstSeconds = 15;
  static constexpr std::size_t kDefaultMaxAddresses = 4096;
  // The sources a summary of the ceiling names at most.
  static constexpr std::size_t kSummarySources = 3;

  // Charges lines to addresses at `lines_per_second` each (0: no limit, every
  // line passes), with no ceiling for all lines until SetTotalRate gives one.
  // `log` must outlive the budget.
  PeerLogBudget(LogSink& log, std::uint32_t lines_per_second, std::size_t max_addresses = kDefaultMaxAddresses);
  // Writes the reports still due, then stops the report thread.
  ~PeerLogBudget();
  PeerLogBudget(const PeerLogBudget&) = delete;
  PeerLogBudget& operator=(const PeerLogBudget&) = delete;

  // Takes one line from `address`'s budget and, unless `ceiling` exempts it,
  // from the ceiling's. Returns true when the line may be logged; false when
  // it is left out, counted for the address's next report when its own
  // budget is spent, for the next summary when the ceiling is (then neither
  // bucket is charged). Thread safe; never throws (a line it cannot account
  // for passes).
  bool Admit(const std::string& address, LogCeiling ceiling, Clock::time_point now = Clock::now()) noexcept
      EXCLUDES(mutex_);
  bool Admit(const std::string& address, Clock::time_point now = Clock::now()) noexcept {
    return Admit(address, LogCeiling::kApplies, now);
  }

  // The two lines of a pair (a connection's connect line, whose disconnect
  // line will follow). AddPairOpening takes two lines from each budget at
  // once, so that the closing line costs nothing later, and adds `opening`
  // when both budgets have them; it returns what became of the line (throws
  // what the log throws). AddPairClosingQuietly adds the closing line that
  // `build` makes exactly when its opening line was logged, and otherwise
  // counts it as left out where its opening line was counted (the address's
  // next report, or the ceiling's summary) without building it; a failure
  // to build or add it is swallowed. So the log holds as many closing lines
  // as opening ones, and the reports count both alike. Thread safe.
  LogPair AddPairOpening(const std::string& address, LogCeiling ceiling, const std::string& opening);
  template <class Build>
  void AddPairClosingQuietly(const std::string& address, LogPair opening, Build&& build) noexcept {
    try {
      if (opening == LogPair::kLogged) {
        log_.AddLogLine(build());
      } else if (opening != LogPair::kNone) {
        CountLeftOut(address, opening);
      }
    } catch (...) {
    }
  }

  // Adds `line` to the log when Admit lets it pass. Thread safe; throws what
  // the log throws.
  void AddLogLine(const std::string& address, LogCeiling ceiling, const std::string& line);
  void AddLogLine(const std::string& address, const std::string& line) {
    AddLogLine(address, LogCeiling::kApplies, line);
  }

  // Adds the line that `build` makes, when Admit lets it pass; a line left
  // out is never built. A failure to build or add the line is swallowed (for
  // the leave processing that must run whatever happens). Thread safe.
  template <class Build>
  void AddLogLineQuietly(const std::string& address, LogCeiling ceiling, Build&& build) noexcept {
    try {
      if (Admit(address, ceiling)) log_.AddLogLine(build());
    } catch (...) {
    }
  }
  template <class Build>
  void AddLogLineQuietly(const std::string& address, Build&& build) noexcept {
    AddLogLineQuietly(address, LogCeiling::kApplies, std::forward<Build>(build));
  }

  // Changes the rate of each address (0: no limit) from now on; the lines
  // each address has left are kept, up to the new burst. Thread safe.
  void SetRate(std::uint32_t lines_per_second) EXCLUDES(mutex_);
  std::uint32_t rate() const { return lines_per_second_.load(std::memory_order_relaxed); }
  // Changes the ceiling for all lines (0: none) from now on; the lines left
  // under it are kept, up to the new burst. Thread safe.
  void SetTotalRate(std::uint32_t lines_per_second) EXCLUDES(mutex_);
  std::uint32_t total_rate() const { return total_per_second_.load(std::memory_order_relaxed); }

  // Writes one report for every address with lines left out since its last
  // report, and the ceiling's summary when it left lines out. The report
  // thread calls it once a second while there are any. Thread safe.
  void WriteReports() EXCLUDES(mutex_);

  // "A 로그 N줄 생략(주소당 초당 R줄 초과)".
  static std::string ReportLine(const std::string& address, std::uint64_t count, std::uint32_t lines_per_second);
  // "로그 N줄 생략(전체 초당 R줄 초과, 주로 A, B)", `sources` in order.
  static std::string SummaryLine(std::uint64_t count, std::uint32_t lines_per_second,
                                 const std::vector<std::string>& sources);

 private:
  struct Bucket {
    double tokens = 0;
    Clock::time_point refilled;
    std::uint64_t left_out = 0;        // since the last report
    std::uint64_t under_ceiling = 0;   // left out by the ceiling since its last summary
  };
  // A source among those the ceiling left most lines out for.
  struct TopSource {
    std::string key;
    std::uint64_t count = 0;
  };
  // Admit taking `lines` lines from each bucket; says which budget, if any,
  // left the line out.
  LogPair AdmitLines(const std::string& address, LogCeiling ceiling, Clock::time_point now, double lines) noexcept
      EXCLUDES(mutex_);
  // Counts one closing line of `address` left out as its opening line was.
  void CountLeftOut(const std::string& address, LogPair opening) noexcept EXCLUDES(mutex_);
  // The bucket of `address`, made when there is room; the shared one of
  // addresses beyond the table otherwise.
  Bucket& BucketOf(const std::string& address, Clock::time_point now) REQUIRES(mutex_);
  // Forgets addresses whose bucket is full again and that have nothing to report.
  void ForgetQuietAddresses(Clock::time_point now) REQUIRES(mutex_);
  double Refilled(const Bucket& bucket, Clock::time_point now) const;  // under mutex_
  double RefilledTotal(Clock::time_point now) const REQUIRES(mutex_);
  // Counts a line of `key` (bucket `bucket`) that the ceiling left out.
  void CountUnderCeiling(const std::string& key, Bucket& bucket) REQUIRES(mutex_);
  std::vector<std::string> TakeReports() REQUIRES(mutex_);
  void ReportLoop();

  LogSink& log_;
  const std::size_t max_addresses_;
  Mutex mutex_;
  // Read without the lock only to let every line pass at 0; changed under it.
  std::atomic<std::uint32_t> lines_per_second_;
  double burst_;  // under mutex_ (Refilled is called from a lambda under it)
  std::condition_variable changed_;
  std::unordered_map<std::string, Bucket> buckets_ GUARDED_BY(mutex_);
  Bucket beyond_table_ GUARDED_BY(mutex_);  // addresses that found the table full
  Clock::time_point next_forget_ GUARDED_BY(mutex_);
  // The ceiling for all lines: read without the lock only to see that there
  // is none; changed under it.
  std::atomic<std::uint32_t> total_per_second_{0};
  double total_burst_ GUARDED_BY(mutex_) = 0;
  double total_tokens_ GUARDED_BY(mutex_) = 0;
  Clock::time_point total_refilled_ GUARDED_BY(mutex_);
  std::uint64_t under_ceiling_ GUARDED_BY(mutex_) = 0;  // since the last summary
  // The sources with most lines under the ceiling since the last summary,
  // kSummarySources at most (their counts are those of their buckets).
  std::vector<TopSource> top_sources_ GUARDED_BY(mutex_);
  bool reports_due_ GUARDED_BY(mutex_) = false;
  bool stopping_ GUARDED_BY(mutex_) = false;
  std::thread reporter_;  // last: it uses everything above
};

}  // namespace tarn
