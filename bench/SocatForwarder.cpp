/*
 * Runs socat as a child process that forwards a loopback port to a target port. Construction
 * returns once the child listens, or throws after the last attempt; the destructor ends the child.
 */
#include "SocatForwarder.h"

#include "ChildSpawn.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <vector>

#include "LoopbackSocket.h"

namespace tarn::bench {
namespace {

constexpr int kStartAttempts = 3;
constexpr std::chrono::milliseconds kListenWait{2000};

std::vector<std::string> SocatArguments(const std::string& socat_path, int port, int target_port,
                                        std::optional<int> buffer_bytes) {
  std::vector<std::string> args{socat_path};
  if (buffer_bytes) {
    args.push_back("-b");
    args.push_back(std::to_string(*buffer_bytes));
  }
  // Without socat's fork option the child serves a single connection and then exits.
  args.push_back("TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr");
  args.push_back("TCP:127.0.0.1:" + std::to_string(target_port));
  return args;
}

}  // namespace

SocatForwarder::SocatForwarder(const std::string& socat_path, int target_port, std::optional<int> buffer_bytes) {
  // Another process can take the free port before socat binds it, so each attempt picks a new one.
  for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
    if (TryStart(socat_path, PickFreePort(), target_port, buffer_bytes)) return;
  }
  throw std::runtime_error("socat (" + socat_path + ") did not start listening");
}

SocatForwarder::~SocatForwarder() { Stop(); }

bool SocatForwarder::TryStart(const std::string& socat_path, int port, int target_port,
                              std::optional<int> buffer_bytes) {
  pid_ = SpawnChild(SocatArguments(socat_path, port, target_port, buffer_bytes), "", "/dev/null");
  if (pid_ < 0) return false;
  listen_port_ = port;
  if (WaitForListener(port, kListenWait)) return true;
  // Ends this child before the next attempt overwrites pid_; if the constructor throws, no
  // destructor would do it.
  Stop();
  return false;
}

void SocatForwarder::Stop() {
  // Does nothing when no child was started or it was already reaped.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

}  // namespace tarn::bench
