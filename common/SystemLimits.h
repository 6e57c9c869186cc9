// What the machine allows the process, for the defaults of the relay limits.
// Safe from any thread; RaiseDescriptorLimit changes the process's limit and
// is meant for the start of main().
#pragma once

#include <cstdint>

namespace tarn {

// Raises the soft limit on open descriptors to the hard one. Returns the soft
// limit in force afterwards (unchanged when the raise is refused).
std::uint64_t RaiseDescriptorLimit();

// The default of MAX_CONNECTIONS: the soft descriptor limit less a margin for
// the listening socket, the log, the user store and the libraries.
std::uint64_t DefaultMaxConnections();

// The default of MAX_BUFFERED_BYTES: a quarter of the physical memory, at
// most 1 GiB.
std::uint64_t DefaultMaxBufferedBytes();

}  // namespace tarn
