// The counting behind the connection limits: the limiter's admissions and
// evictions, and the default of MAX_CONNECTIONS under the machine's
// descriptor and task limits.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/SystemLimits.h"
#include "limits/ConnectionLimiter.h"

namespace tarn {
namespace {

TEST(ConnectionLimiter, EvictionsLetConnectionsPastTheLimitOnlyWhileTheyAreUnderWay) {
  // A per-address limit of 0 means none, which lets one address be admitted again and again in the
  // loop below.
  ConnectionLimiter limiter({.max_connections = 2, .max_connections_per_address = 0});
  EXPECT_EQ(limiter.Admit("127.0.0.1"), Refusal::kNone);
  EXPECT_EQ(limiter.Admit("127.0.0.2"), Refusal::kNone);
  EXPECT_EQ(limiter.Admit("127.0.0.3"), Refusal::kTooManyInAll);

  for (std::size_t i = 0; i < ConnectionLimiter::kMaxEvictions; ++i) {
    EXPECT_EQ(limiter.AdmitEvicting("127.0.0.3"), Refusal::kNone) << i;
  }
  // Each connection admitted by eviction counts at once, although the one it replaces has not
  // ended yet; hence the limit of 2 plus the evictions under way.
  EXPECT_EQ(limiter.Connections(), 2 + ConnectionLimiter::kMaxEvictions);
  // A flood cannot push the count further while those are under way...
  EXPECT_EQ(limiter.AdmitEvicting("127.0.0.4"), Refusal::kTooManyInAll);
  EXPECT_EQ(limiter.Connections(), 2 + ConnectionLimiter::kMaxEvictions);

  // ...and one ended connection makes room for one more.
  limiter.ReleaseEvicted("127.0.0.1");
  EXPECT_EQ(limiter.Evictions(), ConnectionLimiter::kMaxEvictions - 1);
  // The release took one off both counts, but the total is still above 2, so a plain admission
  // fails while the freed eviction can be used again.
  EXPECT_EQ(limiter.Admit("127.0.0.4"), Refusal::kTooManyInAll);
  EXPECT_EQ(limiter.AdmitEvicting("127.0.0.4"), Refusal::kNone);

  // Once every eviction has ended, the count is back at the limit.
  limiter.ReleaseEvicted("127.0.0.2");
  for (std::size_t i = 1; i < ConnectionLimiter::kMaxEvictions; ++i) limiter.ReleaseEvicted("127.0.0.3");
  EXPECT_EQ(limiter.Evictions(), 0u);
  EXPECT_EQ(limiter.Connections(), 2u);
  EXPECT_EQ(limiter.Admit("127.0.0.5"), Refusal::kTooManyInAll);
}

// The evictions come in two shares of kMaxEvictions each. A block that already holds many
// connections can use only the first; the second is kept for addresses whose block holds few, so
// the highest total is 32 plus both shares.
TEST(ConnectionLimiter, ACrowdKeepingTheEvictionsBusyLeavesEvictionsForNewcomersOfLightBlocks) {
  ConnectionLimiter limiter({.max_connections = 32, .max_connections_per_address = 0});
  for (int i = 0; i < 32; ++i) EXPECT_EQ(limiter.Admit("127.1.0." + std::to_string(i)), Refusal::kNone);
  // The crowd's block, 127.1.0.0/24, takes every eviction of its own.
  for (std::size_t i = 0; i < ConnectionLimiter::kMaxEvictions; ++i) {
    EXPECT_EQ(limiter.AdmitEvicting("127.1.0.200"), Refusal::kNone) << i;
  }
  EXPECT_EQ(limiter.AdmitEvicting("127.1.0.201"), Refusal::kTooManyInAll);
  // A newcomer of a block holding nothing still gets in, and its block as
  // long as it stays light; then the second share is spent too.
  for (std::size_t i = 0; i < ConnectionLimiter::kMaxEvictions; ++i) {
    const std::string address = "127." + std::to_string(2 + i) + ".0.1";
    EXPECT_EQ(limiter.AdmitEvicting(address), Refusal::kNone) << address;
  }
  EXPECT_EQ(limiter.AdmitEvicting("127.99.0.1"), Refusal::kTooManyInAll);
  EXPECT_EQ(limiter.Connections(), 32 + 2 * ConnectionLimiter::kMaxEvictions);
}

TEST(ConnectionLimiter, AnEvictionStillHonoursTheAddressLimit) {
  ConnectionLimiter limiter({.max_connections = 1, .max_connections_per_address = 1});
  EXPECT_EQ(limiter.Admit("127.0.0.1"), Refusal::kNone);
  // The limit for the address is reported and not the full total, and the refusal uses up no
  // eviction.
  EXPECT_EQ(limiter.AdmitEvicting("127.0.0.1"), Refusal::kTooManyFromAddress);
  EXPECT_EQ(limiter.Evictions(), 0u);
  EXPECT_EQ(limiter.AdmitEvicting("127.0.0.2"), Refusal::kNone);
  // Taken back when nobody could be ended after all.
  limiter.ReleaseEvicted("127.0.0.2");
  EXPECT_EQ(limiter.Connections(), 1u);
  EXPECT_EQ(limiter.Evictions(), 0u);
}

// The result is the smallest of what descriptors, user tasks and cgroup tasks allow. Of 1024
// descriptors 64 are set aside, which leaves 960; of 100 that would leave only 36, so half of
// them, 50, is used.
TEST(SystemLimits, TheDefaultOfMaxConnectionsRespectsDescriptorsAndTasks) {
  struct Case {
    const char* what;
    // The cases name only the fields they need; a task limit left out counts as no limit.
    ProcessLimits limits;
    std::uint64_t expected;
  };
  const std::vector<Case> cases = {
      {"descriptors alone, less 64", {.descriptors = 1024}, 960},
      {"few descriptors: half of them", {.descriptors = 100}, 50},
      {"the user's task limit, less the tasks running and the headroom",
       {.descriptors = 65536, .user_tasks_limit = 4096, .user_tasks = 100},
       4096 - 100 - kOwnTaskHeadroom},
      {"a task limit far above the descriptors",
       {.descriptors = 1024, .user_tasks_limit = 1'000'000, .user_tasks = 10},
       960},
      {"the cgroup's pids.max",
       {.descriptors = 65536, .cgroup_tasks_limit = 512, .cgroup_tasks = 20},
       512 - 20 - kOwnTaskHeadroom},
      {"the tightest of all",
       {.descriptors = 65536, .user_tasks_limit = 4096, .user_tasks = 100, .cgroup_tasks_limit = 1000,
        .cgroup_tasks = 10},
       1000 - 10 - kOwnTaskHeadroom},
      {"tasks used up: 1, never 0 (no limit)",
       {.descriptors = 65536, .user_tasks_limit = 100, .user_tasks = 90},
       1},
      {"no descriptor to spare either", {.descriptors = 0}, 1},
  };
  for (const Case& c : cases) EXPECT_EQ(MaxConnectionsWithin(c.limits), c.expected) << c.what;
}

// A line listing the pids controller, alone or among others as in "devices,pids", leads to the
// folder below /sys/fs/cgroup/pids and wins over a "0::" line. With "0::" alone the path goes
// directly below /sys/fs/cgroup, and the root "/" adds no trailing slash. With neither there is no
// folder.
TEST(SystemLimits, ThePidsCgroupFolderComesFromProcSelfCgroup) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"0::/system.slice/tarn-server.service\n", "/sys/fs/cgroup/system.slice/tarn-server.service"},
      {"0::/\n", "/sys/fs/cgroup"},
      {"12:pids:/user.slice/user-1000.slice\n4:memory:/user.slice\n0::/user.slice\n",
       "/sys/fs/cgroup/pids/user.slice/user-1000.slice"},
      {"5:cpu,cpuacct:/\n3:devices,pids:/docker/abc\n", "/sys/fs/cgroup/pids/docker/abc"},
      {"4:memory:/x\n1:name=systemd:/", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, folder] : cases) EXPECT_EQ(PidsCgroupFolder(text), folder) << text;
}

// The limits of the machine running the test are unknown, so only lower bounds are checked on
// them; the wording is checked on fixed values.
TEST(SystemLimits, TheLimitsReadHereAreDescribedInOneLine) {
  const ProcessLimits limits = ReadProcessLimits();
  EXPECT_GT(limits.descriptors, 0u);
  EXPECT_GE(MaxConnectionsWithin(limits), 1u);
  EXPECT_EQ(DescribeProcessLimits({.descriptors = 1024, .user_tasks_limit = 4096, .user_tasks = 312}),
            "descriptors 1024, tasks of the user 4096 (312 running), tasks of the cgroup no limit");
}

}  // namespace
}  // namespace tarn
