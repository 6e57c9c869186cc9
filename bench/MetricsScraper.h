// Fetches /metrics from the metrics-on programs once a second while the
// scenarios run, as a Prometheus server would, so that the figures taken with
// metrics on include what scrapes cost. Each fetch is a plain HTTP/1.0 GET on
// 127.0.0.1, read to its end.
//
// Thread safety: one thread of its own; construct and destroy on the main
// thread; the counts may be read at any time.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace tarn::bench {

class MetricsScraper {
 public:
  // Starts fetching http://127.0.0.1:PORT/metrics for every port of `ports`
  // once a second; nothing when `ports` is empty.
  explicit MetricsScraper(std::vector<int> ports);
  // Stops after the fetch under way, if any.
  ~MetricsScraper();
  MetricsScraper(const MetricsScraper&) = delete;
  MetricsScraper& operator=(const MetricsScraper&) = delete;

  // Fetches answered 200 so far, and fetches that failed.
  int scrapes() const { return scrapes_.load(); }
  int failures() const { return failures_.load(); }

 private:
  void Run();

  const std::vector<int> ports_;
  std::atomic<int> scrapes_{0};
  std::atomic<int> failures_{0};
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;  // guarded by mutex_
  std::thread thread_;     // last: starts once the rest exists
};

}  // namespace tarn::bench
