// What the install and package tests share: running a tool to its end with
// its output, and reading a file whole.
#pragma once

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ChildProcess.h"

namespace tarn::test {

struct CommandResult {
  int status = -1;     // the exit status; -1 when it did not end in time
  std::string output;  // stdout and stderr, interleaved
};

// Runs `command` (the program, then its arguments; no shell) until it ends,
// at most `timeout`.
inline CommandResult RunCommand(const std::vector<std::string>& command,
                                std::chrono::milliseconds timeout = std::chrono::minutes(2)) {
  std::vector<std::string> args{"-c", "exec \"$0\" \"$@\" 2>&1"};
  args.insert(args.end(), command.begin(), command.end());
  ChildProcess child("/bin/sh", args);
  CommandResult result;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (const auto line = child.ReadLine(std::chrono::duration_cast<std::chrono::milliseconds>(
             deadline - std::chrono::steady_clock::now()))) {
    result.output += *line + "\n";
  }
  result.status = child.Wait(std::chrono::seconds(5)).value_or(-1);
  return result;
}

// The file's bytes; empty when it cannot be read.
inline std::string ReadWholeFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

}  // namespace tarn::test
