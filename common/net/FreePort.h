// A TCP port for a server that is yet to bind it, chosen where no outgoing
// connection takes it meanwhile.
//
// Thread safety: safe from any thread.
#pragma once

namespace tarn {

// A TCP port that was free on every IPv4 address a moment ago, chosen at
// random below the range the system hands out to outgoing connections (and
// to port 0), where it can be: between this choice and a program's bind, a
// client socket opened beside it cannot take that port. Else the system's
// choice for port 0. Throws std::runtime_error when there is none.
int FreeLoopbackPort();

}  // namespace tarn
