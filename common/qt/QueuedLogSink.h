// The log sink of a windowed program: hands each line to the UI thread.
#pragma once

#include <QObject>
#include <QString>
#include <functional>
#include <memory>

#include "base/Mutex.h"
#include "log/LogSink.h"

namespace tarn {

// Delivers every line to `deliver` on the thread of `context` (the UI
// thread). A caller on that thread delivers at once; any other caller queues
// the line and returns without waiting, and lines queued by one thread are
// delivered in the order that thread added them. While the UI thread does
// not take them, at most `bound` lines wait; the rest are left out and
// counted in a line of their own ("로그 N줄 생략(출력 지연)"), delivered after
// the lines that came before them. `context` must outlive every caller of
// AddLogLine (the window that owns the relay does).
class QueuedLogSink final : public LogSink {
 public:
  QueuedLogSink(QObject* context, std::function<void(const QString&)> deliver, LogQueueBound bound = {});
  // Thread safe; never waits for the UI thread.
  void AddLogLine(const std::string& line) override;

 private:
  // What the posted delivery shares with the sink: it may run after the
  // sink is gone.
  struct Pending {
    explicit Pending(LogQueueBound bound) : lines(bound) {}
    Mutex mutex;
    LogLineQueue lines GUARDED_BY(mutex);
    bool posted GUARDED_BY(mutex) = false;  // a delivery is on its way to the UI thread
  };
  // On the UI thread: delivers every line queued so far.
  static void DeliverPending(Pending& pending, const std::function<void(const QString&)>& deliver);

  QObject* const context_;
  const std::function<void(const QString&)> deliver_;
  const std::shared_ptr<Pending> pending_;
};

}  // namespace tarn
