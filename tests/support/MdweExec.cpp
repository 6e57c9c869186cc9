// tarn_mdwe_exec PROGRAM ARGS...: runs PROGRAM with memory that may never be
// both writable and executable (prctl PR_SET_MDWE, kept across exec), as
// systemd's MemoryDenyWriteExecute= holds a unit. Exits 77 without running
// it when the kernel cannot (before Linux 6.3), 127 when it cannot be run.
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>

#ifndef PR_SET_MDWE
#define PR_SET_MDWE 65
#endif
#ifndef PR_MDWE_REFUSE_EXEC_GAIN
#define PR_MDWE_REFUSE_EXEC_GAIN (1UL << 0)
#endif

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("usage: tarn_mdwe_exec PROGRAM [ARGS...]\n", stderr);
    return 2;
  }
  if (::prctl(PR_SET_MDWE, PR_MDWE_REFUSE_EXEC_GAIN, 0L, 0L, 0L) != 0) {
    std::perror("prctl(PR_SET_MDWE)");
    return 77;
  }
  ::execv(argv[1], argv + 1);
  std::perror(argv[1]);
  return 127;
}
