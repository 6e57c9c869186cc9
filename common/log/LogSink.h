// Where a relay's operator log lines go.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <string>
#include <thread>

#include "base/Mutex.h"

namespace tarn {

// How much a line matters to whoever reads the log (the journal's priority).
enum class LogLevel { kInfo, kWarning, kError };

// The operator log as the relays see it. Lines are UTF-8, without a line end.
class LogSink {
 public:
  virtual ~LogSink() = default;
  // Adds one line. Thread safe, and never waits for the UI thread, which may
  // itself be waiting for connection threads to end.
  virtual void AddLogLine(const std::string& line) = 0;
  // Adds one line of `level` (an error, a warning); a sink that keeps no
  // level adds it as any line. Thread safe, never waits, as AddLogLine.
  virtual void AddLogLineAt(LogLevel level, const std::string& line) {
    (void)level;
    AddLogLine(line);
  }
};

// How much a log's queue may hold before further lines are left out.
struct LogQueueBound {
  std::size_t max_lines = 10'000;
  std::size_t max_bytes = 4 * 1024 * 1024;  // of line text
};

// Lines waiting for a slow reader (a stalled pipe, a busy UI thread), within
// a bound: a line that would pass it is left out and counted, and the next
// take ends with one line saying how many were left out, where they were.
//
// Thread safety: none of its own; its owner guards it with a lock.
class LogLineQueue {
 public:
  explicit LogLineQueue(LogQueueBound bound) : bound_(bound) {}

  // Queues `line`, or counts it as left out when the queue is full. Returns
  // whether it was queued.
  bool Push(std::string line);
  // Takes every queued line, followed by LeftOutLine(n) when n lines were
  // left out since the last take. The queue is empty afterwards.
  std::deque<std::string> TakeAll();
  // Nothing queued and nothing left out.
  bool Empty() const { return lines_.empty() && left_out_ == 0; }
  std::size_t Lines() const { return lines_.size(); }
  std::size_t Bytes() const { return bytes_; }

  // "로그 N줄 생략(출력 지연)": N lines left out because the log's reader fell behind.
  static std::string LeftOutLine(std::uint64_t count);

 private:
  const LogQueueBound bound_;
  std::deque<std::string> lines_;
  std::size_t bytes_ = 0;
  std::uint64_t left_out_ = 0;
};

// Writes each line to a stream (stdout in headless mode) followed by a line
// end and a flush. Callers only queue the line; a writer thread of its own
// does the writing, so a stalled terminal or pipe never holds a relay back.
// While the stream does not take lines, at most `bound` wait in the queue;
// the rest are left out and counted in a line of their own ("로그 N줄
// 생략(출력 지연)") once the stream takes lines again. Lines from one thread
// keep their order. The destructor writes every line queued so far before it
// returns.
class StreamLogSink final : public LogSink {
 public:
  explicit StreamLogSink(std::FILE* stream = stdout, LogQueueBound bound = {});
  ~StreamLogSink() override;
  // Thread safe; never waits for the stream. Where the stream is the
  // journal, a line begins with its priority ("<6>", or "<4>" and "<3>"
  // through AddLogLineAt), which the journal takes off.
  void AddLogLine(const std::string& line) override;
  void AddLogLineAt(LogLevel level, const std::string& line) override;
  // Waits until every line queued so far has been written and flushed.
  // Thread safe.
  void Flush();
  // The lines waiting in the queue now (not those being written). Thread safe.
  std::size_t QueuedLines();

 private:
  void WriteLoop();

  std::FILE* const stream_;
  const bool journal_;  // stream_ is systemd's journal: each line gets its priority (JournalStream.h)
  Mutex mutex_;
  std::condition_variable changed_;
  LogLineQueue queue_ GUARDED_BY(mutex_);
  bool writing_ GUARDED_BY(mutex_) = false;
  bool stopping_ GUARDED_BY(mutex_) = false;
  std::thread writer_;
};

}  // namespace tarn
