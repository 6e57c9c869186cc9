/*
 * Prepares everything that allocates before forking; the parent then returns at once, while the
 * child sets up its death signal, folder and streams and execs.
 */
#include "ChildSpawn.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>

namespace tarn::bench {

pid_t SpawnChild(const std::vector<std::string>& args, const std::string& folder, const std::string& output) {
  // Filled before the fork because allocating in the child could deadlock on a heap lock another
  // thread held; the pointers borrow from `args`.
  std::vector<char*> argv;
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  // Only async-signal-safe calls from here on.
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  // A parent that died before prctl took effect sends no signal; the changed parent pid reveals
  // it.
  if (::getppid() != parent) ::_exit(127);
  if (!folder.empty() && ::chdir(folder.c_str()) != 0) ::_exit(127);
  const int null_fd = ::open("/dev/null", O_RDONLY);
  // Opened after chdir, so a relative `output` lands in `folder`.
  const int output_fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::dup2(null_fd, STDIN_FILENO);
  ::dup2(output_fd, STDOUT_FILENO);
  ::dup2(output_fd, STDERR_FILENO);
  ::execv(argv[0], argv.data());
  ::_exit(127);
}

}  // namespace tarn::bench
