/*
 * Works out how many connections and buffered bytes the process can afford. ReadProcessLimits
 * gathers the descriptor limit, the user's task limit and the cgroup's task limit, each task limit
 * with the tasks already running; MaxConnectionsWithin takes the smallest allowance among them.
 * The figures behind DefaultMaxConnections are read once and kept, so RaiseDescriptorLimit must be
 * called before the first use of ProcessLimitsAtStart. What cannot be read from /proc or the
 * cgroup files sets no task limit or counts as nothing running, rather than failing.
 */
#include "base/SystemLimits.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace tarn {
namespace {

constexpr std::uint64_t kDescriptorMargin = 64;
constexpr std::uint64_t kMaxDefaultBudget = std::uint64_t{1} << 30;
// Bit numbers in the CapEff mask.
constexpr int kCapSysAdmin = 21;
constexpr int kCapSysResource = 24;

std::uint64_t SoftDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  // Infinity becomes a finite 1048576, so that MaxConnectionsWithin can calculate with it.
  return limit.rlim_cur == RLIM_INFINITY ? std::uint64_t{1} << 20 : limit.rlim_cur;
}

// The first line of a small file, or nothing when it cannot be read.
std::optional<std::string> FirstLine(const std::string& path) {
  std::ifstream file(path);
  std::string line;
  if (!file || !std::getline(file, line)) return std::nullopt;
  return line;
}

std::optional<std::uint64_t> ReadNumber(std::string_view text) {
  // strtoull would turn "max" into 0, a limit of no tasks at all, so text that does not start with
  // a digit is no number.
  if (text.empty() || !std::isdigit(static_cast<unsigned char>(text.front()))) return std::nullopt;
  return std::strtoull(std::string(text).c_str(), nullptr, 10);
}

// The value of the field `name` ("Uid:") of a /proc status file, as text.
std::optional<std::string> StatusField(std::istream& status, std::string_view name) {
  std::string line;
  // Reads on from where the stream stands, so several fields of one file must be asked for in the
  // order they appear there.
  while (std::getline(status, line)) {
    if (line.starts_with(name)) return line.substr(name.size());
  }
  return std::nullopt;
}

// RLIMIT_NPROC does not hold for root, nor for a process with CAP_SYS_RESOURCE
// or CAP_SYS_ADMIN in effect.
bool ExemptFromTaskLimit() {
  if (::getuid() == 0) return true;
  std::ifstream status("/proc/self/status");
  const std::optional<std::string> caps = StatusField(status, "CapEff:");
  if (!caps) return false;
  // The mask is hexadecimal; strtoull skips the blank space left after the field's name.
  const std::uint64_t effective = std::strtoull(caps->c_str(), nullptr, 16);
  return (effective >> kCapSysAdmin & 1) != 0 || (effective >> kCapSysResource & 1) != 0;
}

// The tasks (threads) that processes of the real user `uid` run now.
std::uint64_t CountUserTasks(uid_t uid) {
  std::uint64_t tasks = 0;
  DIR* proc = ::opendir("/proc");
  if (!proc) return 0;
  while (const dirent* entry = ::readdir(proc)) {
    // Only the folders named by a number are processes.
    if (!std::isdigit(static_cast<unsigned char>(entry->d_name[0]))) continue;
    std::ifstream status(std::string("/proc/") + entry->d_name + "/status");
    const std::optional<std::string> ids = StatusField(status, "Uid:");
    // The line lists several ids, the real one first, and strtoul stops after it. A process that
    // ended since readdir has no readable status and is passed over.
    if (!ids || std::strtoul(ids->c_str(), nullptr, 10) != uid) continue;
    const std::optional<std::string> threads = StatusField(status, "Threads:");  // after Uid: in the file
    tasks += threads ? std::strtoull(threads->c_str(), nullptr, 10) : 1;
  }
  ::closedir(proc);
  return tasks;
}

// The tightest pids.max from the process's cgroup up to the hierarchy's root.
void ReadCgroupTasks(ProcessLimits& limits) {
  std::ifstream file("/proc/self/cgroup");
  std::stringstream text;
  text << file.rdbuf();
  const std::optional<std::string> folder = PidsCgroupFolder(text.str());
  if (!folder) return;
  // The walk upwards must stop at the mount point of the hierarchy the folder belongs to.
  const std::string root = folder->starts_with("/sys/fs/cgroup/pids") ? "/sys/fs/cgroup/pids" : "/sys/fs/cgroup";
  std::optional<std::uint64_t> least_room;
  // Limits hold at every level, so the one with the least room counts, not the one with the lowest
  // limit: 90 of 100 taken leaves 10, but a parent with 495 of 500 taken leaves 5 and is the one
  // reported.
  for (std::string level = *folder;; level = level.substr(0, level.rfind('/'))) {
    const std::optional<std::string> max = FirstLine(level + "/pids.max");
    const std::optional<std::uint64_t> limit = max ? ReadNumber(*max) : std::nullopt;  // "max": none
    if (limit) {
      const std::optional<std::string> current_text = FirstLine(level + "/pids.current");
      const std::uint64_t current = current_text ? ReadNumber(*current_text).value_or(0) : 0;
      // The current count may exceed the limit, for instance when the limit was lowered later; min
      // makes the room 0 instead of wrapping.
      const std::uint64_t room = *limit - std::min(*limit, current);
      if (!least_room || room < *least_room) {
        least_room = room;
        limits.cgroup_tasks_limit = limit;
        limits.cgroup_tasks = current;
      }
    }
    // Checked after reading, so the root's own files are looked at too.
    if (level.size() <= root.size()) break;
  }
}

// Tasks left under `limit` with `used` of them taken, less the headroom.
std::uint64_t TasksLeft(std::uint64_t limit, std::uint64_t used) {
  const std::uint64_t taken = used + kOwnTaskHeadroom;
  // Compared before subtracting, since the unsigned difference would wrap when too many tasks run
  // already.
  return limit > taken ? limit - taken : 0;
}

std::string TaskLimitText(const std::optional<std::uint64_t>& limit, std::uint64_t used) {
  if (!limit) return "no limit";
  return std::to_string(*limit) + " (" + std::to_string(used) + " running)";
}

}  // namespace

std::uint64_t RaiseDescriptorLimit() {
  rlimit limit{};
  // A process may raise its soft limit up to the hard one without privileges.
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);  // refused: the soft limit stays as it was
  }
  return SoftDescriptorLimit();
}

ProcessLimits ReadProcessLimits() {
  ProcessLimits limits;
  limits.descriptors = SoftDescriptorLimit();
  rlimit tasks{};
  // The count walks all of /proc, so it is made only when the limit exists and applies to this
  // process.
  if (::getrlimit(RLIMIT_NPROC, &tasks) == 0 && tasks.rlim_cur != RLIM_INFINITY && !ExemptFromTaskLimit()) {
    limits.user_tasks_limit = tasks.rlim_cur;
    limits.user_tasks = CountUserTasks(::getuid());
  }
  ReadCgroupTasks(limits);
  return limits;
}

std::uint64_t MaxConnectionsWithin(const ProcessLimits& limits) {
  const std::uint64_t descriptors = limits.descriptors;
  // 1024 descriptors give 960. Below 128 the half is larger, so 100 give 50 rather than 36.
  std::uint64_t most = std::max(descriptors / 2, descriptors - std::min(descriptors, kDescriptorMargin));
  if (limits.user_tasks_limit) most = std::min(most, TasksLeft(*limits.user_tasks_limit, limits.user_tasks));
  if (limits.cgroup_tasks_limit) most = std::min(most, TasksLeft(*limits.cgroup_tasks_limit, limits.cgroup_tasks));
  // ConnectionLimits takes 0 as no limit, so even with no room left the answer must be at least 1.
  return std::max<std::uint64_t>(most, 1);
}

const ProcessLimits& ProcessLimitsAtStart() {
  // Initialised by the first caller, with other threads waiting for it. Later calls see the same
  // figures, so connections opened since do not lower the result.
  static const ProcessLimits limits = ReadProcessLimits();
  return limits;
}

std::uint64_t DefaultMaxConnections() { return MaxConnectionsWithin(ProcessLimitsAtStart()); }

// Maps the text of /proc/self/cgroup to the folder holding the pids files. The line "4:pids:/a"
// gives /sys/fs/cgroup/pids/a at once, while "0::/a" gives /sys/fs/cgroup/a only if no pids line
// follows, since with both present the pids controller belongs to its own hierarchy.
std::optional<std::string> PidsCgroupFolder(std::string_view self_cgroup) {
  std::optional<std::string> unified;
  while (!self_cgroup.empty()) {
    const std::size_t end = std::min(self_cgroup.find('\n'), self_cgroup.size());
    const std::string_view line = self_cgroup.substr(0, end);
    // Also steps over the line end; min covers a last line without one.
    self_cgroup.remove_prefix(std::min(end + 1, self_cgroup.size()));
    // hierarchy-ID:controller-list:path
    const std::size_t first = line.find(':');
    const std::size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    const std::string_view controllers = line.substr(first + 1, second - first - 1);
    std::string path(line.substr(second + 1));
    // Otherwise the folder would end in a slash and the walk upwards would read the root twice.
    if (path == "/") path.clear();
    if (line.substr(0, first) == "0" && controllers.empty()) {
      unified = "/sys/fs/cgroup" + path;
      continue;
    }
    // One hierarchy may carry several controllers, separated by commas, so whole names are
    // compared.
    for (std::string_view rest = controllers; !rest.empty();) {
      const std::size_t comma = std::min(rest.find(','), rest.size());
      if (rest.substr(0, comma) == "pids") return "/sys/fs/cgroup/pids" + path;
      rest.remove_prefix(std::min(comma + 1, rest.size()));
    }
  }
  return unified;
}

std::string DescribeProcessLimits(const ProcessLimits& limits) {
  return "descriptors " + std::to_string(limits.descriptors) + ", tasks of the user " +
         TaskLimitText(limits.user_tasks_limit, limits.user_tasks) + ", tasks of the cgroup " +
         TaskLimitText(limits.cgroup_tasks_limit, limits.cgroup_tasks);
}

std::uint64_t DefaultMaxBufferedBytes() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page_size = ::sysconf(_SC_PAGESIZE);
  // sysconf answers -1 for a value it cannot tell.
  if (pages <= 0 || page_size <= 0) return kMaxDefaultBudget;
  // 2 GiB of memory gives 512 MiB; from 4 GiB up the cap holds.
  return std::min(kMaxDefaultBudget, static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size) / 4);
}

}  // namespace tarn
