/*
 * Two tests of a sink that passes log lines to a callback on its context object's thread. Lines
 * logged on other threads wait until that thread processes events; a line logged on the thread
 * itself goes straight through. Both tests join their workers before pumping events, so what is
 * waiting at each check is fixed.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QThread>
#include <thread>

#include "qt/QueuedLogSink.h"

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
  // 4 threads times 200 lines, plus the direct line, which overtook them all.
  ASSERT_EQ(delivered.size(), 801u);
  EXPECT_TRUE(all_on_ui_thread);
  std::vector<int> next(4, 0);
  // Starts at 1 to skip the direct line. Threads may mix freely, but after "2 0" the next line of
  // thread 2 must be "2 1".
  for (std::size_t k = 1; k < delivered.size(); ++k) {
    int thread = -1, index = -1;
    // Stops the test on a malformed line, before a thread of -1 could index next.
    ASSERT_EQ(std::sscanf(delivered[k].c_str(), "%d %d", &thread, &index), 2);
    EXPECT_EQ(index, next[thread]++);
  }
}

TEST(QueuedLogSink, WhileTheUiThreadIsBusyAtMostTheBoundWaitsAndTheRestIsCounted) {
  QObject context;
  std::vector<std::string> delivered;
  constexpr std::size_t kBound = 100;
  // At most 17 bytes a line, 1000 lines stay far below max_bytes, so max_lines decides.
  QueuedLogSink sink(&context, [&](const QString& line) { delivered.push_back(line.toStdString()); },
                     LogQueueBound{.max_lines = kBound, .max_bytes = 1024 * 1024});
  constexpr int kLines = 1000;
  std::thread([&sink] {
    for (int i = 0; i < kLines; ++i) sink.AddLogLine(std::to_string(i) + " 접속 성공");
  }).join();

  QCoreApplication::processEvents();
  ASSERT_EQ(delivered.size(), kBound + 1);
  for (std::size_t k = 0; k < kBound; ++k) EXPECT_EQ(delivered[k], std::to_string(k) + " 접속 성공");
  // The oldest 100 are kept; the other 1000 - 100 = 900 become one closing line.
  EXPECT_EQ(delivered.back(), "로그 900줄 생략(출력 지연)");

  // The queue takes lines again once the UI thread has taken them.
  std::thread([&sink] { sink.AddLogLine("after"); }).join();
  QCoreApplication::processEvents();
  EXPECT_EQ(delivered.back(), "after");
}

}  // namespace
}  // namespace tarn
