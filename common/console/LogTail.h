// The operator log's last lines for the console's live tail: a LogSink that
// passes every line on to the program's own sink and keeps the latest
// kMaxLines of them, each with its number in order (the first line is 1).
//
// Thread safety: AddLogLine is safe from any thread and never waits for
// anything but the tail's own short lock (held for a copy); Since likewise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "base/Mutex.h"
#include "log/LogSink.h"

namespace tarn {

struct NumberedLine {
  std::uint64_t number = 0;
  std::string text;
};

class LogTail final : public LogSink {
 public:
  static constexpr std::size_t kMaxLines = 2000;

  // Passes every line on to `next`, which must outlive the tail.
  explicit LogTail(LogSink& next) : next_(next) {}

  // Keeps `line` and hands it on. Thread safe.
  void AddLogLine(const std::string& line) override;
  // The kept lines numbered above `after`, at most `most`, oldest first.
  std::vector<NumberedLine> Since(std::uint64_t after, std::size_t most = kMaxLines);

 private:
  LogSink& next_;
  Mutex mutex_;
  std::deque<NumberedLine> lines_ GUARDED_BY(mutex_);
  std::uint64_t last_ GUARDED_BY(mutex_) = 0;
};

}  // namespace tarn
