// A room belongs to its members: with REQUIRE_LOGIN set, a room of
// logged-in members is taken over only with its host's login; a host's leave
// discards only the list it holds (the file relay's case here, Tarn_Server's
// in ControlRelayTest); a raised REQUIRE_LOGIN reaches the members already in
// rooms; at level 2 the room list needs a login.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "CapturingLogSink.h"
#include "ControlClient.h"
#include "ControlProtocol.h"
#include "ControlRelay.h"
#include "FileClient.h"
#include "FileRelay.h"

namespace tarn {
namespace {

using namespace control;
using namespace test;

class RoomOwnershipTest : public ::testing::Test {
 protected:
  // A relay at REQUIRE_LOGIN `level` where kim and lee log in with "pw".
  void Start(int level) {
    relay_ = std::make_unique<ControlRelay>(
        log_, [](const std::string& id, const std::string& password) { return (id == "kim" || id == "lee") && password == "pw"; },
        RelayLimits{}, "CP949", LoginPolicy{.require_login = level});
    relay_->FServer().AddBinding(0);
    relay_->FServer().SetActive(true);
    port_ = relay_->FServer().BindingPort();
  }

  // A greeted client, logged in as `id` unless `id` is empty.
  std::unique_ptr<ControlClient> Client(const std::string& id) {
    auto client = std::make_unique<ControlClient>(port_);
    if (!id.empty()) EXPECT_EQ(client->Login(id + ",pw"), id + ",TRUE");
    return client;
  }

  // A viewer logged in as `id` (not at all when empty) joins `room`, and its
  // host reads the notice of it.
  std::unique_ptr<ControlClient> JoinViewer(ControlClient& host, int room, const std::string& id) {
    auto viewer = Client(id);
    viewer->Join(std::to_string(room) + ",0");
    EXPECT_EQ(host.ReceiveInts(3), (Ints{CMD_VIEWER_JOINED, 0, 0}));
    return viewer;
  }

  // Sends host data with a payload from `host`.
  static void SendScreen(ControlClient& host, const std::string& payload) {
    host.Send(Frame({CMD_HOST_BROADCAST_A, 1, static_cast<std::int32_t>(payload.size())}, payload));
  }

  CapturingLogSink log_;
  std::unique_ptr<ControlRelay> relay_;
  int port_ = 0;
};

TEST_F(RoomOwnershipTest, ALoggedInRoomIsTakenOverOnlyWithItsHostsLogin) {
  for (const int level : {1, 2}) {
    SCOPED_TRACE(level);
    log_.Clear();
    Start(level);
    auto host = Client("kim");
    host->Join("3,1");
    auto viewer = JoinViewer(*host, 3, "kim");

    // Another account's host join is refused and changes nothing.
    auto intruder = Client("lee");
    intruder->SendJoin("3,1");
    EXPECT_TRUE(log_.WaitForLine("127.0.0.1 3 번방 입장 거부(다른 사용자가 로그인한 방)"));
    EXPECT_TRUE(intruder->WaitClosed());
    SendScreen(*host, "screen");
    EXPECT_EQ(viewer->ReadFrame().body, "screen");
    viewer->Send(Frame({CMD_CONTROL_EVENT_FIRST, 1, 2, 3}));
    EXPECT_EQ(host->ReadFrame().ints, (Ints{CMD_CONTROL_EVENT_FIRST, 1, 2, 3}));

    // The host's own login (a reconnect) takes its room back.
    auto reconnected = Client("kim");
    reconnected->Join("3,1");
    JoinViewer(*reconnected, 3, "kim");
  }
}

TEST(FileRelayOwnership, AHostsLeaveDiscardsOnlyTheListItIsIn) {
  CapturingLogSink log;
  FileRelay relay(log, RelayLimits{});
  relay.FServer().AddBinding(0);
  relay.FServer().SetActive(true);
  const int port = relay.FServer().BindingPort();

  // A first host leaves its room, a pair meets there, then a host whose
  // join named the room before it was discarded leaves.
  FileClient early(port);
  early.SendJoin("6,1");
  ASSERT_TRUE(log.WaitForLine("6 번방 원격 대기 시작"));
  log.Clear();
  FileClient first(port);
  first.SendJoin("6,1");
  ASSERT_TRUE(log.WaitForLine("6 번방 원격 대기 시작"));
  first.Close();  // discards the list both were in
  ASSERT_TRUE(log.WaitForLine("6 번방 원격 대기 종료"));
  log.Clear();
  auto pair = OpenFilePair(port, 6, log);
  early.Close();  // not in the new list: it stays
  ASSERT_TRUE(log.WaitForLine("127.0.0.1 접속 종료"));

  const std::string text = "still here";
  pair.viewer->Send(Frame({file::CMD_RELAY_TEXT_A, static_cast<std::int32_t>(text.size()), 0}, text));
  EXPECT_EQ(pair.host->ReadFrame().body, text);
}

TEST_F(RoomOwnershipTest, ARaisedLevelEndsTheMembersItWouldRefuse) {
  Start(0);
  auto host = Client("kim");
  host->Join("8,1");
  auto anonymous = JoinViewer(*host, 8, "");
  auto logged_in = JoinViewer(*host, 8, "lee");

  relay_->ApplySettings(RelayLimits{}, LoginPolicy{.require_login = 1});
  EXPECT_TRUE(log_.WaitForLine("127.0.0.1 로그인 없이 8 번방 이용 중 종료(REQUIRE_LOGIN 1)"));
  EXPECT_TRUE(anonymous->WaitClosed());

  // The logged-in members stay and go on.
  SendScreen(*host, "frame");
  EXPECT_EQ(logged_in->ReadFrame().body, "frame");
}

TEST_F(RoomOwnershipTest, AtLevelTwoTheRoomListNeedsALogin) {
  Start(2);
  auto host = Client("kim");
  host->Join("5,1");
  EXPECT_EQ(Client("")->Barrier(), "");
  EXPECT_EQ(Client("lee")->Barrier(), "5");
}

}  // namespace
}  // namespace tarn
