// Runs one of our programs as a child process for end-to-end tests: its
// stdout is read line by line, with deadlines, and it can be signalled.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Patience.h"

namespace tarn::test {

class ChildProcess {
 public:
  // Starts `program` with `args`; `environment` entries are added to (or
  // replace those of) this process's environment. One that names
  // XDG_CONFIG_HOME and not XDG_DATA_HOME gets XDG_DATA_HOME beside it
  // ("data" in the same folder). Throws on failure.
  ChildProcess(const std::string& program, const std::vector<std::string>& args,
               const std::map<std::string, std::string>& environment = {});
  // Kills the child if it still runs.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // The next line of stdout (without its line end), or nothing when none
  // comes within `timeout` or the output ends.
  std::optional<std::string> ReadLine(std::chrono::milliseconds timeout = kPatience);
  // Reads lines until one equals `line`; false on time-out or end of output.
  bool WaitForLine(const std::string& line, std::chrono::milliseconds timeout = kPatience);
  // Every line read so far.
  const std::vector<std::string>& lines() const { return lines_; }

  // Sends `number` to the child; nothing once it has been reaped (its pid
  // may belong to another process by then).
  void Signal(int number);
  int pid() const { return pid_; }
  // Waits for the child to end; its exit status, or -signal when a signal
  // ended it, or nothing on time-out. Once it has ended, every later call
  // returns the same status at once.
  std::optional<int> Wait(std::chrono::milliseconds timeout = kPatience);

 private:
  int pid_ = -1;
  int stdout_fd_ = -1;
  std::string pending_;
  std::vector<std::string> lines_;
  bool exited_ = false;
  std::optional<int> status_;  // once exited_
};

// Copies `program` into `folder` (created when missing) and returns the
// copy's path: the programs keep their files beside themselves, so each test
// runs its own copy in a folder of its own.
std::string CopyProgram(const std::string& program, const std::string& folder);

// A fresh empty folder under the system's temporary folder.
std::string MakeTempFolder();

// Writes `contents` to the file at `path`.
void WriteFile(const std::string& path, const std::string& contents);

}  // namespace tarn::test
