#include "metrics/ProcessMetrics.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <ctime>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace tarn {
namespace {

// The fields of /proc/self/stat after the command's name (which may hold
// spaces and parentheses, so it is skipped up to its last ')'): the first
// one is the state, field 3 of proc(5).
std::vector<std::string> StatFields() {
  std::ifstream file("/proc/self/stat");
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const auto name_end = text.rfind(')');
  if (name_end == std::string::npos) return {};
  std::istringstream rest(text.substr(name_end + 1));
  return {std::istream_iterator<std::string>(rest), std::istream_iterator<std::string>()};
}

// proc(5)'s field `number` (1-based) out of StatFields(), as a number.
std::optional<double> StatField(const std::vector<std::string>& fields, std::size_t number) {
  const std::size_t index = number - 3;
  if (number < 3 || index >= fields.size()) return std::nullopt;
  try {
    return std::stod(fields[index]);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

double Seconds(const timespec& time) { return static_cast<double>(time.tv_sec) + time.tv_nsec / 1e9; }

// Entries of /proc/self/fd, less the one that reads it.
std::optional<double> OpenDescriptors() {
  DIR* folder = ::opendir("/proc/self/fd");
  if (folder == nullptr) return std::nullopt;
  double count = 0;
  while (const dirent* entry = ::readdir(folder)) {
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(folder);
  return count - 1;
}

}  // namespace

ProcessFigures ReadProcessFigures() {
  ProcessFigures figures;
  const std::vector<std::string> stat = StatFields();
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const double page = static_cast<double>(::sysconf(_SC_PAGESIZE));
  const auto user = StatField(stat, 14), system = StatField(stat, 15);
  if (user && system && ticks > 0) figures.cpu_seconds = (*user + *system) / ticks;
  if (const auto vsize = StatField(stat, 23)) figures.virtual_memory_bytes = *vsize;
  if (const auto rss = StatField(stat, 24); rss && page > 0) figures.resident_memory_bytes = *rss * page;
  // The start is counted in ticks since boot; the boot time itself comes from
  // the clocks, not from /proc/stat, which ProcSubset=pid hides.
  timespec now{}, since_boot{};
  if (const auto start = StatField(stat, 22);
      start && ticks > 0 && ::clock_gettime(CLOCK_REALTIME, &now) == 0 &&
      ::clock_gettime(CLOCK_BOOTTIME, &since_boot) == 0) {
    figures.start_time_seconds = Seconds(now) - Seconds(since_boot) + *start / ticks;
  }
  figures.open_fds = OpenDescriptors();
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    figures.max_fds = static_cast<double>(limit.rlim_cur);
  }
  return figures;
}

}  // namespace tarn
