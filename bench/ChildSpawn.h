// Starting the programs a benchmark measures (the relays, socat) as
// children of its own.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace tarn::bench {

// fork + exec of `args` (the first a path) in `folder` (empty: this one),
// standard input from /dev/null, standard output and error to `output` (a
// file made or emptied; "/dev/null" to silence it), and SIGTERM sent to the
// child should this process die first. Returns the child's pid, or -1 when
// fork failed; a child that cannot start ends with status 127.
pid_t SpawnChild(const std::vector<std::string>& args, const std::string& folder, const std::string& output);

}  // namespace tarn::bench
