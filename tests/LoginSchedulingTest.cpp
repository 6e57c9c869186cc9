// The turns of login checks on Tarn_Server, over real sockets and a real
// Remote.db: one check at a time per source address, so that a burst meets
// the penalty exactly at its limit; the queue bound per id and the deadline;
// the least served first, by network, address and id; known logins before
// strangers and the bound on an id's successes; a success that clears only
// its own id; and a refused join that ends the connection before anything
// behind it is read.
// Verifications are counted with PasswordVerificationCount, never timed.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "CapturingLogSink.h"
#include "ChildProcess.h"
#include "ControlClient.h"
#include "ControlProtocol.h"
#include "ControlRelay.h"
#include "GatedLoginCheck.h"
#include "store/PasswordHash.h"
#include "PollUntil.h"
#include "UserStore.h"

namespace tarn {
namespace {

using namespace control;
using namespace std::chrono_literals;
using namespace test;

constexpr std::chrono::seconds kLongPenalty{600};  // outlasts any slow test machine

class LoginSchedulingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = test::MakeTempFolder();
    store_.OpenStore(folder_ + "/Remote.db");
    store_.AddUser({.user_id = "kim", .allow_use = "1", .untildate = "29991231"}, "right");
    store_.AddUser({.user_id = "alice", .allow_use = "1", .untildate = "29991231"}, "alice pw");
  }
  void TearDown() override {
    Stop();
    store_.CloseStore();
    std::filesystem::remove_all(folder_);
  }

  void Start(LoginPolicy policy) {
    relay_ = std::make_unique<ControlRelay>(
        log_, [this](const std::string& id, const std::string& password) { return gate_.Check(id, password); },
        RelayLimits{}, "CP949", std::move(policy));
    relay_->FServer().AddBinding(0);
    relay_->FServer().SetActive(true);
  }
  void Stop() {
    OpenGate();
    clients_.clear();
    relay_.reset();
    log_.Clear();
    gate_.Reset();
  }

  // Sends the check "gate" from `source` and waits until it holds its turn.
  void HoldGate(const std::string& source) {
    Connect(source).SendLogin("gate,x");
    ASSERT_TRUE(gate_.WaitForGate());
  }
  void OpenGate() { gate_.Open(); }
  std::vector<std::string> Order() { return gate_.Order(); }

  // A greeted client from `source`, kept until Stop.
  ControlClient& Connect(const std::string& source) {
    clients_.push_back(std::make_unique<ControlClient>(relay_->FServer().BindingPort(), source));
    return *clients_.back();
  }
  std::size_t Waiting(const std::string& address) const { return relay_->LoginTurns().Waiting(address); }
  RelayStats& Stats() { return relay_->FServer().Stats(); }

  std::string folder_;
  UserStore store_;
  GatedLoginCheck gate_{store_};  // before the relay, whose threads call it
  test::CapturingLogSink log_;
  std::unique_ptr<ControlRelay> relay_;
  std::vector<std::unique_ptr<ControlClient>> clients_;

};

TEST_F(LoginSchedulingTest, ABurstFromOneAddressGetsExactlyTheLimitOfVerifications) {
  const struct {
    std::uint32_t limit;
    int connections;
  } cases[] = {{5, 64}, {3, 160}, {1, 32}};
  for (const auto& c : cases) {
    SCOPED_TRACE("limit " + std::to_string(c.limit) + ", " + std::to_string(c.connections) + " connections");
    Start({.throttle = {.failure_limit = c.limit, .penalty = kLongPenalty}});
    std::vector<ControlClient*> burst;
    for (int i = 0; i < c.connections; ++i) burst.push_back(&Connect("127.0.0.2"));
    const std::uint64_t before = PasswordVerificationCount();
    for (int i = 0; i < c.connections; ++i) burst[i]->SendLogin("kim,wrong-" + std::to_string(i));
    for (ControlClient* client : burst) EXPECT_EQ(client->ReadLoginAnswer(), "kim,FALSE");

    EXPECT_EQ(PasswordVerificationCount() - before, c.limit);
    EXPECT_EQ(Stats().logins_false.load(), c.limit);
    // The others were answered without a look-up: during the penalty, or for
    // a full queue of their address.
    EXPECT_EQ(Stats().logins_penalised.load() + Stats().logins_queue_full.load() + Stats().logins_deadline.load(),
              static_cast<std::uint64_t>(c.connections) - c.limit);
    EXPECT_TRUE(log_.WaitForLine("127.0.0.2 로그인 실패 반복: 600초 동안 로그인 제한"));
    // The right password now learns nothing and costs nothing.
    ControlClient& late = Connect("127.0.0.2");
    late.SendLogin("kim,right");
    EXPECT_EQ(late.ReadLoginAnswer(), "kim,FALSE");
    EXPECT_EQ(PasswordVerificationCount() - before, c.limit);
    Stop();
  }
}

TEST_F(LoginSchedulingTest, AFullQueueAndTheDeadlineAnswerWithoutALookUp) {
  const struct {
    const char* name;
    LoginSchedulerOptions scheduling;
    int queued;  // checks of kim from 127.0.0.2 waiting before the refused one
    RelayStats::Counter RelayStats::*counter;
    const char* line;
  } cases[] = {
      {"a full queue", {.workers = 1, .max_waiting_per_id = 4, .deadline = 0ms}, 4, &RelayStats::logins_queue_full,
       "127.0.0.2 로그인 대기 초과: 확인 없이 거절 1건"},
      {"the deadline", {.workers = 1, .max_waiting_per_id = 8, .deadline = 300ms}, 0, &RelayStats::logins_deadline,
       "127.0.0.2 로그인 대기 시간 초과: 확인 없이 거절 1건"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Start({.throttle = {.failure_limit = 0}, .scheduling = c.scheduling});
    // 127.0.0.2 has had a check verified: the deadline falls on it.
    Connect("127.0.0.2").SendLogin("kim,wrong");
    ASSERT_TRUE(PollUntil([&] { return Order().size() == 1; }));
    HoldGate("127.0.0.4");  // the only worker is busy until the gate opens
    std::vector<ControlClient*> queued;
    for (int i = 0; i < c.queued; ++i) {
      queued.push_back(&Connect("127.0.0.2"));
      queued.back()->SendLogin("kim,wrong");
    }
    ASSERT_TRUE(PollUntil([&] { return Waiting("127.0.0.2") == static_cast<std::size_t>(c.queued); }));

    // Answered while the gate is still shut: no look-up was made for it.
    const std::uint64_t before = PasswordVerificationCount();
    ControlClient& refused = Connect("127.0.0.2");
    refused.SendLogin("kim,right");
    EXPECT_EQ(refused.ReadLoginAnswer(), "kim,FALSE");
    EXPECT_EQ(PasswordVerificationCount(), before);
    EXPECT_EQ((Stats().*c.counter).load(), 1u);
    EXPECT_TRUE(log_.WaitForLine(c.line));
    EXPECT_EQ(Order(), (std::vector<std::string>{"kim", "gate"}));

    // The checks that waited are made once the gate opens.
    OpenGate();
    for (ControlClient* client : queued) EXPECT_EQ(client->ReadLoginAnswer(), "kim,FALSE");
    EXPECT_EQ(PasswordVerificationCount() - before, static_cast<std::uint64_t>(c.queued));
    EXPECT_EQ(Waiting("127.0.0.2"), 0u);
    Stop();
  }
}

TEST_F(LoginSchedulingTest, TheQueueBoundIsPerIdSoAnotherUserOfTheAddressStillWaits) {
  Start({.throttle = {.failure_limit = 0}, .scheduling = {.workers = 1, .max_waiting_per_id = 2}});
  HoldGate("127.0.0.4");
  std::vector<ControlClient*> flood;
  for (int i = 1; i <= 3; ++i) {
    flood.push_back(&Connect("127.0.0.2"));
    flood.back()->SendLogin("kim,wrong");
    if (i <= 2) ASSERT_TRUE(PollUntil([&] { return Waiting("127.0.0.2") == static_cast<std::size_t>(i); }));
  }
  EXPECT_EQ(flood.back()->ReadLoginAnswer(), "kim,FALSE");  // the third of kim: refused
  EXPECT_EQ(Stats().logins_queue_full.load(), 1u);
  ControlClient& colleague = Connect("127.0.0.2");
  colleague.SendLogin("alice,\"alice pw\"");
  ASSERT_TRUE(PollUntil([&] { return Waiting("127.0.0.2") == 3; }));
  OpenGate();
  EXPECT_EQ(colleague.ReadLoginAnswer(), "alice,TRUE");
  EXPECT_EQ(Stats().logins_queue_full.load(), 1u);
}

// The order in which checks are looked up once the worker is free, with the
// gate held by `gate_source` and the checks queued one by one as given:
// each {source, "id,password"}.
struct QueuedCheck {
  const char* source;
  const char* text;
};

TEST_F(LoginSchedulingTest, TheLeastServedGoFirstByNetworkThenAddressThenId) {
  const struct {
    const char* name;
    const char* gate_source;
    std::vector<QueuedCheck> checks;
    std::vector<std::string> order;
  } cases[] = {
      // The gate's /16 and /24 have had one check: a fresh /16 goes first,
      // then within the busy /16 the fresh /24s, the oldest first.
      {"networks",
       "127.1.0.1",
       {{"127.1.0.2", "a1,x"}, {"127.1.1.3", "a2,x"}, {"127.1.2.4", "a3,x"}, {"127.2.0.1", "alice,x"}},
       {"gate", "alice", "a2", "a3", "a1"}},
      // One address: its ids take turns, the oldest first among equals.
      {"ids of one address",
       "127.0.0.9",
       {{"127.3.0.1", "x,1"}, {"127.3.0.1", "x,2"}, {"127.3.0.1", "x,3"}, {"127.3.0.1", "y,1"}},
       {"gate", "x", "y", "x", "x"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Start({.throttle = {.failure_limit = 0}, .scheduling = {.workers = 1}});
    HoldGate(c.gate_source);
    std::size_t queued = 0;
    for (const QueuedCheck& check : c.checks) {
      Connect(check.source).SendLogin(check.text);
      ++queued;
      // Sent one after another, so that they arrive in their order.
      ASSERT_TRUE(PollUntil([&] {
        std::set<std::string> sources;
        for (const QueuedCheck& other : c.checks) sources.insert(other.source);
        std::size_t waiting = 0;
        for (const std::string& source : sources) waiting += Waiting(source);
        return waiting == queued;
      }));
    }
    OpenGate();
    ASSERT_TRUE(PollUntil([&] { return Order().size() == c.order.size(); }));
    EXPECT_EQ(Order(), c.order);
    Stop();
  }
}

TEST_F(LoginSchedulingTest, AKnownLoginGoesBeforeStrangersAndABusyAccountIsBounded) {
  Start({.throttle = {.failure_limit = 0},
         .scheduling = {.workers = 1, .deadline = 1s, .max_successes_per_minute = 3}});
  // kim logs in from 127.4.0.1 once: that place is known to kim from now on.
  ControlClient& kim = Connect("127.4.0.1");
  kim.SendLogin("kim,right");
  EXPECT_EQ(kim.ReadLoginAnswer(), "kim,TRUE");

  // Strangers from fresh networks queue first; kim's network has had a
  // check and would come last, but a known login goes first.
  HoldGate("127.9.0.1");
  Connect("127.5.0.1").SendLogin("a,x");
  ASSERT_TRUE(PollUntil([&] { return Waiting("127.5.0.1") == 1; }));
  Connect("127.6.0.1").SendLogin("b,x");
  ASSERT_TRUE(PollUntil([&] { return Waiting("127.6.0.1") == 1; }));
  kim.SendLogin("kim,right");
  ASSERT_TRUE(PollUntil([&] { return Waiting("127.4.0.1") == 1; }));
  OpenGate();
  EXPECT_EQ(kim.ReadLoginAnswer(), "kim,TRUE");
  ASSERT_TRUE(PollUntil([&] { return Order().size() == 5; }));
  EXPECT_EQ(Order(), (std::vector<std::string>{"kim", "gate", "kim", "a", "b"}));

  // kim has passed twice; the third success reaches the bound, and the
  // next check of kim, from anywhere, waits for kim's successes to fade, is
  // passed over, and meets its deadline without a look-up.
  kim.SendLogin("kim,right");
  EXPECT_EQ(kim.ReadLoginAnswer(), "kim,TRUE");
  const std::uint64_t before = PasswordVerificationCount();
  ControlClient& elsewhere = Connect("127.7.0.1");
  elsewhere.SendLogin("kim,right");
  EXPECT_EQ(elsewhere.ReadLoginAnswer(), "kim,FALSE");
  EXPECT_EQ(PasswordVerificationCount(), before);
  EXPECT_EQ(Stats().logins_success_bound.load(), 1u);
  EXPECT_TRUE(log_.WaitForLine("127.7.0.1 로그인 과다(같은 아이디의 성공이 분당 한도 초과): 확인 없이 거절 1건"));
  EXPECT_EQ(Stats().logins_deadline.load(), 0u);
  // Another id is served as before.
  elsewhere.SendLogin("alice,\"alice pw\"");
  EXPECT_EQ(elsewhere.ReadLoginAnswer(), "alice,TRUE");
}

TEST_F(LoginSchedulingTest, TheDeadlineFallsOnlyOnSourcesThatHadTheirShare) {
  Start({.throttle = {.failure_limit = 0}, .scheduling = {.workers = 1, .deadline = 3s}});
  Connect("127.0.0.2").SendLogin("kim,wrong");  // 127.0.0.2 has had its share
  ASSERT_TRUE(PollUntil([&] { return Order().size() == 1; }));
  HoldGate("127.0.0.4");
  ControlClient& served = Connect("127.0.0.2");
  served.SendLogin("kim,wrong");
  ControlClient& fresh = Connect("127.8.0.1");
  fresh.SendLogin("alice,\"alice pw\"");
  ASSERT_TRUE(PollUntil([&] { return Waiting("127.0.0.2") == 1 && Waiting("127.8.0.1") == 1; }));
  EXPECT_EQ(served.ReadLoginAnswer(), "kim,FALSE");
  EXPECT_EQ(Stats().logins_deadline.load(), 1u);
  // The fresh source waits on (up to three deadlines) and is served.
  EXPECT_EQ(Waiting("127.8.0.1"), 1u);
  OpenGate();
  EXPECT_EQ(fresh.ReadLoginAnswer(), "alice,TRUE");
  EXPECT_EQ(Stats().logins_deadline.load(), 1u);
}

TEST_F(LoginSchedulingTest, ASuccessOnOnesOwnAccountLeavesTheFailuresOnAnother) {
  Start({.throttle = {.failure_limit = 3, .penalty = kLongPenalty}});
  ControlClient& client = Connect("127.0.0.2");
  const std::uint64_t before = PasswordVerificationCount();
  const struct {
    const char* text;
    const char* answer;
  } steps[] = {
      {"kim,guess-1", "kim,FALSE"},
      {"kim,guess-2", "kim,FALSE"},
      {"alice,\"alice pw\"", "alice,TRUE"},  // clears alice's failures, of which there are none
      {"kim,guess-3", "kim,FALSE"},          // the third failure: the penalty starts
      {"alice,\"alice pw\"", "alice,FALSE"},  // penalised: not looked up
      {"kim,right", "kim,FALSE"},
  };
  for (const auto& step : steps) {
    client.SendLogin(step.text);
    EXPECT_EQ(client.ReadLoginAnswer(), step.answer) << step.text;
  }
  EXPECT_EQ(PasswordVerificationCount() - before, 4u);
  EXPECT_TRUE(log_.WaitForLine("127.0.0.2 로그인 실패 반복: 600초 동안 로그인 제한"));
}

TEST_F(LoginSchedulingTest, NothingSentBehindARefusedJoinIsProcessed) {
  const struct {
    int require_login;
    const char* refused_join;
  } cases[] = {{1, "5,0"}, {2, "5,1"}};
  for (const auto& c : cases) {
    SCOPED_TRACE("REQUIRE_LOGIN " + std::to_string(c.require_login));
    Start({.throttle = {}, .require_login = c.require_login});
    ControlClient& client = Connect("127.0.0.2");
    const std::uint64_t before = PasswordVerificationCount();
    // One write: the refused join, a login that would pass, a host join.
    client.Send(TextFrame(CMD_JOIN_ROOM, c.refused_join) + TextFrame(CMD_LOGIN_CHECK, "kim,right") +
                TextFrame(CMD_JOIN_ROOM, "11,1"));
    EXPECT_TRUE(client.WaitClosed());
    EXPECT_TRUE(log_.WaitForLine("127.0.0.2 로그인 없이 5 번방 입장 거부"));
    ASSERT_TRUE(PollUntil([&] { return relay_->FServer().Connections() == 0; }));  // its thread is done

    EXPECT_TRUE(relay_->RoomsInUse().empty());
    EXPECT_EQ(PasswordVerificationCount(), before);
    EXPECT_TRUE(Order().empty());
    for (const std::string& line : log_.Lines()) EXPECT_EQ(line.find("11 번방"), std::string::npos) << line;
    Stop();
  }
}

}  // namespace
}  // namespace tarn
