#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QThread>
#include <thread>

#include "QueuedLogSink.h"

namespace tarn {
namespace {

TEST(QueuedLogSink, LinesFromOtherThreadsArriveOnTheUiThreadInEachThreadsOrder) {
  QObject context;
  std::vector<std::string> delivered;
  bool all_on_ui_thread = true;
  QueuedLogSink sink(&context, [&](const QString& line) {
    all_on_ui_thread = all_on_ui_thread && QThread::currentThread() == context.thread();
    delivered.push_back(line.toStdString());
  });

  // The UI thread is busy (it does not process events) while the threads log:
  // none of them may wait for it.
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&sink, t] {
      for (int i = 0; i < 200; ++i) sink.AddLogLine(std::to_string(t) + " " + std::to_string(i));
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_TRUE(delivered.empty());

  sink.AddLogLine("from the UI thread");  // delivered at once
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0], "from the UI thread");

  QCoreApplication::processEvents();
  ASSERT_EQ(delivered.size(), 801u);
  EXPECT_TRUE(all_on_ui_thread);
  std::vector<int> next(4, 0);
  for (std::size_t k = 1; k < delivered.size(); ++k) {
    int thread = -1, index = -1;
    ASSERT_EQ(std::sscanf(delivered[k].c_str(), "%d %d", &thread, &index), 2);
    EXPECT_EQ(index, next[thread]++);
  }
}

}  // namespace
}  // namespace tarn
