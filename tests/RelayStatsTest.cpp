// What the relays count as they work, and the rooms as the windows see them:
// a host with two viewers over real sockets.
#include <gtest/gtest.h>

#include <chrono>
#include <atomic>
#include <memory>

#include "CapturingLogSink.h"
#include "ControlClient.h"
#include "ControlProtocol.h"
#include "ControlRelay.h"
#include "PollUntil.h"
#include "TestClient.h"

namespace tarn {
namespace {

using namespace control;
using namespace std::chrono_literals;
using namespace test;

// Waits for a count that a relay thread makes just after its write: the
// receiver may have the bytes a moment before the count is made.
std::uint64_t Settled(const std::atomic<std::uint64_t>& counter, std::uint64_t expected) {
  test::PollUntil([&] { return counter.load() == expected; });
  return counter.load();
}

TEST(RelayStats, AHostWithTwoViewersIsCountedAndShown) {
  test::CapturingLogSink log;
  const auto before = std::chrono::system_clock::now();
  ControlRelay relay(
      log, [](const std::string& id, const std::string&) { return id == "kim"; },
      RelayLimits{.connections = {.max_connections = 0, .max_connections_per_address = 3}});
  relay.FServer().AddBinding(0);
  relay.FServer().SetActive(true);
  const int port = relay.FServer().BindingPort();

  // The host's viewer-joined notices are read before the event is sent.
  const ControlRoom room = OpenRoom(port, 8, "127.0.0.1", {"127.0.0.2", "127.0.0.3"});
  ControlClient& host = *room.host;
  ControlClient& first = *room.viewers[0];
  ControlClient& second = *room.viewers[1];
  EXPECT_TRUE(log.WaitForLine("8 번방 원격 제어 시작(2)"));

  const std::string screen = Frame({CMD_HOST_BROADCAST_A, 1, 1000}, std::string(1000, 's'));
  host.Send(screen);
  EXPECT_EQ(first.Receive(screen.size()), screen);
  EXPECT_EQ(second.Receive(screen.size()), screen);
  first.Send(Frame({1004, 1, 2, 3}));
  EXPECT_EQ(host.ReceiveInts(4), (Ints{1004, 1, 2, 3}));
  EXPECT_EQ(host.Login("kim,x"), "kim,TRUE");
  EXPECT_EQ(host.Login("lee,y"), "lee,FALSE");
  { ControlClient fourth(port, "127.0.0.4"); }

  const RelayStats& stats = relay.FServer().Stats();
  const auto& host_data = stats.traffic[static_cast<std::size_t>(MessageKind::kHostData)];
  EXPECT_EQ(host_data.messages_in, 1u);
  EXPECT_EQ(host_data.bytes_in, screen.size());
  EXPECT_EQ(Settled(host_data.messages_out, 2), 2u);
  EXPECT_EQ(host_data.bytes_out, 2 * screen.size());
  const auto& events = stats.traffic[static_cast<std::size_t>(MessageKind::kControlEvent)];
  EXPECT_EQ(events.messages_in, 1u);
  EXPECT_EQ(Settled(events.bytes_out, 16), 16u);
  EXPECT_EQ(stats.traffic[static_cast<std::size_t>(MessageKind::kJoin)].messages_in, 3u);
  EXPECT_EQ(stats.logins_true, 1u);
  EXPECT_EQ(stats.logins_false, 1u);
  EXPECT_EQ(stats.connections_accepted, 4u);
  // A write is counted as its sendmsg returns, which may be after the peer
  // has read it: wait for the count.
  EXPECT_TRUE(test::PollUntil([&] { return stats.bytes_received >= screen.size() + 16; }));
  EXPECT_TRUE(test::PollUntil([&] { return stats.bytes_sent >= 2 * screen.size() + 16; }));

  const std::vector<RoomStatus> rooms = relay.RoomsInUse();
  ASSERT_EQ(rooms.size(), 1u);
  EXPECT_EQ(rooms[0].room, 8);
  EXPECT_EQ(rooms[0].host_address, "127.0.0.1");
  EXPECT_EQ(rooms[0].viewer_addresses, (std::vector<std::string>{"127.0.0.2", "127.0.0.3"}));
  EXPECT_EQ(rooms[0].bytes_relayed, 2 * screen.size() + 16);
  EXPECT_GE(rooms[0].since, before - 1s);
  EXPECT_LE(rooms[0].since, std::chrono::system_clock::now());
}

TEST(RelayStats, RefusalsAreCountedByLimit) {
  test::CapturingLogSink log;
  ControlRelay relay(log, [](const std::string&, const std::string&) { return false; },
                     RelayLimits{.connections = {.max_connections = 3, .max_connections_per_address = 1}});
  relay.FServer().AddBinding(0);
  relay.FServer().SetActive(true);
  const int port = relay.FServer().BindingPort();
  ControlClient one(port, "127.0.0.1"), two(port, "127.0.0.2");
  TestClient again(port, "127.0.0.1");  // one from that address already
  EXPECT_TRUE(again.WaitClosed());
  ControlClient three(port, "127.0.0.3");
  // In a room, none of the three can be ended to make room for another.
  one.SendJoin("9,1");
  ASSERT_TRUE(log.WaitForLine("9 번방 원격 대기 시작"));
  two.SendJoin("9,0");
  three.SendJoin("9,0");
  ASSERT_TRUE(log.WaitForLine("9 번방 원격 제어 시작(2)"));
  TestClient fourth(port, "127.0.0.4");  // three in all already
  EXPECT_TRUE(fourth.WaitClosed());
  EXPECT_EQ(relay.FServer().Stats().refused_per_address, 1u);
  EXPECT_EQ(relay.FServer().Stats().refused_in_all, 1u);
  EXPECT_EQ(relay.FServer().Stats().connections_accepted, 3u);
  EXPECT_EQ(relay.FServer().Connections(), 3u);
}

}  // namespace
}  // namespace tarn
