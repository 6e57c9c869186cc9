// What the machine allows the process, for the defaults of the relay limits.
// Safe from any thread; RaiseDescriptorLimit changes the process's limit and
// is meant for the start of main().
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarn {

// Raises the soft limit on open descriptors to the hard one. Returns the soft
// limit in force afterwards (unchanged when the raise is refused).
std::uint64_t RaiseDescriptorLimit();

// The limits that bound how many connections the process can serve: one
// descriptor and one thread (a task) each.
struct ProcessLimits {
  std::uint64_t descriptors = 0;  // the soft RLIMIT_NOFILE
  // RLIMIT_NPROC where it applies (none: unlimited, or the process is exempt
  // as root or with CAP_SYS_RESOURCE / CAP_SYS_ADMIN). It counts every task
  // of the user, in all its processes: `user_tasks` of them run already.
  std::optional<std::uint64_t> user_tasks_limit;
  std::uint64_t user_tasks = 0;
  // The tightest pids.max of the process's cgroup and its ancestors (none:
  // "max" everywhere, or no pids controller), with that cgroup's
  // pids.current.
  std::optional<std::uint64_t> cgroup_tasks_limit;
  std::uint64_t cgroup_tasks = 0;
};

// Reads the limits in force now (a walk over /proc when RLIMIT_NPROC
// applies: meant for the start, not for every connection).
ProcessLimits ReadProcessLimits();
// ReadProcessLimits() as it was at the first call (in main, after
// RaiseDescriptorLimit), so that every default taken from it agrees.
const ProcessLimits& ProcessLimitsAtStart();

// Threads the program keeps besides one per connection (the UI, accept, log,
// metrics and Qt threads, and the connections let in while others that made
// room for them end), left free under a task limit.
inline constexpr std::uint64_t kOwnTaskHeadroom = 64;

// The default of MAX_CONNECTIONS under `limits`: the soft descriptor limit
// less a margin of 64 (the listening socket, the log, the user store, the
// libraries; at least half of it), and no more than the tasks left under
// either task limit less kOwnTaskHeadroom. Never 0 (which would mean no
// limit): at least 1.
std::uint64_t MaxConnectionsWithin(const ProcessLimits& limits);

// MaxConnectionsWithin(ProcessLimitsAtStart()).
std::uint64_t DefaultMaxConnections();

// The folder of the pids controller's files for the cgroup that a
// /proc/self/cgroup text names: cgroup v2's "0::/path" gives
// "/sys/fs/cgroup/path", v1's "N:pids:/path" "/sys/fs/cgroup/pids/path" (v1
// first when both are present); none when neither is there.
std::optional<std::string> PidsCgroupFolder(std::string_view self_cgroup);

// "descriptors 1024, tasks 4096 for the user (312 running), cgroup pids.max
// none": how the limits read, for the line that the programs log at start.
std::string DescribeProcessLimits(const ProcessLimits& limits);

// The default of MAX_BUFFERED_BYTES: a quarter of the physical memory, at
// most 1 GiB.
std::uint64_t DefaultMaxBufferedBytes();

}  // namespace tarn
