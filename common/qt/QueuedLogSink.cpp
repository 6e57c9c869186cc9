#include "qt/QueuedLogSink.h"

#include <QMetaObject>
#include <QThread>

namespace tarn {

namespace {
QString FromUtf8(const std::string& line) {
  return QString::fromUtf8(line.data(), static_cast<qsizetype>(line.size()));
}
}  // namespace

QueuedLogSink::QueuedLogSink(QObject* context, std::function<void(const QString&)> deliver, LogQueueBound bound)
    : context_(context), deliver_(std::move(deliver)), pending_(std::make_shared<Pending>(bound)) {}

void QueuedLogSink::AddLogLine(const std::string& line) {
  if (QThread::currentThread() == context_->thread()) {
    deliver_(FromUtf8(line));
    return;
  }
  {
    MutexLock lock(pending_->mutex);
    pending_->lines.Push(line);
    if (pending_->posted) return;  // the delivery on its way takes this line too
    pending_->posted = true;
  }
  // One delivery at a time, whatever the number of lines: the UI thread's
  // event queue does not grow with the log.
  QMetaObject::invokeMethod(
      context_, [pending = pending_, deliver = deliver_] { DeliverPending(*pending, deliver); },
      Qt::QueuedConnection);
}

void QueuedLogSink::DeliverPending(Pending& pending, const std::function<void(const QString&)>& deliver) {
  std::deque<std::string> lines;
  {
    MutexLock lock(pending.mutex);
    lines = pending.lines.TakeAll();
    pending.posted = false;
  }
  for (const auto& line : lines) deliver(FromUtf8(line));
}

}  // namespace tarn
