// Where a relay's operator log lines go.
#pragma once

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <string>
#include <thread>

#include "Mutex.h"

namespace tarn {

// The operator log as the relays see it. Lines are UTF-8, without a line end.
class LogSink {
 public:
  virtual ~LogSink() = default;
  // Adds one line. Thread safe, and never waits for the UI thread, which may
  // itself be waiting for connection threads to end.
  virtual void AddLogLine(const std::string& line) = 0;
};

// Writes each line to a stream (stdout in headless mode) followed by a line
// end and a flush. Callers only queue the line; a writer thread of its own
// does the writing, so a stalled terminal or pipe never holds a relay back.
// Lines from one thread keep their order. The destructor writes every line
// queued so far before it returns.
class StreamLogSink final : public LogSink {
 public:
  explicit StreamLogSink(std::FILE* stream = stdout);
  ~StreamLogSink() override;
  void AddLogLine(const std::string& line) override;
  // Waits until every line queued so far has been written and flushed.
  void Flush();

 private:
  void WriteLoop();

  std::FILE* const stream_;
  Mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> queue_ GUARDED_BY(mutex_);
  bool writing_ GUARDED_BY(mutex_) = false;
  bool stopping_ GUARDED_BY(mutex_) = false;
  std::thread writer_;
};

}  // namespace tarn
