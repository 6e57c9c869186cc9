#include <gtest/gtest.h>

#include <cstdio>
#include <thread>

#include "LogSink.h"

namespace tarn {
namespace {

TEST(StreamLogSink, WritesEveryLineInEachThreadsOrder) {
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  {
    StreamLogSink sink(file);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&sink, t] {
        for (int i = 0; i < 500; ++i) sink.AddLogLine(std::to_string(t) + " " + std::to_string(i) + " 접속 성공");
      });
    }
    for (auto& thread : threads) thread.join();
  }  // the destructor writes what is still queued

  std::rewind(file);
  std::vector<int> next(4, 0);
  char line[128];
  int count = 0;
  while (std::fgets(line, sizeof line, file)) {
    int thread = -1, index = -1;
    ASSERT_EQ(std::sscanf(line, "%d %d", &thread, &index), 2) << line;
    EXPECT_EQ(index, next[thread]++);
    EXPECT_NE(std::string(line).find(" 접속 성공\n"), std::string::npos);
    ++count;
  }
  EXPECT_EQ(count, 2000);
  std::fclose(file);
}

}  // namespace
}  // namespace tarn
