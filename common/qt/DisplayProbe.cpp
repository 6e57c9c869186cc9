/*
 * Finds out whether a display server answers by connecting to it and hanging up at once. The
 * platform name, from the argument or the environment, is reduced to its first entry and picks the
 * probe: X, Wayland, or none. Nothing is kept between calls.
 */
#include "qt/DisplayProbe.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <QByteArray>
#include <cstring>

namespace tarn {
namespace {

bool XServerAccepts(const QString& display) {
  const QByteArray name = display.toLocal8Bit();
  // Given a null name, xcb reads $DISPLAY itself. It returns a connection object even on failure,
  // so the error is asked for separately and the object is released either way.
  xcb_connection_t* connection = xcb_connect(name.isEmpty() ? nullptr : name.constData(), nullptr);
  const bool ok = xcb_connection_has_error(connection) == 0;
  xcb_disconnect(connection);
  return ok;
}

bool WaylandAccepts() {
  QString socket_name = qEnvironmentVariable("WAYLAND_DISPLAY");
  if (socket_name.isEmpty()) return false;
  if (!socket_name.startsWith('/')) {
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (runtime.isEmpty()) return false;
    socket_name = runtime + '/' + socket_name;
  }
  const QByteArray path = socket_name.toLocal8Bit();
  sockaddr_un address{};
  // Keeps a byte for the closing zero, which the zeroed address supplies: with 108 bytes in
  // sun_path, the longest path taken is 107.
  if (static_cast<std::size_t>(path.size()) >= sizeof address.sun_path) return false;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.constData(), static_cast<std::size_t>(path.size()));
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

bool DisplayAvailable(const QString& platform, const QString& display) {
  // "xcb:option=value;offscreen" names xcb first, with its options.
  QString wanted = platform.isEmpty() ? qEnvironmentVariable("QT_QPA_PLATFORM") : platform;
  wanted = wanted.section(';', 0, 0).section(':', 0, 0).trimmed();
  if (wanted.isEmpty()) return XServerAccepts(display) || WaylandAccepts();
  if (wanted == "xcb") return XServerAccepts(display);
  if (wanted.startsWith("wayland")) return WaylandAccepts();
  return true;  // offscreen and the like need no display server
}

}  // namespace tarn
