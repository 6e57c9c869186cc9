/*
 * Runs a server program as a child process in a temporary folder of its own, for as long as the
 * object lives. The constructor picks a port, writes the configuration, spawns the child and waits
 * until the port is listened on, with a few attempts. Stop ends the child and resets pid_, so it
 * can be called again after each failed attempt and from the destructor.
 */
#include "OwnServer.h"

#include "ChildSpawn.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "LoopbackSocket.h"

namespace tarn::bench {
namespace {

constexpr int kStartAttempts = 3;
constexpr std::chrono::seconds kStartWait{15};
constexpr std::chrono::seconds kStopWait{5};

// Whether `pid`, a child of ours, has ended within `timeout` (reaped if so).
bool Reaped(pid_t pid, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // 0 means still running; the pid or -1 (no such child) both mean there is nothing left to wait
    // for.
    if (::waitpid(pid, nullptr, WNOHANG) != 0) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace

std::string ProgramOf(int pid) {
  std::error_code error;
  const auto path = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
  if (error) throw std::runtime_error("cannot tell which program process " + std::to_string(pid) + " runs");
  return path.string();
}

OwnServer::OwnServer(const std::string& program, const std::vector<std::string>& settings) {
  std::string pattern = (std::filesystem::temp_directory_path() / "tarn-own-server.XXXXXX").string();
  // mkdtemp writes the final name over the X's in place, so pattern then holds the real path.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a folder for a server");
  folder_ = pattern;
  // A free port may be taken by someone else before the server binds it:
  // another one then.
  for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
    port_ = PickFreePort();
    const std::string config = folder_ + "/Tarnwick.conf";
    {
      // The inner block closes the file, so its text is on disk before the child reads it.
      std::ofstream file(config);
      // Each program takes the port it serves from its own setting.
      file << "[General]\nSERVER_PORT=" << port_ << "\nFILE_PORT=" << port_ << "\nDATABASE=" << folder_
           << "/Remote.db\n";
      for (const auto& line : settings) file << line << "\n";
    }
    pid_ = SpawnChild({program, "--headless", "--config", config}, folder_, folder_ + "/server.log");
    if (pid_ > 0 && WaitForListener(port_, kStartWait)) return;
    // The folder stays, since the next attempt and Log still need it.
    Stop(/*keep_folder=*/true);
  }
  // The log is read before Stop deletes it. Stop is called by hand because a constructor that
  // throws never runs its destructor.
  const std::string log = Log();
  Stop();
  throw std::runtime_error("a server of the scenario's own did not start: " + log);
}

OwnServer::~OwnServer() { Stop(); }

std::string OwnServer::Log() const {
  std::ifstream file(folder_ + "/server.log");
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

void OwnServer::Stop(bool keep_folder) {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    // A child that outlasts the grace time gets SIGKILL, which it cannot ignore, so the blocking
    // wait after it ends.
    if (!Reaped(pid_, kStopWait)) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
  }
  std::error_code ignored;
  // The error code keeps a failed removal from throwing out of the destructor.
  if (!keep_folder && !folder_.empty()) std::filesystem::remove_all(folder_, ignored);
}

}  // namespace tarn::bench
