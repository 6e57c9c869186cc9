/*
 * Passes log lines from the threads that log to one writer thread through a bounded queue.
 * AddLogLineAt builds the text and pushes it under mutex_; WriteLoop takes the whole queue as one
 * batch, writes it with the lock released, then signals changed_, which Flush waits on. Writer and
 * flushers share that one condition variable, so it is signalled with notify_all.
 */
#include "log/LogSink.h"

#include "base/JournalStream.h"

namespace tarn {

bool LogLineQueue::Push(std::string line) {
  // A line that exactly fills max_bytes still fits; one longer than max_bytes is left out even
  // when the queue is empty.
  if (lines_.size() >= bound_.max_lines || bytes_ + line.size() > bound_.max_bytes) {
    ++left_out_;
    return false;
  }
  bytes_ += line.size();
  lines_.push_back(std::move(line));
  return true;
}

std::deque<std::string> LogLineQueue::TakeAll() {
  std::deque<std::string> taken;
  taken.swap(lines_);
  bytes_ = 0;
  if (left_out_ > 0) {
    // Added directly, not through Push, so a full queue cannot keep the note out.
    taken.push_back(LeftOutLine(left_out_));
    left_out_ = 0;
  }
  return taken;
}

std::string LogLineQueue::LeftOutLine(std::uint64_t count) {
  return "로그 " + std::to_string(count) + "줄 생략(출력 지연)";
}

// Members are initialised in the order of their declaration, and writer_ is declared last: its
// thread uses the mutex, the queue and both flags at once.
StreamLogSink::StreamLogSink(std::FILE* stream, LogQueueBound bound)
    : stream_(stream), journal_(IsJournalStream(stream)), queue_(bound), writer_([this] { WriteLoop(); }) {}

StreamLogSink::~StreamLogSink() {
  {
    MutexLock lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  writer_.join();
}

void StreamLogSink::AddLogLine(const std::string& line) { AddLogLineAt(LogLevel::kInfo, line); }

void StreamLogSink::AddLogLineAt(LogLevel level, const std::string& line) {
  std::string text;
  if (journal_) {
    text = JournalPrefix(stream_, level == LogLevel::kError     ? JournalLevel::kError
                                  : level == LogLevel::kWarning ? JournalLevel::kWarning
                                                                : JournalLevel::kInfo);
  }
  text += line;
  {
    MutexLock lock(mutex_);
    // The result can be ignored: a line left out also makes Empty() false, so the writer still
    // wakes and reports it.
    queue_.Push(std::move(text));
  }
  changed_.notify_all();
}

void StreamLogSink::Flush() NO_THREAD_SAFETY_ANALYSIS {
  std::unique_lock lock(mutex_.native());
  // An empty queue is not enough, since TakeAll empties it before the batch reaches the stream;
  // writing_ covers that gap.
  changed_.wait(lock, [this]() NO_THREAD_SAFETY_ANALYSIS { return queue_.Empty() && !writing_; });
}

std::size_t StreamLogSink::QueuedLines() {
  MutexLock lock(mutex_);
  return queue_.Lines();
}

void StreamLogSink::WriteLoop() NO_THREAD_SAFETY_ANALYSIS {
  std::unique_lock lock(mutex_.native());
  for (;;) {
    changed_.wait(lock, [this]() NO_THREAD_SAFETY_ANALYSIS { return stopping_ || !queue_.Empty(); });
    if (queue_.Empty()) return;  // stopping, and everything is written
    // Lines left out while this batch waits for the stream are counted in
    // the next one, after the lines that came before them.
    const std::deque<std::string> batch = queue_.TakeAll();
    // Set before the unlock, so that Flush cannot see an empty queue while the batch is still
    // unwritten.
    writing_ = true;
    lock.unlock();
    for (const auto& line : batch) {
      std::fwrite(line.data(), 1, line.size(), stream_);
      std::fputc('\n', stream_);
    }
    std::fflush(stream_);
    lock.lock();
    writing_ = false;
    changed_.notify_all();
  }
}

}  // namespace tarn
