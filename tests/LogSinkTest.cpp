#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <regex>
#include <thread>

#include "log/LogSink.h"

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
        // Four threads of 500 lines make the 2000 counted below, so the sink's default bound must
        // leave none of them out.
        for (int i = 0; i < 500; ++i) sink.AddLogLine(std::to_string(t) + " " + std::to_string(i) + " 접속 성공");
      });
    }
    for (auto& thread : threads) thread.join();
  }  // the destructor writes what is still queued

  std::rewind(file);
  // The next index due from each thread. Threads may interleave freely, but after "2 7" the next
  // line of thread 2 must be "2 8".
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

// Where the stream is the journal ($JOURNAL_STREAM names its device and
// inode), each line carries its priority; anywhere else, nothing is added.
TEST(StreamLogSink, LinesToTheJournalCarryTheirPriority) {
  for (const bool journal : {true, false}) {
    std::FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    struct stat info {};
    ASSERT_EQ(::fstat(::fileno(file), &info), 0);
    const std::string own = std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino);
    ::setenv("JOURNAL_STREAM", journal ? own.c_str() : "1:2", 1);
    {
      StreamLogSink sink(file);
      sink.AddLogLine("127.0.0.1 접속 성공");
      sink.AddLogLineAt(LogLevel::kError, "127.0.0.1 사용자 저장소 오류(1건): PostgreSQL error: down");
      sink.AddLogLineAt(LogLevel::kWarning, "a warning");
    }
    ::unsetenv("JOURNAL_STREAM");
    std::rewind(file);
    char text[512] = {};
    const std::size_t got = std::fread(text, 1, sizeof text - 1, file);
    const std::string written(text, got);
    EXPECT_EQ(written, journal ? "<6>127.0.0.1 접속 성공\n<3>127.0.0.1 사용자 저장소 오류(1건): PostgreSQL error: down\n"
                                 "<4>a warning\n"
                               : "127.0.0.1 접속 성공\n127.0.0.1 사용자 저장소 오류(1건): PostgreSQL error: down\n"
                                 "a warning\n");
    std::fclose(file);
  }
}

TEST(StreamLogSink, AStreamThatIsNotReadHoldsTheQueueWithinItsBoundAndTheLeftOutAreCounted) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  std::FILE* write_end = ::fdopen(ends[1], "w");
  ASSERT_NE(write_end, nullptr);
  constexpr int kLines = 5000;
  constexpr std::size_t kBoundLines = 100;
  const std::string filler(100, 'x');  // 5000 lines: far more than the pipe holds
  std::vector<std::string> read_lines;
  {
    // A hundred lines of some 105 bytes stay far below 1 MiB, so it is the line bound that takes
    // effect.
    StreamLogSink sink(write_end, LogQueueBound{.max_lines = kBoundLines, .max_bytes = 1024 * 1024});
    std::size_t most_queued = 0;
    for (int i = 0; i < kLines; ++i) {
      // Must return even while the stream is stuck: the reader starts only after this loop, so a
      // call that waited for room would hang the test.
      sink.AddLogLine(std::to_string(i) + " " + filler);
      most_queued = std::max(most_queued, sink.QueuedLines());
    }
    EXPECT_LE(most_queued, kBoundLines);

    // Once the stream is read again, the queued lines come out, then the count
    // of those left out.
    std::thread reader([&] {
      std::FILE* read_end = ::fdopen(ends[0], "r");
      char line[256];
      while (std::fgets(line, sizeof line, read_end)) read_lines.emplace_back(line);
      std::fclose(read_end);
    });
    // Emptying the queue first makes sure "end" finds room and comes after the count. The second
    // Flush gets it out before the stream is closed, and that close ends the reader's loop, so it
    // must precede the join.
    sink.Flush();
    sink.AddLogLine("end");
    sink.Flush();
    std::fclose(write_end);  // the writer is idle: nothing more is written
    reader.join();
  }

  ASSERT_FALSE(read_lines.empty());
  EXPECT_EQ(read_lines.back(), "end\n");
  const std::regex left_out("로그 (\\d+)줄 생략\\(출력 지연\\)\n");
  int next = 0;
  std::uint64_t written = 0, counted = 0;
  // Stops before the last line, "end", which has no index.
  for (std::size_t k = 0; k + 1 < read_lines.size(); ++k) {
    std::smatch match;
    if (std::regex_match(read_lines[k], match, left_out)) {
      counted += std::stoull(match[1]);
      continue;
    }
    const int index = std::stoi(read_lines[k]);
    // Gaps are expected where lines were left out: after 120, 340 is fine but 119 is not.
    EXPECT_GE(index, next) << "out of order";
    next = index + 1;
    ++written;
  }
  EXPECT_GT(counted, 0u);
  EXPECT_EQ(written + counted, static_cast<std::uint64_t>(kLines)) << "every line written or counted";
}

TEST(LogLineQueue, LeavesOutWhatPassesItsLinesOrBytesAndCountsItAtTheEnd) {
  struct Case {
    LogQueueBound bound;
    std::size_t queued;
  };
  // The first case stops at 3 lines (33 bytes). The second stops at 2, as 22 bytes fit in 25 and a
  // third line would make 33. So 7 and 8 lines are left out.
  for (const Case& c : {Case{{.max_lines = 3, .max_bytes = 1000}, 3}, Case{{.max_lines = 100, .max_bytes = 25}, 2}}) {
    LogLineQueue queue(c.bound);
    for (int i = 0; i < 10; ++i) queue.Push("line " + std::to_string(i) + " 0123");  // 11 bytes each
    EXPECT_EQ(queue.Lines(), c.queued);
    const auto taken = queue.TakeAll();
    // TakeAll adds the count as one extra line, which Lines() did not include.
    ASSERT_EQ(taken.size(), c.queued + 1);
    EXPECT_EQ(taken.front(), "line 0 0123");
    EXPECT_EQ(taken.back(), "로그 " + std::to_string(10 - c.queued) + "줄 생략(출력 지연)");
    EXPECT_TRUE(queue.Empty());
    EXPECT_EQ(queue.Bytes(), 0u);
  }
}

}  // namespace
}  // namespace tarn
