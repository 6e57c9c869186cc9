/*
 * Numbers and stores a line under the lock, then forwards it with the lock released, so a slow
 * sink does not block Since.
 */
#include "console/LogTail.h"

namespace tarn {

void LogTail::AddLogLine(const std::string& line) {
  {
    MutexLock lock(mutex_);
    lines_.push_back({++last_, line});
    if (lines_.size() > kMaxLines) lines_.pop_front();
  }
  next_.AddLogLine(line);
}

std::vector<NumberedLine> LogTail::Since(std::uint64_t after, std::size_t most) {
  MutexLock lock(mutex_);
  std::vector<NumberedLine> lines;
  for (const NumberedLine& line : lines_) {
    if (line.number <= after) continue;
    lines.push_back(line);
    if (lines.size() >= most) break;
  }
  return lines;
}

}  // namespace tarn
