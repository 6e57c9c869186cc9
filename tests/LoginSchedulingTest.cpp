// The turns of login checks on Tarn_Server, over real sockets and a real
// Remote.db: one check at a time per source address, so that a burst meets
// the penalty exactly at its limit; the queue bound and the deadline; the
// addresses taking turns; a success that clears only its own id; and a
// refused join that ends the connection before anything behind it is read.
// Verifications are counted with PasswordVerificationCount, never timed.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CapturingLogSink.h"
#include "ChildProcess.h"
#include "ControlClient.h"
#include "ControlProtocol.h"
#include "ControlRelay.h"
#include "PasswordHash.h"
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
        log_, [this](const std::string& id, const std::string& password) { return Check(id, password); },
        RelayLimits{}, "CP949", std::move(policy));
    relay_->FServer().AddBinding(0);
    relay_->FServer().SetActive(true);
  }
  void Stop() {
    OpenGate();
    clients_.clear();
    relay_.reset();
    log_.Clear();
    order_.clear();
    gate_entered_ = gate_open_ = false;
  }

  // The relay's login check: the store, except the id "gate", which waits
  // until the test opens the gate and then fails. Records the ids in the
  // order they were looked up.
  bool Check(const std::string& id, const std::string& password) {
    std::unique_lock lock(mutex_);
    order_.push_back(id);
    if (id != "gate") {
      lock.unlock();
      return store_.CheckLogin(id, password);
    }
    gate_entered_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return gate_open_; });
    return false;
  }
  // Sends the check "gate" from `source` and waits until it holds its turn.
  void HoldGate(const std::string& source) {
    Connect(source).SendLogin("gate,x");
    std::unique_lock lock(mutex_);
    ASSERT_TRUE(changed_.wait_for(lock, kPatience, [this] { return gate_entered_; }));
  }
  void OpenGate() {
    std::lock_guard lock(mutex_);
    gate_open_ = true;
    changed_.notify_all();
  }
  std::vector<std::string> Order() {
    std::lock_guard lock(mutex_);
    return order_;
  }

  // A greeted client from `source`, kept until Stop.
  ControlClient& Connect(const std::string& source) {
    clients_.push_back(std::make_unique<ControlClient>(relay_->FServer().BindingPort(), source));
    return *clients_.back();
  }
  std::size_t Waiting(const std::string& address) const { return relay_->LoginTurns().Waiting(address); }
  RelayStats& Stats() { return relay_->FServer().Stats(); }

  std::string folder_;
  UserStore store_;
  test::CapturingLogSink log_;
  std::unique_ptr<ControlRelay> relay_;
  std::vector<std::unique_ptr<ControlClient>> clients_;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> order_;
  bool gate_entered_ = false;
  bool gate_open_ = false;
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
    int queued;  // checks of 127.0.0.2 waiting before the refused one
    RelayStats::Counter RelayStats::*counter;
    const char* line;
  } cases[] = {
      {"a full queue", {.workers = 1, .max_waiting_per_address = 4, .deadline = 0ms}, 4,
       &RelayStats::logins_queue_full, "127.0.0.2 로그인 대기 초과: 확인 없이 거절 1건"},
      {"the deadline", {.workers = 1, .max_waiting_per_address = 8, .deadline = 300ms}, 0,
       &RelayStats::logins_deadline, "127.0.0.2 로그인 대기 시간 초과: 확인 없이 거절 1건"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Start({.throttle = {.failure_limit = 0}, .scheduling = c.scheduling});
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
    EXPECT_EQ(Order(), std::vector<std::string>{"gate"});

    // The checks that waited are made once the gate opens.
    OpenGate();
    for (ControlClient* client : queued) EXPECT_EQ(client->ReadLoginAnswer(), "kim,FALSE");
    EXPECT_EQ(PasswordVerificationCount() - before, static_cast<std::uint64_t>(c.queued));
    EXPECT_EQ(Waiting("127.0.0.2"), 0u);
    Stop();
  }
}

TEST_F(LoginSchedulingTest, AddressesTakeTurnsSoAnHonestCheckIsTakenWithinTheNextRound) {
  Start({.throttle = {.failure_limit = 0}, .scheduling = {.workers = 1}});
  HoldGate("127.0.0.2");
  // 127.0.0.4 queues three checks, then 127.0.0.2 seven more behind its
  // gate, then the honest 127.0.0.3 one.
  // Each check comes on a connection (and thread) of its own: the next is
  // sent once the one before waits, so that they queue in their order.
  const auto queue = [&](const std::string& source, const std::string& prefix, int count) {
    for (int i = 1; i <= count; ++i) {
      Connect(source).SendLogin(prefix + std::to_string(i) + ",wrong");
      ASSERT_TRUE(PollUntil([&] { return Waiting(source) == static_cast<std::size_t>(i); }));
    }
  };
  queue("127.0.0.4", "a", 3);
  queue("127.0.0.2", "h", 7);
  ControlClient& honest = Connect("127.0.0.3");
  honest.SendLogin("alice,\"alice pw\"");
  ASSERT_TRUE(PollUntil([&] { return Waiting("127.0.0.3") == 1; }));

  OpenGate();
  EXPECT_EQ(honest.ReadLoginAnswer(), "alice,TRUE");
  ASSERT_TRUE(PollUntil([&] { return Order().size() == 12; }));
  // One turn for each address in the order they came to wait: the honest
  // check waits for one check of 127.0.0.4 only, however many are queued.
  EXPECT_EQ(Order(), (std::vector<std::string>{"gate", "a1", "alice", "h1", "a2", "h2", "a3", "h3", "h4", "h5", "h6",
                                               "h7"}));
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
