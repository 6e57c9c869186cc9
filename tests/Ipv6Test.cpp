// Listening on a chosen address and serving IPv6 peers: the source key that
// the per-address limits count by, and both relays over real sockets on ::1
// and 127.0.0.0/8.
#include <gtest/gtest.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "CapturingLogSink.h"
#include "ControlClient.h"
#include "ControlProtocol.h"
#include "ControlRelay.h"
#include "FileRelay.h"
#include "limits/SourceKey.h"

namespace tarn {
namespace {

using namespace std::chrono_literals;
using namespace control;
using namespace test;

// ---- The source key ----

TEST(SourceKey, GroupsIpv6SourcesByTheirPrefixAndKeepsIpv4Addresses) {
  const struct {
    const char* address;
    int prefix;
    const char* key;
  } cases[] = {
      {"127.0.0.1", 64, "127.0.0.1"},
      {"203.0.113.9", 1, "203.0.113.9"},  // IPv4 ignores the prefix
      {"2001:db8:1:2:3:4:5:6", 64, "2001:db8:1:2::/64"},
      {"2001:db8:1:2:ffff:ffff:ffff:ffff", 64, "2001:db8:1:2::/64"},  // the same /64
      {"2001:db8:1:3::1", 64, "2001:db8:1:3::/64"},                   // the next /64
      {"2001:db8:1:2:3:4:5:6", 48, "2001:db8:1::/48"},
      {"2001:db8:1:2:3:4:5:6", 56, "2001:db8:1::/56"},
      {"2001:db8:1:2:3:4:5:6", 127, "2001:db8:1:2:3:4:5:6/127"},
      {"2001:db8:1:2:3:4:5:7", 127, "2001:db8:1:2:3:4:5:6/127"},
      {"2001:db8:1:2:3:4:5:6", 128, "2001:db8:1:2:3:4:5:6"},
      {"2001:DB8:0:0::1", 64, "2001:db8::/64"},  // one form per source
      {"::1", 64, "::/64"},
      {"::1", 128, "::1"},
      {"fe80::1%2", 64, "fe80::/64"},    // the zone is dropped
      {"fe80::1%eth0", 128, "fe80::1"},
      {"2001:db8::1", 0, "2001:db8::1"},    // outside 1 to 128: the address
      {"2001:db8::1", 129, "2001:db8::1"},
      {"", 64, ""},
      {"not:an:address", 64, "not:an:address"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SourceKey(c.address, c.prefix), c.key) << c.address << " /" << c.prefix;
  }
}

TEST(SourceKey, ShowsAnIpv4PeerOfADualStackSocketAsPlainIpv4) {
  EXPECT_EQ(PeerAddressText(asio::ip::make_address("::ffff:127.0.0.1")), "127.0.0.1");
  EXPECT_EQ(PeerAddressText(asio::ip::make_address("127.0.0.2")), "127.0.0.2");
  EXPECT_EQ(PeerAddressText(asio::ip::make_address("::1")), "::1");
  EXPECT_EQ(PeerAddressText(asio::ip::make_address("2001:0db8:0000::0001")), "2001:db8::1");
}

// ---- Over real sockets ----

RelayLimits ListeningOn(const std::string& address) {
  RelayLimits limits;
  limits.listen_address = address;
  return limits;
}

class Ipv6RelayTest : public ::testing::Test {
 protected:
  void Start(RelayLimits limits, LoginPolicy policy = {}) {
    relay_ = std::make_unique<ControlRelay>(
        log_, [](const std::string&, const std::string&) { return false; }, std::move(limits), "CP949",
        std::move(policy));
    relay_->FServer().AddBinding(0);
    relay_->FServer().SetActive(true);
    port_ = relay_->FServer().BindingPort();
  }

  // A client of `address`'s family, greeted.
  std::unique_ptr<ControlClient> Connect(const std::string& address) {
    return std::make_unique<ControlClient>(TestClient::ConnectTo(address, port_));
  }

  test::CapturingLogSink log_;
  std::unique_ptr<ControlRelay> relay_;
  int port_ = 0;
};

TEST_F(Ipv6RelayTest, AnIpv6HostAndViewerMeetOnADualStackServerBesideAnIpv4Client) {
  Start(ListeningOn("::"));
  auto host = Connect("::1");
  EXPECT_TRUE(log_.WaitForLine("::1 접속 성공"));
  host->Join("7,1");
  auto viewer = Connect("::1");
  viewer->Join("7,0");
  EXPECT_EQ(host->ReceiveInts(3), (Ints{CMD_VIEWER_JOINED, 0, 0}));
  host->Send(Frame({CMD_HOST_BROADCAST_B, 9, 5}, "hello"));
  EXPECT_EQ(viewer->Receive(17), Frame({CMD_HOST_BROADCAST_B, 9, 5}, "hello"));
  EXPECT_TRUE(log_.WaitForLine("7 번방 원격 제어 시작(1)"));

  // An IPv4 peer of the same socket is named as on an IPv4 socket.
  auto ipv4 = Connect("127.0.0.1");
  ipv4->Join("7,0");
  EXPECT_TRUE(log_.WaitForLine("127.0.0.1 접속 성공"));
  for (const std::string& line : log_.Lines()) EXPECT_EQ(line.find("::ffff:"), std::string::npos) << line;

  // The rooms' view names every member with its own port, of both families.
  const std::vector<RoomStatus> rooms = relay_->RoomsInUse();
  ASSERT_EQ(rooms.size(), 1U);
  std::vector<std::pair<std::string, std::uint16_t>> members;
  for (const MemberStatus& member : rooms[0].members) members.emplace_back(member.address, member.port);
  EXPECT_EQ(members, (std::vector<std::pair<std::string, std::uint16_t>>{
                         {"::1", host->LocalPort()}, {"::1", viewer->LocalPort()}, {"127.0.0.1", ipv4->LocalPort()}}));
}

TEST_F(Ipv6RelayTest, TheLimitPerAddressCountsAnIpv6SourceByItsBlockAndIpv4ByAddress) {
  // ::1 is the only IPv6 address of the loopback (a /128), so two sources of
  // one /64 cannot both connect here: the key table above shows that they
  // share a key; here the key's count holds for ::1 and IPv4 stays apart.
  RelayLimits limits = ListeningOn("::");
  limits.connections.max_connections_per_address = 2;
  Start(limits);
  auto first = Connect("::1");
  auto second = Connect("::1");
  TestClient third = TestClient::ConnectTo("::1", port_);
  EXPECT_TRUE(third.WaitClosed());
  EXPECT_TRUE(log_.WaitForLine("::1 접속 거부(주소당 최대 접속 수 2 초과) 1건"));
  auto ipv4_a = Connect("127.0.0.1");
  auto ipv4_b = Connect("127.0.0.1");
  EXPECT_EQ(relay_->FServer().Connections(), 4U);
}

TEST_F(Ipv6RelayTest, TheLoginPenaltyFallsOnTheIpv6BlockAndNamesIt) {
  LoginPolicy policy;
  policy.throttle.failure_limit = 2;
  policy.throttle.penalty = 600s;  // still in force at the third check, however slow the machine
  Start(ListeningOn("::1"), std::move(policy));
  auto client = Connect("::1");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(client->Login("kim,pw"), "kim,FALSE");
  // The failure is the address's; the penalty is its block's.
  EXPECT_TRUE(log_.WaitForLine("::1 로그인 실패(아이디: kim)"));
  EXPECT_TRUE(log_.WaitForLine("::/64 로그인 실패 반복: 600초 동안 로그인 제한"));
  EXPECT_TRUE(log_.WaitForLine("::/64 로그인 제한 중: 확인 없이 거절 1건"));
}

TEST_F(Ipv6RelayTest, ExemptIpv6AddressIsNeverPenalised) {
  LoginPolicy policy;
  policy.throttle.failure_limit = 1;
  policy.throttle.exempt = ParseAddressBlocks("::1");
  Start(ListeningOn("::1"), std::move(policy));
  auto client = Connect("::1");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(client->Login("kim,pw"), "kim,FALSE");
  for (const std::string& line : log_.Lines()) EXPECT_EQ(line.find("로그인 제한"), std::string::npos) << line;
}

TEST(ListenAddress, AServerOnOneAddressRefusesConnectionsToAnother) {
  test::CapturingLogSink log;
  FileRelay relay(log, ListeningOn("127.0.0.2"));
  relay.FServer().AddBinding(0);
  relay.FServer().SetActive(true);
  const int port = relay.FServer().BindingPort();
  {
    const TestClient reached = TestClient::ConnectTo("127.0.0.2", port);
    ASSERT_TRUE(log.WaitForCount(1));
    EXPECT_TRUE(log.Lines()[0].ends_with(" 접속 성공")) << log.Lines()[0];
  }
  try {
    const TestClient refused = TestClient::ConnectTo("127.0.0.1", port);
    ADD_FAILURE() << "a connection to 127.0.0.1 was accepted";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code().value(), ECONNREFUSED);
  }
}

TEST(ListenAddress, AnIpv6OnlyAddressServesTheFileRelay) {
  test::CapturingLogSink log;
  FileRelay relay(log, ListeningOn("::1"));
  relay.FServer().AddBinding(0);
  relay.FServer().SetActive(true);
  const TestClient client = TestClient::ConnectTo("::1", relay.FServer().BindingPort());
  EXPECT_TRUE(log.WaitForLine("::1 접속 성공"));
}

TEST(ListenAddress, TextThatIsNoAddressFailsTheStart) {
  test::CapturingLogSink log;
  FileRelay relay(log, ListeningOn("localhost"));
  relay.FServer().AddBinding(0);
  EXPECT_THROW(relay.FServer().SetActive(true), std::system_error);
  EXPECT_FALSE(relay.FServer().IsActive());
}

}  // namespace
}  // namespace tarn
