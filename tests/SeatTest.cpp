// Seats: a connection is kept at a full table only while it is the host or a
// viewer of a room, a room holds a bounded number of viewers, and one block
// of addresses cannot take the whole table.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "CapturingLogSink.h"
#include "ControlClient.h"
#include "ControlProtocol.h"
#include "ControlRelayFixture.h"
#include "FileClient.h"
#include "FileRelay.h"
#include "PollUntil.h"
#include "limits/ConnectionLimiter.h"
#include "limits/SourceKey.h"

namespace tarn {
namespace {

using namespace control;
using test::ControlClient;
using test::ControlRelayFixture;
using test::Ints;

TEST(SourceBlock, GroupsIpv4By24AndIpv6By48) {
  struct Case {
    std::string source;
    std::string block;
  };
  const std::vector<Case> cases = {
      {"192.0.2.77", "192.0.2.0/24"},
      {"127.41.3.1", "127.41.3.0/24"},
      {"2001:db8:1:2:3:4:5:6", "2001:db8:1::/48"},
      {"2001:db8:1:ffff::/64", "2001:db8:1::/48"},  // a key of a /64 source
      {"fe80::1%eth0", "fe80::/48"},
      {"not an address", "not an address"},
  };
  for (const Case& c : cases) EXPECT_EQ(SourceBlock(c.source), c.block) << c.source;
}

TEST(ConnectionLimiter, OneBlockCannotTakeMoreThanItsShare) {
  ConnectionLimiter limiter({.max_connections = 0, .max_connections_per_address = 0, .max_connections_per_block = 2});
  EXPECT_EQ(limiter.Admit("192.0.2.1"), Refusal::kNone);
  EXPECT_EQ(limiter.Admit("192.0.2.200"), Refusal::kNone);
  EXPECT_EQ(limiter.Admit("192.0.2.3"), Refusal::kTooManyFromBlock);
  EXPECT_EQ(limiter.AdmitEvicting("192.0.2.3"), Refusal::kTooManyFromBlock);
  EXPECT_EQ(limiter.Admit("192.0.3.1"), Refusal::kNone);  // the next /24 is another block
  EXPECT_EQ(limiter.Admit("2001:db8:1:2::/64"), Refusal::kNone);
  EXPECT_EQ(limiter.Admit("2001:db8:1:3::/64"), Refusal::kNone);
  EXPECT_EQ(limiter.Admit("2001:db8:1:4::/64"), Refusal::kTooManyFromBlock);  // one /48
  EXPECT_EQ(limiter.Connections(), 5u);

  limiter.Release("192.0.2.200");  // one leaves: its block has room again
  EXPECT_EQ(limiter.Admit("192.0.2.3"), Refusal::kNone);
}

using SeatTest = ControlRelayFixture;

// At a full table a new connection ends the one idle longest among those
// holding no seat. A host displaced by another host's join has lost its seat:
// it goes before the seated host, its idleness counted from its displacement.
TEST_F(SeatTest, AHostDisplacedFromItsRoomIsEvictedLikeAConnectionThatNeverJoined) {
  RelayLimits limits;
  limits.connections = {.max_connections = 3, .max_connections_per_address = 0};
  Start(limits);

  ControlClient displaced(port_);
  displaced.Join("5,1");
  ControlClient never_joined(port_);
  never_joined.Barrier();
  ControlClient host(port_);
  host.Join("5,1");  // takes room 5 over: `displaced` holds no seat from now on

  ControlClient first_new(port_);  // ends the longest idle: the one that never joined
  EXPECT_TRUE(never_joined.WaitClosed());
  ControlClient second_new(port_);  // then the displaced host
  EXPECT_TRUE(displaced.WaitClosed());

  // The seated host keeps its room and its connection.
  EXPECT_EQ(host.Barrier(), "5");
  ControlClient viewer(port_);  // ends one of the new, seatless connections
  viewer.Join("5,0");
  EXPECT_EQ(host.ReceiveInts(3), (Ints{CMD_VIEWER_JOINED, 0, 0}));
}

// A viewer whose room closed (its host left) holds no seat either.
TEST_F(SeatTest, AViewerWhoseRoomClosedIsEvictable) {
  RelayLimits limits;
  limits.connections = {.max_connections = 2, .max_connections_per_address = 0};
  Start(limits);

  auto room = test::OpenRoom(port_, 7, 1);
  room.host->Close();
  ASSERT_TRUE(log_.WaitForLine("7 번방 원격 대기 종료"));
  ASSERT_TRUE(test::PollUntil([&] { return relay_->FServer().Connections() == 1; }));

  ControlClient first(port_);
  ControlClient second(port_);  // the table is full: the seatless viewer makes room
  EXPECT_TRUE(room.viewers[0]->WaitClosed());
  EXPECT_EQ(first.Barrier(), "");
  EXPECT_EQ(second.Barrier(), "");
}

TEST_F(SeatTest, AViewerBeyondTheRoomsBoundIsRefusedAndCountsForNothing) {
  RelayLimits limits;
  limits.max_viewers_per_room = 2;
  Start(limits);

  auto room = test::OpenRoom(port_, 9, 2);
  ControlClient third(port_);
  third.SendJoin("9,0");
  EXPECT_TRUE(log_.WaitForLine("127.0.0.1 9 번방 입장 거부(방당 최대 시청자 수 2)"));
  EXPECT_TRUE(third.WaitClosed());

  // The host was not told of it, and its count of viewers stayed at two: the
  // screen stops only when both real viewers have left.
  room.viewers[0]->Close();
  ASSERT_TRUE(log_.WaitForLine("9 번방 원격 제어 종료(1)"));
  room.viewers[1]->Close();
  EXPECT_EQ(room.host->ReceiveInts(3), (Ints{CMD_SCREEN_STOP, 0, 0}));

  // A seat freed is a seat to take.
  ControlClient later(port_);
  later.Join("9,0");
  EXPECT_EQ(room.host->ReceiveInts(3), (Ints{CMD_VIEWER_JOINED, 0, 0}));
}

TEST(FileRelaySeats, APartyBeyondTheRoomsBoundIsRefusedAndThePairGoesOn) {
  test::CapturingLogSink log;
  RelayLimits limits;
  limits.max_viewers_per_room = 1;
  FileRelay relay(log, limits);
  relay.FServer().AddBinding(0);
  relay.FServer().SetActive(true);
  const int port = relay.FServer().BindingPort();

  auto pair = test::OpenFilePair(port, 4, log);
  test::FileClient third(port);
  third.SendJoin("4,0");
  EXPECT_TRUE(log.WaitForLine("127.0.0.1 4 번방 입장 거부(방당 최대 시청자 수 1)"));
  EXPECT_TRUE(third.WaitClosed());

  // The refused party never held a place: when it leaves, the pair still
  // reaches each other.
  const std::string text = "hello";
  pair.viewer->Send(test::Frame({file::CMD_RELAY_TEXT_A, static_cast<std::int32_t>(text.size()), 0}, text));
  EXPECT_EQ(pair.host->ReadFrame().body, text);
}

}  // namespace
}  // namespace tarn
