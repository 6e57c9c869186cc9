/*
 * Derives default limits from the descriptor limit and the physical memory. RaiseDescriptorLimit
 * should run before DefaultMaxConnections, which reads the soft limit afresh at each call.
 */
#include "SystemLimits.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>

namespace tarn {
namespace {

constexpr std::uint64_t kDescriptorMargin = 64;
constexpr std::uint64_t kMaxDefaultBudget = std::uint64_t{1} << 30;

std::uint64_t SoftDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  // Infinity becomes a finite 1048576, so that callers can calculate with it.
  return limit.rlim_cur == RLIM_INFINITY ? std::uint64_t{1} << 20 : limit.rlim_cur;
}

}  // namespace

std::uint64_t RaiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);  // refused: the soft limit stays as it was
  }
  return SoftDescriptorLimit();
}

std::uint64_t DefaultMaxConnections() {
  const std::uint64_t descriptors = SoftDescriptorLimit();
  // 1024 descriptors give 960. Below 128 the half is larger, so 100 give 50 rather than 36.
  return std::max(descriptors / 2, descriptors - std::min(descriptors, kDescriptorMargin));
}

std::uint64_t DefaultMaxBufferedBytes() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page_size = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page_size <= 0) return kMaxDefaultBudget;
  // 2 GiB of memory gives 512 MiB; from 4 GiB up the cap holds.
  return std::min(kMaxDefaultBudget, static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size) / 4);
}

}  // namespace tarn
