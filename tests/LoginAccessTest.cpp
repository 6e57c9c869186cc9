// Who may log in and join on Tarn_Server, over real sockets: the failed-login
// penalty per address, login before a join, and the join deadline that a
// login also meets.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "CapturingLogSink.h"
#include "ControlClient.h"
#include "ControlProtocol.h"
#include "ControlRelay.h"

namespace tarn {
namespace {

using namespace control;
using namespace std::chrono_literals;
using namespace test;

class LoginAccessTest : public ::testing::Test {
 protected:
  void Start(LoginPolicy policy, RelayLimits limits = {}) {
    relay_ = std::make_unique<ControlRelay>(
        log_,
        [this](const std::string& id, const std::string& password) {
          ++store_lookups_;
          return id == "kim" && password == "right";
        },
        limits, "CP949", std::move(policy));
    relay_->FServer().AddBinding(0);
    relay_->FServer().SetActive(true);
  }

  // A greeted client from `source`.
  std::unique_ptr<ControlClient> Connect(const std::string& source = "127.0.0.1") {
    return std::make_unique<ControlClient>(relay_->FServer().BindingPort(), source);
  }

  // Sends a join of `room` as its host or a viewer, without waiting: the
  // join may be refused.
  static void Join(ControlClient& client, int room, bool host) {
    client.SendJoin(std::to_string(room) + (host ? ",1" : ",0"));
  }

  bool Logged(const std::string& line) const {
    const auto lines = log_.Lines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }

  test::CapturingLogSink log_;
  std::atomic<int> store_lookups_{0};
  std::unique_ptr<ControlRelay> relay_;
};

TEST_F(LoginAccessTest, RepeatedFailuresPenaliseTheirAddressOnly) {
  // A penalty of 3 s: long enough that the checks meant to fall inside it
  // do on a loaded machine.
  Start({.throttle = {.failure_limit = 3, .penalty = 3s}});
  auto one = Connect("127.0.0.1");
  auto two = Connect("127.0.0.2");

  for (int i = 0; i < 3; ++i) EXPECT_EQ(one->Login("kim,wrong"), "kim,FALSE");
  EXPECT_EQ(store_lookups_, 3);
  EXPECT_TRUE(log_.WaitForLine("127.0.0.1 로그인 실패(아이디: kim)"));
  EXPECT_TRUE(log_.WaitForLine("127.0.0.1 로그인 실패 반복: 3초 동안 로그인 제한"));

  // During the penalty even the right password is refused, without a look at
  // the store, and the refusals are logged.
  EXPECT_EQ(one->Login("kim,right"), "kim,FALSE");
  auto another_connection = Connect("127.0.0.1");
  EXPECT_EQ(another_connection->Login("kim,right"), "kim,FALSE");
  EXPECT_EQ(store_lookups_, 3);
  EXPECT_TRUE(log_.WaitForLine("127.0.0.1 로그인 제한 중: 확인 없이 거절 1건"));

  // Another address is not touched.
  EXPECT_EQ(two->Login("kim,right"), "kim,TRUE");
  EXPECT_EQ(store_lookups_, 4);

  // After the penalty, the next failure starts one twice as long at once.
  std::this_thread::sleep_for(3100ms);
  EXPECT_EQ(one->Login("kim,wrong"), "kim,FALSE");
  EXPECT_EQ(store_lookups_, 5);
  EXPECT_TRUE(log_.WaitForLine("127.0.0.1 로그인 실패 반복: 6초 동안 로그인 제한"));

  // A success clears the address: it takes three failures again.
  std::this_thread::sleep_for(6100ms);
  EXPECT_EQ(one->Login("kim,right"), "kim,TRUE");
  const std::size_t lines = log_.Lines().size();
  for (int i = 0; i < 2; ++i) EXPECT_EQ(one->Login("kim,wrong"), "kim,FALSE");
  EXPECT_EQ(one->Login("kim,right"), "kim,TRUE");
  EXPECT_EQ(store_lookups_, 9);
  EXPECT_EQ(log_.Lines().size(), lines + 2);  // the two failures, no penalty
}

TEST_F(LoginAccessTest, NoPenaltyWhenOffOrExempt) {
  const struct {
    const char* name;
    LoginThrottleOptions throttle;
  } cases[] = {
      {"limit 0", {.failure_limit = 0}},
      {"exempt block", {.failure_limit = 2, .exempt = {{.network = 0x7F000000, .mask = 0xFFFFFF00}}}},
  };
  for (const auto& c : cases) {
    store_lookups_ = 0;
    Start({.throttle = c.throttle});
    auto client = Connect();
    for (int i = 0; i < 6; ++i) EXPECT_EQ(client->Login("kim,wrong"), "kim,FALSE") << c.name;
    EXPECT_EQ(client->Login("kim,right"), "kim,TRUE") << c.name;
    EXPECT_EQ(store_lookups_, 7) << c.name;
    client.reset();
    relay_.reset();
  }
}

TEST_F(LoginAccessTest, AFailureLineNamesTheIdAsSentAndCannotBreakTheLog) {
  Start({});
  auto client = Connect();
  const std::string long_id(200, 'a');
  const std::string password = "never-logged";
  EXPECT_EQ(client->Login("\"evil\nline\"," + password), "evil\nline,FALSE");
  EXPECT_EQ(client->Login(long_id + "," + password), long_id + ",FALSE");
  EXPECT_TRUE(log_.WaitForLine("127.0.0.1 로그인 실패(아이디: evil\\x0Aline)"));
  EXPECT_TRUE(log_.WaitForLine("127.0.0.1 로그인 실패(아이디: " + long_id.substr(0, 64) + "...)"));
  for (const auto& line : log_.Lines()) EXPECT_EQ(line.find(password), std::string::npos) << line;
}

// Rooms: 5 has a logged-in host, 7 an anonymous host (not at level 2, where
// none can open it), 6 is empty.
TEST_F(LoginAccessTest, RequireLoginGatesViewersHostsOfLoggedInRoomsOrEveryJoin) {
  const struct {
    int require_login;
    bool host;
    bool logged_in;
    int room;
    bool joins;
  } cases[] = {
      {0, false, false, 5, true},  {0, true, false, 6, true},  {0, true, false, 5, true},
      {1, false, false, 5, false}, {1, true, false, 6, true},  {1, true, false, 7, true},
      {1, true, false, 5, false},  // a stranger cannot take over a room of logged-in members
      {1, false, true, 5, true},   {1, true, true, 5, true},
      {2, false, false, 5, false}, {2, true, false, 6, false}, {2, true, true, 6, true}, {2, false, true, 5, true},
  };
  for (const auto& c : cases) {
    const std::string name = "REQUIRE_LOGIN " + std::to_string(c.require_login) + (c.host ? " host" : " viewer") +
                             (c.logged_in ? " after a login" : " without a login") + " into room " +
                             std::to_string(c.room);
    Start({.throttle = {}, .require_login = c.require_login});
    auto owner = Connect("127.0.0.2");
    ASSERT_EQ(owner->Login("kim,right"), "kim,TRUE");
    Join(*owner, 5, true);
    ASSERT_TRUE(log_.WaitForLine("5 번방 원격 대기 시작"));
    std::unique_ptr<ControlClient> anonymous_owner;
    if (c.require_login < 2) {
      anonymous_owner = Connect("127.0.0.4");
      Join(*anonymous_owner, 7, true);
      ASSERT_TRUE(log_.WaitForLine("7 번방 원격 대기 시작"));
    }

    const std::string opened = std::to_string(c.room) + " 번방 원격 대기 시작";
    const auto opened_count = [&] {
      const auto lines = log_.Lines();
      return std::count(lines.begin(), lines.end(), opened);
    };
    const auto opened_before = opened_count();
    auto client = Connect();
    if (c.logged_in) {
      ASSERT_EQ(client->Login("kim,right"), "kim,TRUE");
    }
    Join(*client, c.room, c.host);
    if (c.joins) {
      if (c.host) {
        const auto deadline = std::chrono::steady_clock::now() + kPatience;
        while (opened_count() == opened_before && std::chrono::steady_clock::now() < deadline)
          std::this_thread::sleep_for(5ms);
        EXPECT_EQ(opened_count(), opened_before + 1) << name;
      } else {
        EXPECT_EQ(owner->ReceiveInts(3)[0], CMD_VIEWER_JOINED) << name;
      }
      EXPECT_TRUE(client->Silent()) << name;
    } else {
      EXPECT_TRUE(client->WaitClosed()) << name;
      EXPECT_TRUE(Logged("127.0.0.1 로그인 없이 " + std::to_string(c.room) + " 번방 입장 거부")) << name;
      EXPECT_EQ(opened_count(), opened_before) << name;
      EXPECT_TRUE(owner->Silent()) << name;
    }
    // The room list stays open to all.
    auto stranger = Connect("127.0.0.3");
    EXPECT_NO_THROW(stranger->Barrier()) << name;

    stranger.reset();
    client.reset();
    anonymous_owner.reset();
    owner.reset();
    relay_.reset();
    log_.Clear();
  }
}

TEST_F(LoginAccessTest, APassedLoginMeetsTheJoinDeadline) {
  // 3 s: time enough for the login on a loaded machine.
  Start({}, {.join_grace = 3s});
  auto logged_in = Connect("127.0.0.3");
  EXPECT_EQ(logged_in->Login("kim,right"), "kim,TRUE");
  auto idle = Connect("127.0.0.1");
  auto failed = Connect("127.0.0.2");
  EXPECT_EQ(failed->Login("kim,wrong"), "kim,FALSE");

  EXPECT_TRUE(idle->WaitClosed());
  EXPECT_TRUE(failed->WaitClosed());
  EXPECT_TRUE(log_.WaitForLine("127.0.0.2 접속 예외:3초 안에 방 입장도 로그인도 하지 않았습니다(JOIN_GRACE_SECONDS)"));
  EXPECT_TRUE(logged_in->Silent(3500ms));
}

}  // namespace
}  // namespace tarn
