// A Tarn_Server (or Tarn_Relay) of a scenario's own, for figures that need
// settings other than the defaults that scripts/bench.sh starts the programs
// with: the same executable as a running server (/proc/PID/exe), started headless in a
// temporary folder with a settings file (--config) of its own, its own user
// store and its log in a file there. Stopped (SIGTERM, then SIGKILL after
// 5 s) and its folder removed when the object goes.
//
// Not thread safe: one thread owns it.
#pragma once

#include <string>
#include <vector>

namespace tarn::bench {

// The executable that process `pid` runs. Throws std::runtime_error when it
// cannot be read.
std::string ProgramOf(int pid);

class OwnServer {
 public:
  // Starts `program` with SERVER_PORT and FILE_PORT set to a free port, DATABASE in the
  // folder, and `settings` ("KEY=VALUE" lines of [General]) added; waits up
  // to 15 s for it to listen. Throws std::runtime_error when it does not.
  OwnServer(const std::string& program, const std::vector<std::string>& settings);
  ~OwnServer();
  OwnServer(const OwnServer&) = delete;
  OwnServer& operator=(const OwnServer&) = delete;

  int port() const { return port_; }
  int pid() const { return pid_; }
  // Its log (standard output and error) so far.
  std::string Log() const;

 private:
  // Stops the server, if it runs, and removes the folder unless asked not to.
  void Stop(bool keep_folder = false);

  std::string folder_;
  int port_ = 0;
  int pid_ = -1;
};

}  // namespace tarn::bench
