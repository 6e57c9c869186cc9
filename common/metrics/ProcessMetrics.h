// The figures of this process that every Prometheus exporter gives under the
// standard process_* names, read from /proc/self at scrape time. Only the
// process's own /proc entries are read, so they can be read under
// ProtectProc=invisible and ProcSubset=pid.
//
// Thread safety: keeps no state; safe from several threads at once.
#pragma once

#include <optional>

namespace tarn {

struct ProcessFigures {
  std::optional<double> start_time_seconds;  // since the Unix epoch
  std::optional<double> resident_memory_bytes;
  std::optional<double> virtual_memory_bytes;
  std::optional<double> cpu_seconds;  // user and system time together
  std::optional<double> open_fds;
  std::optional<double> max_fds;  // the soft limit of descriptors
};

// Reads the figures now; a figure that cannot be read is left out.
ProcessFigures ReadProcessFigures();

}  // namespace tarn
