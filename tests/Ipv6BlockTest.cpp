// The /64s of one IPv6 /48 counted as one network by the login penalty and
// the login turns, over real sockets from many IPv6 sources. Run by ctest
// inside a network namespace of its own (unshare -rn) whose loopback holds
// 2001:db8:1:N::1 for N from 0 to ff (256 /64s of the /48 2001:db8:1::/48)
// and 2001:db8:2::1, 2001:db8:9::1 (two other /48s); outside one, skipped.
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "CapturingLogSink.h"
#include "ChildProcess.h"
#include "ControlClient.h"
#include "ControlRelay.h"
#include "GatedLoginCheck.h"
#include "store/PasswordHash.h"
#include "PollUntil.h"
#include "UserStore.h"
#include "limits/SourceKey.h"

namespace tarn {
namespace {

using namespace test;

constexpr std::chrono::seconds kLongPenalty{600};

// 2001:db8:1:N::1, one address of each of the /48's 256 /64s.
std::string BlockAddress(int n) {
  char text[32];
  std::snprintf(text, sizeof text, "2001:db8:1:%x::1", n);
  return text;
}

bool HasAddress(const std::string& wanted) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return false;
  bool found = false;
  for (ifaddrs* item = list; item != nullptr && !found; item = item->ifa_next) {
    if (item->ifa_addr == nullptr || item->ifa_addr->sa_family != AF_INET6) continue;
    char text[64];
    ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(item->ifa_addr)->sin6_addr, text, sizeof text);
    found = wanted == text;
  }
  ::freeifaddrs(list);
  return found;
}

class Ipv6BlockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HasAddress(BlockAddress(0xff)) || !HasAddress("2001:db8:2::1") || !HasAddress("2001:db8:9::1")) {
      GTEST_SKIP() << "needs the namespace that ctest sets up (2001:db8:1:N::1 on the loopback)";
    }
    folder_ = MakeTempFolder();
    store_.OpenStore(folder_ + "/Remote.db");
    store_.AddUser({.user_id = "kim", .allow_use = "1", .untildate = "29991231"}, "right");
  }
  void TearDown() override {
    gate_.Open();
    clients_.clear();
    relay_.reset();
    if (!folder_.empty()) {
      store_.CloseStore();
      std::filesystem::remove_all(folder_);
    }
  }

  void Start(LoginPolicy policy) {
    RelayLimits limits;
    limits.listen_address = "::";
    relay_ = std::make_unique<ControlRelay>(
        log_, [this](const std::string& id, const std::string& password) { return gate_.Check(id, password); }, limits,
        "CP949", std::move(policy));
    relay_->FServer().AddBinding(0);
    relay_->FServer().SetActive(true);
  }
  std::vector<std::string> Order() { return gate_.Order(); }
  ControlClient& Connect(const std::string& source) {
    clients_.push_back(
        std::make_unique<ControlClient>(TestClient::ConnectTo("::1", relay_->FServer().BindingPort(), source)));
    return *clients_.back();
  }
  std::size_t Waiting(const std::string& address) const {
    return relay_->LoginTurns().Waiting(SourceKey(address, kDefaultIpv6PrefixLength));
  }

  std::string folder_;
  UserStore store_;
  GatedLoginCheck gate_{store_};  // before the relay, whose threads call it
  CapturingLogSink log_;
  std::unique_ptr<ControlRelay> relay_;
  std::vector<std::unique_ptr<ControlClient>> clients_;
};

TEST_F(Ipv6BlockTest, The64sOfOne48ArePenalisedAsOneBlock) {
  Start({.throttle = {.failure_limit = 5, .penalty = kLongPenalty}, .block_failure_limit = 50});
  const std::uint64_t before = PasswordVerificationCount();
  // One guess from each /64: no source comes near its own limit.
  for (int n = 0; n < 256; ++n) {
    ControlClient& guesser = Connect(BlockAddress(n));
    guesser.SendLogin("kim,wrong");
    EXPECT_EQ(guesser.ReadLoginAnswer(), "kim,FALSE");
  }
  EXPECT_EQ(PasswordVerificationCount() - before, 50u);
  EXPECT_TRUE(log_.WaitForLine("2001:db8:1::/48 로그인 실패 반복: 600초 동안 로그인 제한"));
  // Another /48 is not touched.
  ControlClient& other = Connect("2001:db8:2::1");
  other.SendLogin("kim,right");
  EXPECT_EQ(other.ReadLoginAnswer(), "kim,TRUE");
}

TEST_F(Ipv6BlockTest, The64sOfOne48TakeTheTurnsOfOneNetwork) {
  Start({.throttle = {.failure_limit = 0}, .block_failure_limit = 0, .scheduling = {.workers = 1}});
  Connect("2001:db8:9::1").SendLogin("gate,x");
  ASSERT_TRUE(PollUntil([&] { return Order().size() == 1; }));
  // Ten /64s of one /48 queue a check each, then one of another /48.
  for (int n = 0; n < 10; ++n) {
    Connect(BlockAddress(n)).SendLogin("a" + std::to_string(n) + ",x");
    ASSERT_TRUE(PollUntil([&] { return Waiting(BlockAddress(n)) == 1; }));
  }
  Connect("2001:db8:2::1").SendLogin("b,x");
  ASSERT_TRUE(PollUntil([&] { return Waiting("2001:db8:2::1") == 1; }));
  gate_.Open();
  ASSERT_TRUE(PollUntil([&] { return Order().size() == 12; }));
  // Once the /48 has had one turn, the other /48 goes before its next nine.
  EXPECT_EQ(Order(),
            (std::vector<std::string>{"gate", "a0", "b", "a1", "a2", "a3", "a4", "a5", "a6", "a7", "a8", "a9"}));
}

}  // namespace
}  // namespace tarn
