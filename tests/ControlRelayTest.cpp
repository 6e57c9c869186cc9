// Tarn_Server's relay over real sockets on 127.0.0.1: rooms, forwarding and
// the file handshake.
#include <gtest/gtest.h>

#include "ControlClient.h"
#include "ControlProtocol.h"
#include "ControlRelayFixture.h"

namespace tarn {
namespace {

using namespace control;
using namespace std::chrono_literals;
using namespace test;

// Both lines carry the peer's address, and the clients here come from 127.0.0.1. Tests that
// compare the whole log must account for them, because every connect and close adds one.
const std::string kConnect = "127.0.0.1 접속 성공";
const std::string kDisconnect = "127.0.0.1 접속 종료";

class ControlRelayTest : public ControlRelayFixture {
 protected:
  // Default limits serve nearly all tests. The one that needs a short send time-out calls Start
  // again with its own limits before it connects anyone.
  void SetUp() override { Start(RelayLimits{}); }

  // A client that has been greeted.
  std::unique_ptr<ControlClient> Connect() { return std::make_unique<ControlClient>(port_); }

  // Lines logged after the first line equal to `after`.
  std::vector<std::string> LinesAfter(const std::string& after) {
    // The lines are held in a local so that both iterators below belong to one list, even while
    // the relay goes on logging.
    const auto lines = log_.Lines();
    auto at = std::find(lines.begin(), lines.end(), after);
    // Without this return, a missing line would make `at + 1` step past the end. When the match is
    // the last line, the result is empty as well.
    if (at == lines.end()) return {};
    return {at + 1, lines.end()};
  }
};

TEST_F(ControlRelayTest, ANewConnectionIsGreetedOnceAndLogged) {
  // A plain TestClient is used because Connect() hands back a client that has already consumed its
  // greeting, which would leave nothing to check here.
  test::TestClient client(port_);
  EXPECT_EQ(client.ReceiveInts(3), (Ints{CMD_WELCOME, 0, 0}));
  EXPECT_TRUE(client.Silent());
  EXPECT_EQ(log_.Lines(), (std::vector<std::string>{kConnect}));
}

// The join notice goes to the host alone; the viewer gets no answer. The host is connected first
// because a viewer cannot join a room that nobody hosts.
TEST_F(ControlRelayTest, HostAndViewerJoin) {
  auto host = Connect();
  host->Join("7,1");
  auto viewer = Connect();
  viewer->Join("7,0");
  EXPECT_EQ(host->ReceiveInts(3), (Ints{CMD_VIEWER_JOINED, 0, 0}));
  EXPECT_TRUE(host->Silent(100ms));
  EXPECT_TRUE(viewer->Silent(100ms));
  EXPECT_EQ(log_.Lines(), (std::vector<std::string>{kConnect, "7 번방 원격 대기 시작", kConnect,
                                                     "7 번방 원격 제어 시작(1)"}));
}

// The role is host for exactly "1"; "01" and "yes" both make a viewer. Quotes and blanks around
// items are dropped, a room that is no number is read as 1, and a leading "$" marks hexadecimal,
// so "$0A" is room 10.
TEST_F(ControlRelayTest, JoinTextReadings) {
  const struct {
    const char* text;
    const char* line;  // what the join logs
  } cases[] = {
      {"5,01", "5 번방 원격 제어 시작(1)"},
      {"5,yes", "5 번방 원격 제어 시작(2)"},
      {"\"5\" , 0", "5 번방 원격 제어 시작(3)"},
      {"x,1", "1 번방 원격 대기 시작"},
      {"$0A,1", "10 번방 원격 대기 시작"},
  };
  auto host = Connect();
  host->Join("5,1");
  // Keeps the earlier clients connected while later ones join. If they were closed at the end of
  // each pass, the viewer count of room 5 would not climb through (1), (2) and (3).
  std::vector<std::unique_ptr<ControlClient>> clients;
  for (const auto& c : cases) {
    clients.push_back(Connect());
    clients.back()->Join(c.text);
    EXPECT_TRUE(log_.WaitForLine(c.line)) << c.text;
  }
}

TEST_F(ControlRelayTest, RoomsOutsideTheTableAndViewersOfAbsentRoomsJoinNothing) {
  auto peer = Connect();
  // 0 and 101 lie just outside the table on either side, tried as host. -5 is outside as well, and
  // 9 is a usable room without a host, so its viewer has nothing to join.
  for (const char* text : {"0,1", "101,1", "-5,0", "9,0"}) peer->Join(text);
  EXPECT_EQ(log_.Lines(), (std::vector<std::string>{kConnect}));
  // Barrier() returns the text of the room list, so an empty string shows that no room was opened.
  // The reply also proves that the connection survived the refused joins.
  EXPECT_EQ(peer->Barrier(), "");
  EXPECT_TRUE(peer->Silent(100ms));
}

TEST_F(ControlRelayTest, RoomListNamesOpenRoomsAscending) {
  auto client = Connect();
  // The parameters 5 and 6 must not come back: the reply carries the length of its text, here 0,
  // and a zero.
  client->Send(Frame({CMD_ROOM_LIST, 5, 6}));
  EXPECT_EQ(client->ReceiveInts(3), (Ints{CMD_ROOM_LIST, 0, 0}));
  EXPECT_TRUE(client->Silent(100ms));

  auto host17 = Connect();
  host17->Join("17,1");
  auto host3 = Connect();
  host3->Join("3,1");
  client->Send(Frame({CMD_ROOM_LIST, 0, 0}));
  // 12 bytes of header and the 4 bytes of "3,17" make 16. Room 17 was opened first, so a list in
  // order of opening would read "17,3" and fail.
  EXPECT_EQ(client->Receive(16), Frame({CMD_ROOM_LIST, 4, 0}, "3,17"));
}

TEST_F(ControlRelayTest, TheOnlyViewerLeaving) {
  auto [host, viewers] = OpenRoom(port_, 7, 1);
  auto& viewer = viewers[0];
  // Drops the connect and join lines that OpenRoom caused, so that the list compared below holds
  // just what the leave logs.
  log_.Clear();

  viewer->Close();
  EXPECT_EQ(host->ReceiveInts(3), (Ints{CMD_SCREEN_STOP, 0, 0}));
  // Waits for the last line of the leave before the whole list is compared; an earlier comparison
  // could find it half written.
  ASSERT_TRUE(log_.WaitForLine("7 번방 원격 제어 쓰레드 하나 닫음"));
  EXPECT_EQ(log_.Lines(), (std::vector<std::string>{kDisconnect, "7 번방 원격 제어 종료(0)",
                                                     "7 번방 화면 전송 멈춤", "7 번방 원격 제어 쓰레드 하나 닫음"}));
  EXPECT_EQ(host->Barrier(), "7");  // the list stays, holding the host
}

TEST_F(ControlRelayTest, OneOfTwoViewersLeavingSendsNoStopNotice) {
  auto [host, viewers] = OpenRoom(port_, 7, 2);
  viewers[0]->Close();
  ASSERT_TRUE(log_.WaitForLine("7 번방 원격 제어 쓰레드 하나 닫음"));
  // The count falls from 2 to 1. The stop notice belongs to a count of 0, as in the test above, so
  // the host must hear nothing.
  EXPECT_TRUE(log_.WaitForLine("7 번방 원격 제어 종료(1)"));
  EXPECT_TRUE(host->Silent());
}

TEST_F(ControlRelayTest, TheHostLeaving) {
  auto [host, viewers] = OpenRoom(port_, 7, 1);  // unread bytes would turn the host's close into a reset
  auto& viewer = viewers[0];
  log_.Clear();
  host->Close();
  ASSERT_TRUE(log_.WaitForLine("7 번방 원격 대기 종료"));
  EXPECT_EQ(log_.Lines(), (std::vector<std::string>{kDisconnect, "7 번방 원격 대기 종료"}));
  // The room is gone from the list together with its host, yet the viewer stays connected and is
  // not told.
  EXPECT_EQ(viewer->Barrier(), "");
  EXPECT_TRUE(viewer->Silent(100ms));

  // The viewer's own leave later logs no room line.
  log_.Clear();
  viewer->Close();
  ASSERT_TRUE(log_.WaitForLine(kDisconnect));
  // The disconnect line is the first since Clear(). A room line would be the second, so the wait
  // for two has to run out.
  EXPECT_TRUE(log_.WaitForCount(2, 300ms) == false);
}

// A host that was replaced in its room (a reconnect, say) no longer speaks to
// it, and its leave later does not take the new host's room with it.
TEST_F(ControlRelayTest, ASecondHostReplacesTheListAndTheFirstHostsLeaveKeepsIt) {
  auto first = Connect();
  first->Join("7,1");
  auto second = Connect();
  second->Join("7,1");
  auto viewer = Connect();
  viewer->Join("7,0");
  // The notice arriving at the second host shows that the viewer entered the new list, not the one
  // of the first host.
  ASSERT_EQ(second->ReceiveInts(3), (Ints{CMD_VIEWER_JOINED, 0, 0}));

  // Had this frame been relayed, the viewer would read "old" before "new", and the last check of
  // the test would fail.
  first->Send(Frame({CMD_HOST_BROADCAST_A, 1, 3}, "old"));
  first->Close();
  ASSERT_TRUE(log_.WaitForLine(kDisconnect));
  EXPECT_EQ(second->Barrier(), "7");
  second->Send(Frame({CMD_HOST_BROADCAST_A, 1, 3}, "new"));
  EXPECT_EQ(viewer->ReadFrame().body, "new");
}

TEST_F(ControlRelayTest, HostDataReachesEveryViewerButNeverTheHost) {
  auto [host, viewers] = OpenRoom(port_, 7, 2);
  auto& viewer_a = viewers[0];
  auto& viewer_b = viewers[1];

  // The header alone is 12 bytes; the second frame has 17, with the 5 bytes of "hello". Reading
  // exact sizes in this order also shows that each viewer gets the frames in the order sent.
  host->Send(Frame({CMD_HOST_BROADCAST_A, 7, 0}));  // no payload: Param1 is not passed on
  host->Send(Frame({CMD_HOST_BROADCAST_B, 9, 5}, "hello"));
  for (auto* viewer : {viewer_a.get(), viewer_b.get()}) {
    EXPECT_EQ(viewer->Receive(12), Frame({CMD_HOST_BROADCAST_A, 0, 0}));
    EXPECT_EQ(viewer->Receive(17), Frame({CMD_HOST_BROADCAST_B, 9, 5}, "hello"));
  }
  // From a viewer: every viewer, the sender included, and not the host.
  viewer_a->Send(Frame({CMD_HOST_BROADCAST_A, 1, 2}, "xy"));
  EXPECT_EQ(viewer_a->Receive(14), Frame({CMD_HOST_BROADCAST_A, 1, 2}, "xy"));
  EXPECT_EQ(viewer_b->Receive(14), Frame({CMD_HOST_BROADCAST_A, 1, 2}, "xy"));
  EXPECT_TRUE(host->Silent());
}

TEST_F(ControlRelayTest, MessagesThatGoNowhereAreReadWholeAndDropped) {
  auto loner = Connect();
  // The frames go out in one piece, so a body or parameter left unread would be taken for the next
  // message code. The length sits in Param2 for the broadcast and in Param1 for the ignored texts:
  // 5 for "12345", 2 for "ab". A negative length, -4, stands for no text.
  loner->Send(Frame({CMD_HOST_BROADCAST_B, 1, 6}, "abcdef") +  // no room
              Frame({CMD_CONTROL_EVENT_FIRST, 1, 2, 3}) +       // control event without room: nothing at all
              Frame({CMD_FILE_REQUEST, 1, 2, 3}) + Frame({CMD_FILE_STATE, 1, 2, 3}) +
              Frame({CMD_TEXT_IGNORED_A, 5, 0}, "12345") + Frame({CMD_TEXT_IGNORED_B, 2, 9}, "ab") +
              Frame({CMD_TEXT_IGNORED_A, -4, 0}) +
              Frame({4242, 1, 2}) + Frame({CMD_VIEWER_JOINED, 1, 2}) + Frame({CMD_SCREEN_STOP, 0, 0}) +
              Frame({CMD_FILE_BUSY, 0, 0}) + Frame({CMD_WELCOME, 7, 7}));
  EXPECT_EQ(loner->Barrier(), "");  // the next message still parses
  EXPECT_TRUE(loner->Silent(100ms));
  EXPECT_EQ(log_.Lines(), (std::vector<std::string>{kConnect}));
}

TEST_F(ControlRelayTest, ControlEventsGoToTheHostOnly) {
  auto [host, viewers] = OpenRoom(port_, 7, 2);
  auto& viewer = viewers[0];
  auto& other = viewers[1];
  for (std::int32_t code = CMD_CONTROL_EVENT_FIRST; code <= CMD_CONTROL_EVENT_LAST; ++code) {
    // The last value differs for each code, so an event that arrived late or twice could not pass
    // for the next one. The -1 shows that negative values are carried unchanged.
    viewer->Send(Frame({code, -1, 2, code * 10}));
    EXPECT_EQ(host->ReceiveInts(4), (Ints{code, -1, 2, code * 10}));
  }
  host->Send(Frame({1004, 5, 6, 7}));  // a host's own event comes back to it
  EXPECT_EQ(host->ReceiveInts(4), (Ints{1004, 5, 6, 7}));
  EXPECT_TRUE(viewer->Silent(100ms));
  EXPECT_TRUE(other->Silent(100ms));
}

TEST_F(ControlRelayTest, AControlEventForARoomWithoutListIsAnsweredWithAStop) {
  auto viewer = Connect();
  // The join opens nothing, as room 12 has no host, but the room number is remembered. That is why
  // the event below is answered with a stop, while one from a client that never named a room is
  // dropped silently.
  viewer->Join("12,0");
  viewer->Send(Frame({1005, 1, 2, 3}));
  EXPECT_EQ(viewer->ReceiveInts(3), (Ints{CMD_SCREEN_STOP, 0, 0}));
  EXPECT_TRUE(log_.WaitForLine("12번방 리스트에 없음."));
}

TEST_F(ControlRelayTest, FileRequestIsGrantedOnceThenBusy) {
  auto [host, viewers] = OpenRoom(port_, 7, 2);
  auto& first = viewers[0];
  auto& second = viewers[1];

  // A grant sends the request unchanged to the host and back to the asker, and marks both as busy.
  // The marks are cleared one at a time: a state from the viewer frees the host, and a state from
  // the host frees the viewer.
  first->Send(Frame({CMD_FILE_REQUEST, 11, 22, 33}));
  EXPECT_EQ(host->ReceiveInts(4), (Ints{CMD_FILE_REQUEST, 11, 22, 33}));
  EXPECT_EQ(first->ReceiveInts(4), (Ints{CMD_FILE_REQUEST, 11, 22, 33}));
  second->Send(Frame({CMD_FILE_REQUEST, 1, 2, 3}));
  EXPECT_EQ(second->Receive(16), Frame({CMD_FILE_BUSY, 0, 0, 0}));
  EXPECT_TRUE(host->Silent(100ms));

  // A viewer's state finds the busy host and clears it; the viewer stays marked.
  first->Send(Frame({CMD_FILE_STATE, 4, 5, 6}));
  EXPECT_EQ(host->ReceiveInts(4), (Ints{CMD_FILE_STATE, 4, 5, 6}));
  ASSERT_TRUE(log_.WaitForLine("MK_FILE_STATE - Find Client"));
  // The host's state then finds that viewer.
  host->Send(Frame({CMD_FILE_STATE, 7, 8, 9}));
  EXPECT_EQ(first->ReceiveInts(4), (Ints{CMD_FILE_STATE, 7, 8, 9}));
  ASSERT_TRUE(log_.WaitForLine("MK_FILE_STATE - Find Server"));
  // Both free again: the second viewer is granted now.
  second->Send(Frame({CMD_FILE_REQUEST, 1, 2, 3}));
  EXPECT_EQ(second->ReceiveInts(4), (Ints{CMD_FILE_REQUEST, 1, 2, 3}));
  EXPECT_EQ(host->ReceiveInts(4), (Ints{CMD_FILE_REQUEST, 1, 2, 3}));
}

TEST_F(ControlRelayTest, AHostsFileStateWithNoBusyViewerOnlyLogsAndClearsItsFlag) {
  auto [host, viewers] = OpenRoom(port_, 7, 1);
  auto& viewer = viewers[0];
  host->Send(Frame({CMD_FILE_REQUEST, 1, 1, 1}));  // the host asks itself: both copies come to it
  EXPECT_EQ(host->ReceiveInts(8), (Ints{CMD_FILE_REQUEST, 1, 1, 1, CMD_FILE_REQUEST, 1, 1, 1}));
  log_.Clear();
  host->Send(Frame({CMD_FILE_STATE, 0, 0, 0}));
  // The state message has no reply here, so the round trip makes sure it was handled before the
  // log is compared.
  host->Barrier();
  EXPECT_EQ(log_.Lines(), (std::vector<std::string>{"MK_FILE_STATE"}));
  EXPECT_TRUE(viewer->Silent(100ms));
  viewer->Send(Frame({CMD_FILE_REQUEST, 2, 2, 2}));  // granted: the host is free again
  EXPECT_EQ(viewer->ReceiveInts(4), (Ints{CMD_FILE_REQUEST, 2, 2, 2}));
}

TEST_F(ControlRelayTest, AOneItemJoinTextEndsTheConnectionAfterStoringTheRoom) {
  auto host = Connect();
  host->Join("7,1");
  auto peer = Connect();
  log_.Clear();
  peer->SendJoin("7");
  EXPECT_TRUE(peer->WaitClosed());
  // As a fresh record is a viewer, the leave counts room 7's host down.
  EXPECT_EQ(host->ReceiveInts(3), (Ints{CMD_SCREEN_STOP, 0, 0}));
  ASSERT_TRUE(log_.WaitForLine("7 번방 화면 전송 멈춤"));
  EXPECT_EQ(log_.Lines(), (std::vector<std::string>{"127.0.0.1 접속 예외:JoinText needs a room and a role", kDisconnect,
                                                     "7 번방 원격 제어 종료(-1)", "7 번방 화면 전송 멈춤"}));
}

TEST_F(ControlRelayTest, AnEmptyJoinTextEndsTheConnectionAndChangesNothing) {
  auto peer = Connect();
  peer->SendJoin("");
  EXPECT_TRUE(peer->WaitClosed());
  ASSERT_TRUE(log_.WaitForLine(kDisconnect));
  // The log was not cleared, so the connect line is skipped here. No room line may follow: with an
  // empty text no room was stored, unlike with "7" in the test before last.
  EXPECT_EQ(LinesAfter(kConnect),
            (std::vector<std::string>{"127.0.0.1 접속 예외:JoinText needs a room and a role", kDisconnect}));
}

TEST_F(ControlRelayTest, ASecondJoinLeavesTheFirstRoomFirst) {
  auto [host, viewers] = OpenRoom(port_, 7, 1);
  auto& viewer = viewers[0];
  log_.Clear();
  viewer->Join("8,1");
  EXPECT_EQ(host->ReceiveInts(3), (Ints{CMD_SCREEN_STOP, 0, 0}));
  // Room 7 is left completely before room 8 is opened. There is no disconnect line, because the
  // connection itself goes on.
  EXPECT_EQ(log_.Lines(), (std::vector<std::string>{"7 번방 원격 제어 종료(0)", "7 번방 화면 전송 멈춤",
                                                     "7 번방 원격 제어 쓰레드 하나 닫음", "8 번방 원격 대기 시작"}));
  // Leaving later touches room 8 only.
  log_.Clear();
  viewer->Close();
  ASSERT_TRUE(log_.WaitForLine("8 번방 원격 대기 종료"));
  // The list "7" shows two things at once: room 8 closed with its host, and room 7 was not touched
  // again.
  EXPECT_EQ(host->Barrier(), "7");
}

TEST_F(ControlRelayTest, AViewerThatResetsDoesNotCutTheHostOffTheOthers) {
  auto [host, viewers] = OpenRoom(port_, 7, 2);
  auto& dropping = viewers[0];
  auto& staying = viewers[1];
  dropping->Reset();
  const std::string frame(64 * 1024, 'f');
  // 50 frames of 64 KiB are over 3 MB, so the host keeps sending well after the reset. An error on
  // the dropped connection must neither lose a frame for the staying viewer nor end the host's
  // connection.
  for (int i = 0; i < 50; ++i) {
    host->Send(Frame({CMD_HOST_BROADCAST_A, i, static_cast<std::int32_t>(frame.size())}, frame));
    EXPECT_EQ(staying->ReceiveInts(3), (Ints{CMD_HOST_BROADCAST_A, i, static_cast<std::int32_t>(frame.size())}));
    EXPECT_EQ(staying->Receive(frame.size()), frame);
  }
  EXPECT_EQ(host->Barrier(), "7");  // the host's connection goes on
}

TEST_F(ControlRelayTest, AViewerThatStopsReadingHoldsTheHostBackOnlyForTheSendTimeout) {
  RelayLimits limits;
  limits.send_timeout = std::chrono::seconds(1);
  Start(limits);

  auto [host, viewers] = OpenRoom(port_, 7, 2);
  auto& reading = viewers[0];
  auto& sleeping = viewers[1];  // never reads again
  const std::string payload(256 * 1024, 's');
  bool cut_off = false;
  for (int i = 0; i < 200; ++i) {
    host->Send(Frame({CMD_HOST_BROADCAST_B, i, static_cast<std::int32_t>(payload.size())}, payload));
    // Every frame reaches the viewer that reads, in order, whatever the other does.
    ASSERT_EQ(reading->ReceiveInts(3), (Ints{CMD_HOST_BROADCAST_B, i, static_cast<std::int32_t>(payload.size())}));
    ASSERT_EQ(reading->Receive(payload.size()), payload);
    if (log_.WaitForLine("7 번방 원격 제어 쓰레드 하나 닫음", 0ms)) {
      cut_off = true;
      if (i > 100) break;
    }
  }
  EXPECT_TRUE(cut_off);
  EXPECT_TRUE(sleeping->WaitClosed());
  const auto lines = log_.Lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "127.0.0.1 접속 예외:전송이 1초 안에 끝나지 않았습니다(SEND_TIMEOUT)"),
            lines.end());
}

TEST_F(ControlRelayTest, DetachedDisconnectHandlerMeansNoLeaveLinesOnStop) {
  auto [host, viewers] = OpenRoom(port_, 7, 1);
  auto& viewer = viewers[0];
  log_.Clear();
  // The handler has to be detached before the server stops. Otherwise closing these two
  // connections would log disconnect and room lines, as in the tests of leaving above.
  relay_->FServer().SetDisconnectHandlerAttached(false);
  relay_->FServer().SetActive(false);
  // Both closes are awaited first, so that the empty log is checked after the connections have
  // ended and not while they are still open.
  EXPECT_TRUE(host->WaitClosed());
  EXPECT_TRUE(viewer->WaitClosed());
  EXPECT_TRUE(log_.Lines().empty());
}

}  // namespace
}  // namespace tarn
