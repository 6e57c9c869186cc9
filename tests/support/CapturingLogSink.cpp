/*
 * Stores log lines under one mutex and wakes the waiting threads whenever one is added. The waits
 * test their condition before sleeping, so a line logged earlier counts too, until Clear removes
 * it.
 */
#include "CapturingLogSink.h"

#include <algorithm>

namespace tarn::test {

void CapturingLogSink::AddLogLine(const std::string& line) {
  {
    std::lock_guard lock(mutex_);
    lines_.push_back(line);
  }
  // Notified after the lock is released, so a woken thread need not wait for this one.
  added_.notify_all();
}

std::vector<std::string> CapturingLogSink::Lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

bool CapturingLogSink::WaitForCount(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return added_.wait_for(lock, timeout, [&] { return lines_.size() >= count; });
}

bool CapturingLogSink::WaitForLine(const std::string& line, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return added_.wait_for(lock, timeout, [&] { return std::find(lines_.begin(), lines_.end(), line) != lines_.end(); });
}

void CapturingLogSink::Clear() {
  std::lock_guard lock(mutex_);
  lines_.clear();
}

}  // namespace tarn::test
