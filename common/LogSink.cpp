/*
 * Hands log lines from the calling threads to one writer thread through a locked queue. AddLogLine
 * appends, WriteLoop takes the whole queue and writes it with the lock released, and Flush and the
 * destructor wait for that. One condition variable serves both directions, hence notify_all.
 */
#include "LogSink.h"

namespace tarn {

// writer_ is declared last, so its thread starts only once the members it uses exist.
StreamLogSink::StreamLogSink(std::FILE* stream) : stream_(stream), writer_([this] { WriteLoop(); }) {}

StreamLogSink::~StreamLogSink() {
  {
    MutexLock lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  writer_.join();
}

void StreamLogSink::AddLogLine(const std::string& line) {
  {
    MutexLock lock(mutex_);
    queue_.push_back(line);
  }
  changed_.notify_all();
}

void StreamLogSink::Flush() NO_THREAD_SAFETY_ANALYSIS {
  std::unique_lock lock(mutex_.native());
  // An empty queue is not enough: the batch last taken may still be on its way to the stream.
  changed_.wait(lock, [this]() NO_THREAD_SAFETY_ANALYSIS { return queue_.empty() && !writing_; });
}

void StreamLogSink::WriteLoop() NO_THREAD_SAFETY_ANALYSIS {
  std::unique_lock lock(mutex_.native());
  for (;;) {
    changed_.wait(lock, [this]() NO_THREAD_SAFETY_ANALYSIS { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping, and everything is written
    std::deque<std::string> batch;
    batch.swap(queue_);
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
