/*
 * Takes its figures from text files under /proc and from getrusage. Each call opens its file
 * afresh, so nothing is kept between calls and a figure is as new as the call. A file that cannot
 * be opened is not tested for on its own: the first read from it fails, and that ends in an empty
 * optional or a fallback text. WaitForThreadCount polls through StatusField, and OwnCpuSeconds
 * adds up the two getrusage figures.
 */
#include "ProcessProbe.h"

#include <sys/resource.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace tarn::bench {
namespace {

std::string ProcPath(int pid, const char* leaf) { return "/proc/" + std::to_string(pid) + "/" + leaf; }

// The value after "model name\t: " in /proc/cpuinfo.
std::string CpuModel() {
  std::ifstream info("/proc/cpuinfo");
  std::string line;
  while (std::getline(info, line)) {
    if (line.rfind("model name", 0) == 0) {
      const auto colon = line.find(':');
      if (colon != std::string::npos) return line.substr(line.find_first_not_of(' ', colon + 1));
    }
  }
  return "unknown CPU";
}

// User plus system time of getrusage(`who`), in seconds.
double UsageSeconds(int who) {
  rusage usage{};
  ::getrusage(who, &usage);
  // Seconds and microseconds are summed apart, then joined: 1 s 600000 us of user and 2 s 700000
  // us of system time give 3 + 1.3 = 4.3.
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

}  // namespace

std::optional<double> CpuSeconds(int pid) {
  std::ifstream stat(ProcPath(pid, "stat"));
  std::string text;
  if (!std::getline(stat, text)) return std::nullopt;
  // The command name may hold blanks and brackets: fields start after the last ')'.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(text.substr(close + 2));
  std::vector<std::string> values;
  for (std::string value; fields >> value;) values.push_back(value);
  // Field 3 (state) is values[0]; utime is field 14, stime field 15.
  if (values.size() < 13) return std::nullopt;
  // Field n is values[n - 3], hence 11 and 12. Both count clock ticks: at 100 ticks a second, 250
  // ticks make 2.5 s.
  const double ticks = std::stod(values[11]) + std::stod(values[12]);
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

std::optional<long> StatusField(int pid, const std::string& name) {
  std::ifstream status(ProcPath(pid, "status"));
  std::string line;
  const std::string prefix = name + ":";
  while (std::getline(status, line)) {
    // The colon in the prefix keeps a name from matching a longer one that starts alike. stol
    // skips the blanks before the number and stops at the unit, so "VmRSS:   1234 kB" gives 1234.
    if (line.rfind(prefix, 0) == 0) return std::stol(line.substr(prefix.size()));
  }
  return std::nullopt;
}

bool ResetPeakRss(int pid) {
  std::ofstream clear_refs(ProcPath(pid, "clear_refs"));
  clear_refs << "5";
  // The stream holds the "5" back until it is flushed; only then does the kernel's refusal show in
  // the stream's state, which the return value reads.
  clear_refs.flush();
  return static_cast<bool>(clear_refs);
}

bool WaitForThreadCount(int pid, long threads, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    const std::optional<long> running = StatusField(pid, "Threads");
    // A process that is gone counts as success. The count is read before the clock, so even a
    // time-out of 0 looks once.
    if (!running || *running <= threads) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::optional<double> MachineBusySeconds() {
  std::ifstream stat("/proc/stat");
  std::string name;
  stat >> name;
  // The first line sums all cores. When the file cannot be opened, the name stays empty and fails
  // this test too.
  if (name != "cpu") return std::nullopt;
  // user nice system idle iowait irq softirq steal: all but idle and iowait count.
  std::vector<double> ticks;
  // The size is tested before the read, so the loop stops after eight values. The guest columns
  // that follow are left out, as Linux already counts them in user and nice.
  for (double value; ticks.size() < 8 && stat >> value;) ticks.push_back(value);
  if (ticks.size() < 8) return std::nullopt;
  const double busy = ticks[0] + ticks[1] + ticks[2] + ticks[5] + ticks[6] + ticks[7];
  return busy / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double OwnCpuSeconds() { return SelfCpuSeconds() + ChildrenCpuSeconds(); }

double SelfCpuSeconds() { return UsageSeconds(RUSAGE_SELF); }

double ChildrenCpuSeconds() { return UsageSeconds(RUSAGE_CHILDREN); }

std::string MachineSummary() {
  utsname system{};
  ::uname(&system);
  return std::to_string(std::thread::hardware_concurrency()) + " cores (nproc), " + CpuModel() + ", Linux " +
         system.release;
}

}  // namespace tarn::bench
