// A log sink that keeps its lines, for tests that check what was logged.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "log/LogSink.h"
#include "Patience.h"

namespace tarn::test {

class CapturingLogSink final : public LogSink {
 public:
  void AddLogLine(const std::string& line) override;
  std::vector<std::string> Lines() const;
  // Waits until `count` lines have been logged; false on time-out.
  bool WaitForCount(std::size_t count, std::chrono::milliseconds timeout = kPatience) const;
  // Waits until a line equal to `line` has been logged; false on time-out.
  bool WaitForLine(const std::string& line, std::chrono::milliseconds timeout = kPatience) const;
  void Clear();

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable added_;
  std::vector<std::string> lines_;
};

}  // namespace tarn::test
