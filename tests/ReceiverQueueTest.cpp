// Each receiver's own send queue, over real sockets on 127.0.0.1: a viewer
// that holds the others back is ended and the one that reads gets every
// frame, viewers all behind a fast host pace it and are not ended, a lone
// viewer paces its host past its queue's bound and is ended only under a lag
// limit, frames of several senders never interleave, and the queued bytes
// count against the memory budget.
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "CapturingLogSink.h"
#include "ControlClient.h"
#include "ControlProtocol.h"
#include "ControlRelayFixture.h"
#include "PollUntil.h"

namespace tarn {
namespace {

using namespace std::chrono_literals;
using namespace control;
using namespace test;

constexpr std::size_t kHeadBytes = 12;  // code, sequence, length

// The body of host frame `sequence`: its bytes tell frames apart.
std::string Body(std::int32_t sequence, std::size_t size) {
  std::string body(size, static_cast<char>('a' + sequence % 26));
  if (size >= 4) body.replace(0, 4, Frame({sequence}));
  return body;
}

std::string HostFrame(std::int32_t sequence, std::size_t size) {
  return Frame({CMD_HOST_BROADCAST_B, sequence, static_cast<std::int32_t>(size)}, Body(sequence, size));
}

// Reads `count` host frames of `size` bytes and checks each: "" when all came
// whole and in order, else what was wrong. `progress`, when given, counts the
// frames read.
std::string ReceiveHostFrames(ControlClient& viewer, int count, std::size_t size,
                              std::atomic<int>* progress = nullptr) {
  try {
    for (std::int32_t sequence = 0; sequence < count; ++sequence) {
      if (progress) progress->store(sequence);
      const Ints header = viewer.ReceiveInts(3);
      if (header != Ints{CMD_HOST_BROADCAST_B, sequence, static_cast<std::int32_t>(size)}) {
        return "frame " + std::to_string(sequence) + ": header " + std::to_string(header[0]) + "," +
               std::to_string(header[1]) + "," + std::to_string(header[2]);
      }
      if (viewer.Receive(size) != Body(sequence, size)) return "frame " + std::to_string(sequence) + ": body";
    }
    return "";
  } catch (const std::exception& error) {
    return error.what();
  }
}

// Sends `count` host frames of `size` bytes, never more than `ahead` frames
// before the slowest of `readers` (frames read so far), as a screen's pace
// would: a reader that the loaded machine holds up for a moment never falls
// far behind. False when a reader stopped for a minute.
bool SendPaced(ControlClient& host, int count, std::size_t size, const std::vector<std::atomic<int>*>& readers,
               int ahead) {
  for (std::int32_t sequence = 0; sequence < count; ++sequence) {
    const bool in_step = PollUntil(
        [&] {
          return std::all_of(readers.begin(), readers.end(),
                             [&](const std::atomic<int>* read) { return read->load() >= sequence - ahead; });
        },
        test::kPatience);
    if (!in_step) return false;
    host.Send(HostFrame(sequence, size));
  }
  return true;
}

bool Logged(const test::CapturingLogSink& log, const std::string& start) {
  const auto lines = log.Lines();
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) { return line.starts_with(start); });
}

class ReceiverQueueTest : public ControlRelayFixture {};

// Gives `viewer` a small receive buffer, so that what it does not read
// backs up into its queue at once.
void ShrinkReceiveBuffer(ControlClient& viewer) {
  const int small = 16 * 1024;
  ::setsockopt(viewer.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
}

// Beside a viewer that reads, one that stops reading is ended once its full
// queue has kept the host waiting for the holdback limit, long before the
// send time-out; the host goes on and the reader gets every frame.
TEST_F(ReceiverQueueTest, AViewerThatHoldsTheOthersBackIsEndedAfterTheHoldbackLimit) {
  RelayLimits limits;
  limits.max_receiver_queue_bytes = 1 << 20;
  limits.send_timeout = 600s;
  limits.max_viewer_holdback = 1s;
  Start(limits);
  const test::ControlRoom room = OpenRoom(port_, 7, 2);
  ControlClient& host = *room.host;
  ControlClient& sleeping = *room.viewers[1];  // never reads
  ShrinkReceiveBuffer(sleeping);

  constexpr int kFrames = 400;
  constexpr std::size_t kSize = 64 * 1024;  // 25 MiB: far past the sleeper's queue and buffers
  std::string outcome;
  std::thread reader([&] { outcome = ReceiveHostFrames(*room.viewers[0], kFrames, kSize); });
  for (std::int32_t sequence = 0; sequence < kFrames; ++sequence) host.Send(HostFrame(sequence, kSize));
  reader.join();

  EXPECT_EQ(outcome, "");
  EXPECT_TRUE(sleeping.WaitClosed());
  EXPECT_TRUE(PollUntil([&] { return Logged(log_, "127.0.0.1 접속 예외:다른 시청자를 1초 동안 기다리게 했습니다(MAX_VIEWER_HOLDBACK_SECONDS)"); }));
  EXPECT_TRUE(log_.WaitForLine("7 번방 원격 제어 쓰레드 하나 닫음"));
  EXPECT_EQ(relay_->FServer().Stats().receivers_ended.load(), 1u);
}

// A host faster than all its viewers holds nobody back: while every viewer
// is behind, the host waits for them, however long, and nobody is ended;
// once they read again they get every frame.
TEST_F(ReceiverQueueTest, ViewersThatAreAllBehindPaceTheHostAndAreNotEnded) {
  RelayLimits limits;
  constexpr std::uint64_t kBound = 512 * 1024;
  limits.max_receiver_queue_bytes = kBound;
  limits.send_timeout = 600s;
  limits.max_viewer_holdback = 1s;
  Start(limits);
  const test::ControlRoom room = OpenRoom(port_, 7, 2);
  ControlClient& host = *room.host;
  for (const auto& viewer : room.viewers) ShrinkReceiveBuffer(*viewer);

  constexpr int kFrames = 200;  // 12.5 MiB: far more than the queues and buffers hold
  constexpr std::size_t kSize = 64 * 1024;
  std::atomic<int> sent{0};
  std::thread sending([&] {
    for (std::int32_t sequence = 0; sequence < kFrames; ++sequence) {
      host.Send(HostFrame(sequence, kSize));
      sent.fetch_add(1);
    }
  });
  // The queues fill, and the host waits for them for three times the limit.
  ASSERT_TRUE(PollUntil([&] { return relay_->FServer().LargestBacklog().bytes + kSize + kHeadBytes > kBound; }));
  std::this_thread::sleep_for(3s);
  EXPECT_LT(sent.load(), kFrames);
  EXPECT_EQ(relay_->FServer().Stats().receivers_ended.load(), 0u);

  std::string outcomes[2];
  std::vector<std::thread> readers;
  for (int i = 0; i < 2; ++i) {
    readers.emplace_back([&, i] { outcomes[i] = ReceiveHostFrames(*room.viewers[static_cast<std::size_t>(i)], kFrames, kSize); });
  }
  for (auto& thread : readers) thread.join();
  sending.join();
  EXPECT_EQ(outcomes[0], "");
  EXPECT_EQ(outcomes[1], "");
  EXPECT_EQ(relay_->FServer().Stats().receivers_ended.load(), 0u);
  EXPECT_FALSE(Logged(log_, "127.0.0.1 접속 예외"));
}

// Under a lag limit a receiver is ended once its oldest frame has waited
// that long, even alone in its room.
TEST_F(ReceiverQueueTest, UnderALagLimitAViewerThatFallsBehindIsEndedEvenAlone) {
  RelayLimits limits;
  limits.max_receiver_queue_bytes = 1 << 20;
  limits.send_timeout = 600s;
  limits.max_receiver_lag = 1s;
  Start(limits);
  const test::ControlRoom room = OpenRoom(port_, 7, 1);
  ControlClient& host = *room.host;
  ControlClient& sleeping = *room.viewers[0];  // never reads
  ShrinkReceiveBuffer(sleeping);

  std::thread sending([&] {
    try {
      for (std::int32_t sequence = 0; sequence < 1000; ++sequence) host.Send(HostFrame(sequence, 64 * 1024));
    } catch (const std::exception&) {
      // The host is let go at the end.
    }
  });
  // Waited for without reading: a read would let it catch up.
  EXPECT_TRUE(PollUntil([&] { return Logged(log_, "127.0.0.1 접속 예외:1초 넘게 뒤처졌습니다(MAX_RECEIVER_LAG_SECONDS)"); }));
  EXPECT_EQ(relay_->FServer().Stats().receivers_ended.load(), 1u);
  EXPECT_TRUE(sleeping.WaitClosed());
  ::shutdown(host.fd(), SHUT_RDWR);  // its sending thread stops at its next frame
  sending.join();
}

// Alone in its room, on the defaults, a viewer is its host's pace: nothing is
// dropped and nobody is ended. A viewer that stops reading fills its queue up
// to the bound, the host then waits for it, and once it reads again it gets
// every frame.
TEST_F(ReceiverQueueTest, AloneASlowViewerPacesTheRoomOnlyPastItsQueuesBound) {
  RelayLimits limits;
  constexpr std::uint64_t kBound = 512 * 1024;
  limits.max_receiver_queue_bytes = kBound;
  Start(limits);
  const test::ControlRoom room = OpenRoom(port_, 7, 1);
  ControlClient& host = *room.host;
  ControlClient& viewer = *room.viewers[0];
  // The kernel holds little for it: what waits, waits in its queue.
  ShrinkReceiveBuffer(viewer);

  constexpr int kFrames = 1000;  // 64 MiB: far more than the sockets on the host's side hold
  constexpr std::size_t kSize = 64 * 1024;
  std::atomic<int> sent{0};
  std::thread sending([&] {
    for (std::int32_t sequence = 0; sequence < kFrames; ++sequence) {
      host.Send(HostFrame(sequence, kSize));
      sent.fetch_add(1);
    }
  });
  // The queue fills to its bound and no further.
  ASSERT_TRUE(PollUntil([&] { return relay_->FServer().LargestBacklog().bytes + kSize + kHeadBytes > kBound; }));
  const ReceiverBacklog full = relay_->FServer().LargestBacklog();
  EXPECT_LE(full.bytes, kBound);
  EXPECT_GT(full.total_bytes, 0u);
  EXPECT_LT(sent.load(), kFrames);  // the host is held back meanwhile

  EXPECT_EQ(ReceiveHostFrames(viewer, kFrames, kSize), "");
  sending.join();
  EXPECT_EQ(relay_->FServer().Stats().receivers_ended.load(), 0u);
  EXPECT_FALSE(Logged(log_, "127.0.0.1 접속 예외"));
}

// Frames from the host's thread and replies from the viewer's own thread go
// to the viewer's one queue: each arrives whole, never cut by another, for
// frame sizes on both sides of the queue's bound.
class InterleaveTest : public ReceiverQueueTest, public ::testing::WithParamInterface<std::size_t> {};

constexpr std::size_t kInterleaveBound = 64 * 1024;

TEST_P(InterleaveTest, HostFramesAndRepliesToOneViewerNeverInterleave) {
  RelayLimits limits;
  limits.max_receiver_queue_bytes = kInterleaveBound;
  Start(limits);
  const test::ControlRoom room = OpenRoom(port_, 7, 1);
  ControlClient& host = *room.host;
  ControlClient& viewer = *room.viewers[0];
  const std::size_t size = GetParam();
  constexpr int kFrames = 60;
  constexpr int kRequests = 60;

  std::string problem;
  int host_frames = 0;
  int replies = 0;
  std::thread reading([&] {
    try {
      while (host_frames < kFrames || replies < kRequests) {
        const std::int32_t code = viewer.ReceiveInts(1)[0];
        if (code == CMD_HOST_BROADCAST_B) {
          const Ints rest = viewer.ReceiveInts(2);
          if (rest != Ints{host_frames, static_cast<std::int32_t>(size)} ||
              viewer.Receive(size) != Body(host_frames, size)) {
            problem = "host frame " + std::to_string(host_frames) + " damaged";
            return;
          }
          ++host_frames;
        } else if (code == CMD_FILE_REQUEST || code == CMD_FILE_BUSY) {
          viewer.ReceiveInts(3);
          ++replies;
        } else {
          problem = "a frame began with " + std::to_string(code);
          return;
        }
      }
    } catch (const std::exception& error) {
      problem = error.what();
    }
  });
  // The host reads what comes to it (the forwarded request) so its own
  // queue never fills.
  std::thread host_reading([&] { host.WaitClosed(120s); });
  std::thread requesting([&] {
    for (int i = 0; i < kRequests; ++i) viewer.Send(Frame({CMD_FILE_REQUEST, i, 0, 0}));
  });
  for (std::int32_t sequence = 0; sequence < kFrames; ++sequence) host.Send(HostFrame(sequence, size));
  requesting.join();
  reading.join();
  ::shutdown(host.fd(), SHUT_WR);  // the server ends the host, which ends its reading
  host_reading.join();

  EXPECT_EQ(problem, "");
  EXPECT_EQ(host_frames, kFrames);
  EXPECT_EQ(replies, kRequests);
}

INSTANTIATE_TEST_SUITE_P(AroundTheBound, InterleaveTest,
                         ::testing::Values(std::size_t{1}, std::size_t{1000}, kInterleaveBound - kHeadBytes - 1,
                                           kInterleaveBound - kHeadBytes, kInterleaveBound - kHeadBytes + 1,
                                           2 * kInterleaveBound, 5 * kInterleaveBound));

// What waits in a queue is charged to the budget until it is written or
// dropped.
TEST_F(ReceiverQueueTest, QueuedBytesAreChargedToTheBudgetUntilDropped) {
  RelayLimits limits;
  limits.max_receiver_queue_bytes = 1 << 20;
  limits.max_buffered_bytes = 64ull << 20;
  Start(limits);
  const test::ControlRoom room = OpenRoom(port_, 7, 1);
  ControlClient& host = *room.host;
  ControlClient& sleeping = *room.viewers[0];  // never reads
  ShrinkReceiveBuffer(sleeping);

  constexpr std::size_t kSize = 64 * 1024;
  std::thread sending([&] {
    try {
      for (std::int32_t sequence = 0; sequence < 1000; ++sequence) host.Send(HostFrame(sequence, kSize));
    } catch (const std::exception&) {
      // The host is let go at the end.
    }
  });
  ASSERT_TRUE(PollUntil([&] { return relay_->FServer().LargestBacklog().bytes >= (1u << 20) / 2; }));
  // Nothing leaves the queue while the viewer sleeps: the budget holds at
  // least what it holds.
  const std::uint64_t queued = relay_->FServer().LargestBacklog().bytes;
  EXPECT_GE(relay_->Budget().Reserved(), queued);

  sleeping.Reset();  // its queue is dropped, and its charge given back
  EXPECT_TRUE(PollUntil([&] { return relay_->FServer().LargestBacklog().total_bytes == 0; }));
  ::shutdown(host.fd(), SHUT_RDWR);  // its sending thread stops at its next frame
  sending.join();
  EXPECT_TRUE(PollUntil([&] { return relay_->Budget().Reserved() == 0; }));
}

// A queue that the budget cannot hold ends its receiver, not the host or
// the viewer that reads.
TEST_F(ReceiverQueueTest, AQueueTheBudgetCannotHoldEndsItsReceiverOnly) {
  RelayLimits limits;
  limits.max_receiver_queue_bytes = 64ull << 20;  // the budget, not the bound, stops this queue
  limits.max_buffered_bytes = 4ull << 20;
  Start(limits);
  const test::ControlRoom room = OpenRoom(port_, 7, 2);
  ControlClient& host = *room.host;
  ControlClient& reading = *room.viewers[0];
  ControlClient& sleeping = *room.viewers[1];  // never reads
  ShrinkReceiveBuffer(sleeping);

  constexpr int kFrames = 200;
  constexpr std::size_t kSize = 64 * 1024;  // 12.5 MiB: three times the budget
  std::string outcome;
  std::atomic<int> progress{0};
  std::thread reader([&] {
    outcome = ReceiveHostFrames(reading, kFrames, kSize, &progress);
    progress.store(kFrames);
  });
  // The reading viewer never holds more than 512 KiB: only the sleeping
  // one's queue grows past the budget.
  EXPECT_TRUE(SendPaced(host, kFrames, kSize, {&progress}, 8));
  reader.join();
  EXPECT_EQ(outcome, "");
  EXPECT_TRUE(sleeping.WaitClosed());
  EXPECT_TRUE(PollUntil([&] { return Logged(log_, "127.0.0.1 접속 예외:메시지 메모리 한도 4194304바이트를 넘었습니다(MAX_BUFFERED_BYTES)"); }));
  EXPECT_TRUE(PollUntil([&] { return relay_->Budget().Reserved() == 0; }));
}

}  // namespace
}  // namespace tarn
