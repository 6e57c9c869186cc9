// The service manager's notification datagram: sent to the socket that
// NOTIFY_SOCKET names (a path, or an abstract name after '@'), and nothing
// at all without it.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include "base/SystemdNotify.h"
#include "ChildProcess.h"

namespace tarn {
namespace {

// A datagram socket bound to `name` as NOTIFY_SOCKET writes it.
class Receiver {
 public:
  explicit Receiver(const std::string& name) : fd_(::socket(AF_UNIX, SOCK_DGRAM, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, name.data(), name.size());
    if (name[0] == '@') address.sun_path[0] = '\0';
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), length), 0) << name;
  }
  ~Receiver() { ::close(fd_); }

  // The next datagram, or nothing within `timeout_ms`.
  std::optional<std::string> Receive(int timeout_ms = 30000) {
    pollfd ready{fd_, POLLIN, 0};
    if (::poll(&ready, 1, timeout_ms) != 1) return std::nullopt;
    char buffer[1024];
    const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
    return got < 0 ? std::nullopt : std::optional<std::string>(std::string(buffer, static_cast<std::size_t>(got)));
  }

 private:
  const int fd_;
};

// NOTIFY_SOCKET set to `value` for the life of the object.
class NotifySocketVariable {
 public:
  explicit NotifySocketVariable(const std::string& value) { ::setenv("NOTIFY_SOCKET", value.c_str(), 1); }
  ~NotifySocketVariable() { ::unsetenv("NOTIFY_SOCKET"); }
};

TEST(SystemdNotify, SendsToAPathAndToAnAbstractName) {
  const std::string folder = test::MakeTempFolder();
  for (const std::string name : {folder + "/notify", "@tarn-notify-test-" + std::to_string(::getpid())}) {
    SCOPED_TRACE(name);
    Receiver receiver(name);
    const NotifySocketVariable variable(name);
    EXPECT_TRUE(NotifyServiceManager(ReadyState(7777)));
    EXPECT_EQ(receiver.Receive(), "READY=1\nSTATUS=Accepting connections on port 7777");
    EXPECT_TRUE(NotifyServiceManager("STOPPING=1"));
    EXPECT_EQ(receiver.Receive(), "STOPPING=1");
  }
  std::filesystem::remove_all(folder);
}

TEST(SystemdNotify, NothingIsSentWithoutAUsableSocket) {
  ::unsetenv("NOTIFY_SOCKET");
  EXPECT_FALSE(NotifyServiceManager("READY=1"));
  const std::string folder = test::MakeTempFolder();
  for (const std::string value : {std::string(), std::string("relative/notify"), folder + "/nobody-listens",
                                  "/" + std::string(200, 'x')}) {
    const NotifySocketVariable variable(value);
    EXPECT_FALSE(NotifyServiceManager("READY=1")) << value;
  }
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace tarn
