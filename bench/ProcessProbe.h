// What the kernel says about a server process: CPU time, memory and threads,
// read from /proc. Safe from any thread (no state).
#pragma once

#include <optional>
#include <string>

namespace tarn::bench {

// User plus system CPU time that process `pid` has used so far, in seconds
// (/proc/PID/stat). Nothing when the process is gone.
std::optional<double> CpuSeconds(int pid);

// A numeric field of /proc/PID/status ("VmRSS", "VmHWM" in KiB; "Threads" a
// count). Nothing when the process or the field is missing.
std::optional<long> StatusField(int pid, const std::string& name);

// Resets the process's peak RSS (VmHWM) to its current RSS, as writing 5 to
// /proc/PID/clear_refs does. False when the kernel refuses.
bool ResetPeakRss(int pid);

// Waits up to `timeout_ms` until process `pid` runs at most `threads`
// threads, so that the connections of a scenario are over before the next
// one starts. False on time-out.
bool WaitForThreadCount(int pid, long threads, int timeout_ms);

// CPU time that all processes of the machine together have used so far, in
// seconds (the "cpu" line of /proc/stat). Nothing when it cannot be read.
std::optional<double> MachineBusySeconds();

// CPU time of this process and of its children that have been waited for
// (socat), in seconds.
double OwnCpuSeconds();

// CPU time of this process alone (all its threads), in seconds.
double SelfCpuSeconds();

// CPU time of this process's children that have been waited for, in seconds:
// what the socat runs so far have cost.
double ChildrenCpuSeconds();

// One line about the machine: cores, CPU model, kernel.
std::string MachineSummary();

}  // namespace tarn::bench
