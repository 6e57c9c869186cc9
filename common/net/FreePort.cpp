/*
 * Finds a port by binding a throwaway socket and closing it again, first at random numbers below
 * the ephemeral range, then, if that fails, at the kernel's choice.
 */
#include "net/FreePort.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <random>
#include <stdexcept>

namespace tarn {
namespace {

// Whether a listening socket could take `port` on every IPv4 address now.
bool CanListenOn(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  // The zeroed address is the wildcard, so a listener on a single local address is enough to make
  // this fail.
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

// The lowest port of the range the system hands out to outgoing connections
// (and to port 0).
int FirstEphemeralPort() {
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 0, high = 0;
  if (range >> low >> high && low > 0) return low;
  return 32768;
}

}  // namespace

int FreeLoopbackPort() {
  const int first_ephemeral = FirstEphemeralPort();
  // With 32768 the draw spans 10000 to 32767; at 10000 or less the distribution's bounds would
  // cross.
  if (first_ephemeral > 11000) {
    static std::mt19937 random{std::random_device{}()};
    static std::mutex mutex;
    // Callers share the generator's state, which each draw changes.
    std::lock_guard<std::mutex> lock(mutex);
    std::uniform_int_distribution<int> below(10000, first_ephemeral - 1);
    for (int attempt = 0; attempt < 200; ++attempt) {
      const int port = below(random);
      if (CanListenOn(port)) return port;
    }
  }
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  socklen_t length = sizeof address;
  // The port is still 0 at the bind; getsockname then overwrites it with the number picked.
  const bool ok = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
  if (fd >= 0) ::close(fd);
  if (!ok) throw std::runtime_error("no free port");
  return ntohs(address.sin_port);
}

}  // namespace tarn
