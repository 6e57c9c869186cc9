// The log sink of a windowed program: hands each line to the UI thread.
#pragma once

#include <QObject>
#include <QString>
#include <functional>

#include "LogSink.h"

namespace tarn {

// Delivers every line to `deliver` on the thread of `context` (the UI
// thread). A caller on that thread delivers at once; any other caller posts
// the line and returns without waiting, and lines posted by one thread are
// delivered in the order that thread added them. `context` must outlive every
// caller of AddLogLine (the window that owns the relay does).
class QueuedLogSink final : public LogSink {
 public:
  QueuedLogSink(QObject* context, std::function<void(const QString&)> deliver);
  // Thread safe; never waits for the UI thread.
  void AddLogLine(const std::string& line) override;

 private:
  QObject* const context_;
  const std::function<void(const QString&)> deliver_;
};

}  // namespace tarn
