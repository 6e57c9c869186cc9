#include "QueuedLogSink.h"

#include <QMetaObject>
#include <QThread>

namespace tarn {

QueuedLogSink::QueuedLogSink(QObject* context, std::function<void(const QString&)> deliver)
    : context_(context), deliver_(std::move(deliver)) {}

void QueuedLogSink::AddLogLine(const std::string& line) {
  QString text = QString::fromUtf8(line.data(), static_cast<qsizetype>(line.size()));
  if (QThread::currentThread() == context_->thread()) {
    deliver_(text);
    return;
  }
  QMetaObject::invokeMethod(
      context_, [deliver = deliver_, text = std::move(text)] { deliver(text); }, Qt::QueuedConnection);
}

}  // namespace tarn
