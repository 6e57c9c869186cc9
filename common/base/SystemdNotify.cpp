/*
 * Builds the state texts and sends one as a single datagram, on a socket opened and closed within
 * the call, so nothing is kept between notifications.
 */
#include "base/SystemdNotify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace tarn {

bool NotifyServiceManager(const std::string& state) {
  const char* name = std::getenv("NOTIFY_SOCKET");
  if (name == nullptr || name[0] == '\0') return false;
  const std::size_t length = std::strlen(name);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Being strictly shorter than sun_path leaves a path its closing zero from the zeroed address.
  if ((name[0] != '/' && name[0] != '@') || length >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, name, length);
  if (name[0] == '@') address.sun_path[0] = '\0';  // an abstract socket
  // Leaves out the closing zero: in an abstract name each counted byte is part of the name, so one
  // more would address another socket.
  const socklen_t address_length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);

  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const ssize_t sent = ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL,
                                reinterpret_cast<const sockaddr*>(&address), address_length);
  ::close(fd);
  return sent == static_cast<ssize_t>(state.size());
}

std::string ReadyState(int port) { return "READY=1\nSTATUS=Accepting connections on port " + std::to_string(port); }

std::string FailedStartState(const std::string& reason, int error_number) {
  std::string status = reason;
  for (char& c : status) {
    // A line end left in would start another KEY=VALUE line.
    if (c == '\n' || c == '\r') c = ' ';
  }
  return "STATUS=" + status + (error_number > 0 ? "\nERRNO=" + std::to_string(error_number) : "");
}

}  // namespace tarn
