// The limits that keep a relay up when strangers abuse it, over real sockets:
// connections per address and in all, the memory budget of message bodies,
// the join deadline. Both relays share them; the file relay carries them here.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "CapturingLogSink.h"
#include "FileClient.h"
#include "FileProtocol.h"
#include "FileRelay.h"
#include "PollUntil.h"
#include "TestClient.h"

namespace tarn {
namespace {

using namespace file;
using namespace std::chrono_literals;
using namespace test;

constexpr std::size_t kMiB = 1024 * 1024;

// A chunk's header and its first `sent` bytes of `announced`.
std::string ChunkStart(std::size_t announced, std::size_t sent) {
  return Frame({CMD_RELAY_CHUNK_A, 1, static_cast<std::int32_t>(announced), 0, 0}, std::string(sent, 'x'));
}

class RelayLimitsTest : public ::testing::Test {
 protected:
  void Start(RelayLimits limits) {
    relay_ = std::make_unique<FileRelay>(log_, limits);
    relay_->FServer().AddBinding(0);
    relay_->FServer().SetActive(true);
    port_ = relay_->FServer().BindingPort();
  }

  // Connects from `source` and waits until the relay has admitted the
  // connection (its connect line).
  std::unique_ptr<FileClient> Admitted(const std::string& source = "127.0.0.1") {
    const auto before = Count(source + " 접속 성공");
    auto client = std::make_unique<FileClient>(port_, source);
    EXPECT_TRUE(PollUntil([&] { return Count(source + " 접속 성공") > before; })) << "not admitted: " << source;
    return client;
  }

  // A host and a viewer of `room` that exchange chunks.
  struct Pair {
    std::unique_ptr<FileClient> host, viewer;
  };
  Pair JoinedPair(int room) {
    Pair pair{Admitted("127.0.0.9"), Admitted("127.0.0.9")};
    const auto joined = Count(std::to_string(room) + " 번방 원격 제어 시작");
    pair.host->SendJoin(std::to_string(room) + ",1");
    pair.viewer->SendJoin(std::to_string(room) + ",0");
    EXPECT_TRUE(PollUntil([&] { return Count(std::to_string(room) + " 번방 원격 제어 시작") > joined; }));
    return pair;
  }
  static void ExpectExchange(Pair& pair, std::size_t bytes = 256 * 1024) {
    const std::string chunk =
        Frame({CMD_RELAY_CHUNK_A, 7, static_cast<std::int32_t>(bytes), 1, 2}, std::string(bytes, 'p'));
    pair.host->Send(chunk);
    EXPECT_EQ(pair.viewer->Receive(chunk.size()), chunk);
  }

  std::size_t Count(const std::string& line) const {
    const auto lines = log_.Lines();
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
  }
  std::size_t CountStartingWith(const std::string& prefix) const {
    const auto lines = log_.Lines();
    return static_cast<std::size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& line) { return line.starts_with(prefix); }));
  }

  test::CapturingLogSink log_;
  std::unique_ptr<FileRelay> relay_;
  int port_ = 0;
};

TEST_F(RelayLimitsTest, AConnectionBeyondTheAddressLimitIsClosedAtOnceAndTheOthersAreServed) {
  Start({.connections = {.max_connections = 0, .max_connections_per_address = 2}});
  auto first = Admitted();
  auto second = Admitted();
  TestClient third(port_);
  EXPECT_TRUE(third.WaitClosed());
  EXPECT_TRUE(log_.WaitForLine("127.0.0.1 접속 거부(주소당 최대 접속 수 2 초과) 1건"));
  EXPECT_EQ(Count("127.0.0.1 접속 성공"), 2u);  // no handler ran for the third

  auto other_address = Admitted("127.0.0.2");  // another address is not held back
  first->SendJoin("3,1");
  second->SendJoin("3,0");
  ASSERT_TRUE(log_.WaitForLine("3 번방 원격 제어 시작"));
  const std::string text = TextFrame(CMD_RELAY_TEXT_A, "still");
  first->Send(text);
  EXPECT_EQ(second->Receive(text.size()), text);

  // A connection that ends frees its place.
  first.reset();
  ASSERT_TRUE(PollUntil([&] { return relay_->FServer().Connections() == 2; }));
  Admitted();
}

TEST_F(RelayLimitsTest, TheOverallLimitRefusesEveryAddressAndItsLinesComeOnceASecond) {
  Start({.connections = {.max_connections = 2, .max_connections_per_address = 0}});
  auto first = Admitted("127.0.0.1");
  auto second = Admitted("127.0.0.2");
  first->SendJoin("2,1");  // in a room, neither can be ended for a newcomer
  second->SendJoin("2,0");
  ASSERT_TRUE(log_.WaitForLine("2 번방 원격 대기 시작"));  // each join is handled on its own thread
  ASSERT_TRUE(log_.WaitForLine("2 번방 원격 제어 시작"));
  for (const char* source : {"127.0.0.3", "127.0.0.4", "127.0.0.3", "127.0.0.4"}) {
    TestClient refused(port_, source);
    EXPECT_TRUE(refused.WaitClosed()) << source;
  }
  EXPECT_TRUE(log_.WaitForLine("127.0.0.3 접속 거부(최대 접속 수 2 초과) 1건"));
  EXPECT_EQ(CountStartingWith("127.0.0.4 접속 거부"), 0u);  // held back and counted...
  std::this_thread::sleep_for(1100ms);
  TestClient after_a_second(port_, "127.0.0.5");
  EXPECT_TRUE(after_a_second.WaitClosed());
  EXPECT_TRUE(log_.WaitForLine("127.0.0.5 접속 거부(최대 접속 수 2 초과) 4건"));  // ...in the next line
  EXPECT_EQ(relay_->FServer().Connections(), 2u);
}

TEST_F(RelayLimitsTest, AFullTableEndsTheLongestIdleConnectionNotInARoomForANewOne) {
  Start({.connections = {.max_connections = 4, .max_connections_per_address = 0}});
  auto a = Admitted("127.0.0.3");
  auto b = Admitted("127.0.0.4");
  auto c = Admitted("127.0.0.5");
  auto d = Admitted("127.0.0.6");
  // The oldest stirs: half of a join's header. Idle longest is now b.
  const std::string join_a = TextFrame(CMD_JOIN_ROOM, "5,1");
  const auto received = relay_->FServer().Stats().bytes_received.load();
  a->Send(join_a.substr(0, 4));
  ASSERT_TRUE(PollUntil([&] { return relay_->FServer().Stats().bytes_received >= received + 4; }));

  auto e = Admitted("127.0.0.7");  // served, in b's place
  EXPECT_TRUE(b->WaitClosed());
  EXPECT_TRUE(log_.WaitForLine("127.0.0.4 접속 종료(최대 접속 수 4: 로그인·입장 전 연결 정리) 1건"));
  EXPECT_EQ(relay_->FServer().Stats().evicted_unadmitted, 1u);
  ASSERT_TRUE(PollUntil([&] { return relay_->FServer().Connections() == 4; }));  // b's place is free again

  // Everyone in a room: nobody can be ended, so a new one is refused.
  a->Send(join_a.substr(4));
  c->SendJoin("5,0");
  d->SendJoin("6,1");
  e->SendJoin("6,0");
  for (const char* line : {"5 번방 원격 대기 시작", "5 번방 원격 제어 시작", "6 번방 원격 대기 시작", "6 번방 원격 제어 시작"}) {
    ASSERT_TRUE(log_.WaitForLine(line));  // every join handled, each on its own thread
  }
  TestClient refused(port_, "127.0.0.8");
  EXPECT_TRUE(refused.WaitClosed());
  EXPECT_TRUE(log_.WaitForLine("127.0.0.8 접속 거부(최대 접속 수 4 초과) 1건"));
  EXPECT_EQ(relay_->FServer().Stats().evicted_unadmitted, 1u);

  // The rooms go on untouched.
  const std::string text = TextFrame(CMD_RELAY_TEXT_A, "still");
  a->Send(text);
  d->Send(text);
  EXPECT_EQ(c->Receive(text.size()), text);
  EXPECT_EQ(e->Receive(text.size()), text);
  EXPECT_EQ(relay_->FServer().Connections(), 4u);
}

TEST_F(RelayLimitsTest, TheBudgetEndsTheStalledHolderWhileLargerFramesPassAtFullSpeed) {
  Start({.max_buffered_bytes = 4 * kMiB + 512 * 1024});
  const std::string ended_line = "127.0.0.1 접속 예외:메시지 메모리 한도 " +
                                 std::to_string(4 * kMiB + 512 * 1024) + "바이트를 넘었습니다(MAX_BUFFERED_BYTES)";
  Pair pair = JoinedPair(1);

  // 1 MiB of a 32 MiB chunk, then nothing: charged what came, not what it announced.
  auto stalled = Admitted();
  stalled->Send(ChunkStart(32 * kMiB, kMiB));
  ASSERT_TRUE(PollUntil([&] { return relay_->Budget().Reserved() == kMiB; }));

  // Frames of 4 MiB, more than is left and more than the staller holds: the
  // staller goes, the frames pass whole.
  for (int i = 0; i < 3; ++i) ExpectExchange(pair, 4 * kMiB);
  EXPECT_TRUE(stalled->WaitClosed());
  EXPECT_TRUE(PollUntil([&] { return CountStartingWith(ended_line) == 1; }));
  EXPECT_EQ(CountStartingWith("127.0.0.9 접속 예외"), 0u);
  EXPECT_EQ(relay_->Budget().EndedAccounts(), 1u);
  EXPECT_TRUE(PollUntil([&] { return relay_->Budget().Reserved() == 0; }));
}

TEST_F(RelayLimitsTest, HeaderOnlyConnectionsReserveNothing) {
  Start({.max_buffered_bytes = 4 * kMiB + 512 * 1024});
  Pair pair = JoinedPair(2);
  const std::uint64_t received_before = relay_->FServer().Stats().bytes_received.load();

  // Each announces 60 MiB and sends none of it; one sends a few bytes.
  std::vector<std::unique_ptr<FileClient>> announcers;
  std::string headers;
  for (int i = 0; i < 16; ++i) {
    announcers.push_back(Admitted("127.0.0.2"));
    announcers.back()->Send(ChunkStart(60 * kMiB, i == 0 ? 1000 : 0));
    headers += ChunkStart(60 * kMiB, i == 0 ? 1000 : 0);
  }
  ASSERT_TRUE(PollUntil(
      [&] { return relay_->FServer().Stats().bytes_received.load() - received_before >= headers.size(); }));
  EXPECT_EQ(relay_->Budget().Reserved(), 1000u);  // what came, not what was announced

  ExpectExchange(pair, 4 * kMiB);  // all the budget but half a MiB: nobody needs to go
  EXPECT_EQ(relay_->Budget().EndedAccounts(), 0u);
  for (auto& announcer : announcers) EXPECT_TRUE(announcer->Silent(10ms));
}

TEST_F(RelayLimitsTest, AConnectionThatDoesNotJoinWithinTheGraceTimeIsEnded) {
  Start({.join_grace = 1s});
  auto idle = Admitted();
  auto trickling = Admitted();
  trickling->Send(TextFrame(CMD_JOIN_ROOM, "4,1").substr(0, 5));  // half a header, then nothing
  auto joined = Admitted();
  joined->SendJoin("4,1");
  ASSERT_TRUE(log_.WaitForLine("4 번방 원격 대기 시작"));

  EXPECT_TRUE(idle->WaitClosed());
  EXPECT_TRUE(trickling->WaitClosed());
  EXPECT_TRUE(PollUntil(
      [&] { return Count("127.0.0.1 접속 예외:1초 안에 방 입장도 로그인도 하지 않았습니다(JOIN_GRACE_SECONDS)") == 2; }));
  EXPECT_TRUE(joined->Silent(1500ms));  // past the deadline, still open
}

}  // namespace
}  // namespace tarn
