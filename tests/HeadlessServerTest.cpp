// build/Tarn_Server --headless as an operator runs it: a copy of the program
// in a folder of its own, settings in a private config folder.
#include <gtest/gtest.h>

#include <cerrno>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "ControlClient.h"
#include "ControlProtocol.h"
#include "FileClient.h"
#include "FileProtocol.h"

namespace tarn {
namespace {

using namespace std::chrono_literals;
using namespace control;
using namespace test;

// Runs the built programs as child processes and judges them from outside: by printed lines, exit
// status, sockets, files and service manager messages. Each test makes a temporary folder with its
// own settings, starts a program on a free or deliberately taken port, waits for a line or
// datagram that marks progress, and only then takes the next step. Those that get a service
// running end it with SIGTERM and expect exit 0; the others expect exit 1 for a taken port and 2
// for a bad command line. NotifySocket and Squatter stand in for systemd and for a rival listener.
TEST(HeadlessServer, RelaysAHostAndAViewerAndStopsOnSigterm) {
  const std::string folder = test::MakeTempFolder();
  const int port = test::FreePort();
  test::WriteFile(folder + "/config/Tarnwick.conf", "[General]\nSERVER_PORT=" + std::to_string(port) + "\n");
  // With no DATABASE setting the server creates Remote.db beside its own program file, so a copy
  // keeps the store inside the folder that is removed at the end.
  const std::string program = test::CopyProgram(TARN_SERVER_PROGRAM, folder + "/bin");

  test::ChildProcess server(program, {"--headless"}, {{"XDG_CONFIG_HOME", folder + "/config"}});
  ASSERT_EQ(server.ReadLine(), std::to_string(port) + " 포트 서비스 시작");
  EXPECT_TRUE(std::filesystem::exists(folder + "/bin/Remote.db"));

  auto host = ControlClient::ConnectWhenListening(port);
  host->SendJoin("5,1");
  // The two joins travel on separate connections and could be handled in either order; waiting for
  // this line makes sure the host holds room 5 before the viewer asks for it.
  ASSERT_TRUE(server.WaitForLine("5 번방 원격 대기 시작"));
  ControlClient viewer(port);
  viewer.SendJoin("5,0");
  EXPECT_EQ(host->ReceiveInts(3), (Ints{CMD_VIEWER_JOINED, 0, 0}));
  host->Send(Frame({CMD_HOST_BROADCAST_B, 1, 4}, "scrn"));
  // 16 bytes: three 4-byte integers and the four bytes of "scrn", whose length is the third
  // integer.
  EXPECT_EQ(viewer.Receive(16), Frame({CMD_HOST_BROADCAST_B, 1, 4}, "scrn"));
  viewer.Send(Frame({CMD_CONTROL_EVENT_FIRST, 10, 20, 30}));
  EXPECT_EQ(host->ReceiveInts(4), (Ints{CMD_CONTROL_EVENT_FIRST, 10, 20, 30}));
  EXPECT_EQ(host->Login("nobody"), "nobody,FALSE");

  server.Signal(SIGTERM);
  EXPECT_EQ(server.Wait(), 0);
  // Neither client has hung up, so a closed connection here is the server's doing.
  EXPECT_TRUE(host->WaitClosed());
  EXPECT_TRUE(viewer.WaitClosed());
  // As closing the window: no disconnect or room lines at shutdown.
  for (const auto& line : server.lines()) {
    EXPECT_EQ(line.find("접속 종료"), std::string::npos) << line;
    EXPECT_EQ(line.find("번방 원격 대기 종료"), std::string::npos) << line;
  }
  std::filesystem::remove_all(folder);
}

// A datagram socket at a path of its own, as systemd's $NOTIFY_SOCKET: what
// the program tells its service manager arrives here.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& path) : path_(path), fd_(::socket(AF_UNIX, SOCK_DGRAM, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // copy() writes no terminator; the zeroed address and the one byte held back supply it.
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      throw std::runtime_error("cannot bind the notify socket at " + path);
    }
  }
  // Closing a Unix socket leaves its file in place, so the file is removed as well.
  ~NotifySocket() {
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  // A copy would close the same descriptor a second time and unlink the path under the first
  // owner.
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  const std::string& path() const { return path_; }
  // The next datagram, or nothing when none comes within `timeout`.
  std::optional<std::string> Receive(std::chrono::milliseconds timeout = test::kPatience) {
    pollfd ready{fd_, POLLIN, 0};
    // poll() gives 0 on a timeout and -1 on an error; both come back as nothing. A timeout of 0
    // only looks at what has already arrived.
    if (::poll(&ready, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
    char buffer[4096];
    // One recv() takes exactly one datagram, so two messages sent in a row are never joined and
    // need two calls.
    const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
    if (got < 0) return std::nullopt;
    return std::string(buffer, static_cast<std::size_t>(got));
  }

 private:
  const std::string path_;
  const int fd_;
};

// Connects to 127.0.0.1:port once, without waiting for a listener.
bool ConnectsAtOnce(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The kernel completes the connection as soon as the port listens, even before the program calls
  // accept(); with no listener it is refused and the result is false.
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

// A socket that listens on a port the system picks, so that the programs
// find it taken.
class Squatter {
 public:
  Squatter() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // The port is still 0, which lets the system choose, and the zero address means every IPv4
    // interface, so a program's bind clashes whichever local IPv4 address it uses.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 1) != 0) {
      throw std::runtime_error("cannot listen");
    }
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    // getsockname() has replaced the 0 with the chosen port, in network byte order.
    port_ = ntohs(address.sin_port);
  }
  ~Squatter() { ::close(fd_); }
  int port() const { return port_; }

 private:
  // Open for the whole life of the object, which is what keeps the port taken.
  const int fd_;
  int port_ = 0;
};

// A program and the name of the setting it reads its port from, so that one test body serves both.
struct ProgramCase {
  const char* program;
  const char* port_setting;
};
const ProgramCase kPrograms[] = {{TARN_SERVER_PROGRAM, "SERVER_PORT"}, {TARN_RELAY_PROGRAM, "FILE_PORT"}};

// As under systemd's Type=notify: READY=1 only once the port accepts, with
// the port in STATUS; STOPPING=1 at SIGTERM.
TEST(HeadlessService, TellsTheServiceManagerReadyOnlyOnceThePortAccepts) {
  for (const auto& c : kPrograms) {
    SCOPED_TRACE(c.program);
    const std::string folder = test::MakeTempFolder();
    const int port = test::FreePort();
    test::WriteFile(folder + "/config/Tarnwick.conf",
                    std::string("[General]\n") + c.port_setting + "=" + std::to_string(port) + "\n");
    const std::string program = test::CopyProgram(c.program, folder + "/bin");
    // Bound before the child starts, so that even its earliest message has somewhere to go.
    NotifySocket notify(folder + "/notify");

    test::ChildProcess child(program, {"--headless"},
                             {{"XDG_CONFIG_HOME", folder + "/config"}, {"NOTIFY_SOCKET", notify.path()}});
    const auto ready = notify.Receive();
    ASSERT_TRUE(ready) << "no READY=1";
    // Tried once, straight after the datagram and without a retry: a READY=1 sent too early shows
    // up as a refused connection.
    EXPECT_TRUE(ConnectsAtOnce(port)) << "READY=1 before the port accepts";
    EXPECT_EQ(*ready, "READY=1\nSTATUS=Accepting connections on port " + std::to_string(port));
    EXPECT_TRUE(child.WaitForLine(std::to_string(port) + " 포트 서비스 시작"));

    child.Signal(SIGTERM);
    // The very next datagram has to be this one, so nothing else may be reported between ready and
    // stopping.
    EXPECT_EQ(notify.Receive(), "STOPPING=1");
    EXPECT_EQ(child.Wait(), 0);
    // This also deletes the socket file; the unlink in the destructor of `notify` then finds
    // nothing, which does no harm.
    std::filesystem::remove_all(folder);
  }
}

// A taken port: exit 1 with the port named on stderr, no start line and no
// READY=1 (so `systemctl start` fails).
TEST(HeadlessService, APortInUseIsAnErrorExitNamingThePort) {
  for (const auto& c : kPrograms) {
    SCOPED_TRACE(c.program);
    const std::string folder = test::MakeTempFolder();
    const Squatter squatter;
    const std::string port = std::to_string(squatter.port());
    test::WriteFile(folder + "/config/Tarnwick.conf", std::string("[General]\n") + c.port_setting + "=" + port + "\n");
    const std::string program = test::CopyProgram(c.program, folder + "/bin");
    NotifySocket notify(folder + "/notify");

    test::ChildProcess child("/bin/sh", {"-c", "exec \"$0\" --headless 2>&1", program},
                             {{"XDG_CONFIG_HOME", folder + "/config"}, {"NOTIFY_SOCKET", notify.path()}});
    EXPECT_TRUE(child.WaitForLine("error: cannot listen on port " + port + ": Address already in use"))
        << ::testing::PrintToString(child.lines());
    EXPECT_EQ(child.Wait(), 1);
    for (const auto& line : child.lines()) EXPECT_EQ(line.find("포트 서비스 시작"), std::string::npos) << line;
    // No READY=1; what failed, for systemctl status.
    EXPECT_EQ(notify.Receive(), "STATUS=cannot listen on port " + port + ": Address already in use\nERRNO=" +
                                    std::to_string(EADDRINUSE));
    std::filesystem::remove_all(folder);
  }
}

// Runs `program args...` with stderr joined to stdout, so that its lines
// there can be read too.
test::ChildProcess WithStderr(const std::string& program, std::vector<std::string> args,
                              const std::map<std::string, std::string>& environment) {
  // {"--config", "x"} becomes {"-c", script, program, "--config", "x"}: sh takes `program` as $0
  // and the rest as "$@", which keeps arguments with spaces whole. Because of exec, signals and
  // the exit status belong to the program and not to the shell.
  args.insert(args.begin(), {"-c", "exec \"$0\" \"$@\" 2>&1", program});
  return test::ChildProcess("/bin/sh", args, environment);
}

TEST(CommandLine, AMistakeIsAUsageErrorBeforeAnythingStarts) {
  const std::string folder = test::MakeTempFolder();
  // No display either: a window would abort instead of exiting 2.
  const std::map<std::string, std::string> no_display{{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""},
                                                       {"QT_QPA_PLATFORM", "xcb"},
                                                       {"XDG_CONFIG_HOME", folder + "/config"}};
  // The last case puts a valid option before the wrong one: --headless must not start the service
  // before the whole line has been checked.
  const std::vector<std::vector<std::string>> mistakes = {
      {"--bogus"}, {"--config"}, {"--config", folder + "/missing.conf"}, {"stray"}, {"--headless", "--bogus"}};
  for (const char* program : {TARN_SERVER_PROGRAM, TARN_RELAY_PROGRAM}) {
    for (const auto& args : mistakes) {
      auto child = WithStderr(program, args, no_display);
      // Reads to the end of the output, so that lines() holds everything when the usage line is
      // looked for.
      while (child.ReadLine()) {
      }
      EXPECT_EQ(child.Wait(), 2) << program << " " << args.back();
      bool usage = false;
      for (const auto& line : child.lines()) usage = usage || line.starts_with("Usage: ");
      EXPECT_TRUE(usage) << program << " " << args.back();
      // The test never creates this folder itself, so its presence would mean the program wrote
      // settings.
      EXPECT_FALSE(std::filesystem::exists(folder + "/config")) << "nothing started, nothing written";
    }
  }
  std::filesystem::remove_all(folder);
}

TEST(CommandLine, WithoutADisplayTheRelayRunsHeadlessOnItsConfigFile) {
  const std::string folder = test::MakeTempFolder();
  const int port = test::FreePort();
  test::WriteFile(folder + "/relay.conf", "[General]\nFILE_PORT=" + std::to_string(port) + "\n");
  // A decoy in the default place: if --config were ignored, the start line would not name `port`.
  test::WriteFile(folder + "/config/Tarnwick.conf", "[General]\nFILE_PORT=1\n");  // not this one
  auto relay = WithStderr(TARN_RELAY_PROGRAM, {"--config", folder + "/relay.conf"},
                          {{"DISPLAY", ":97"}, {"WAYLAND_DISPLAY", ""}, {"QT_QPA_PLATFORM", ""},
                           {"XDG_CONFIG_HOME", folder + "/config"}});
  // DISPLAY is set here, so a check for an empty variable is not enough: the program has to find
  // that the display cannot be used.
  EXPECT_EQ(relay.ReadLine(), "no display: running headless; use --headless to say so");
  ASSERT_TRUE(relay.WaitForLine(std::to_string(port) + " 포트 서비스 시작"));  // after the limits line

  auto host = FileClient::ConnectWhenListening(port);
  host->SendJoin("4,1");
  FileClient viewer(port);
  viewer.SendJoin("4,0");
  // Both members are in the room once this line appears; text sent earlier could find no viewer to
  // go to.
  ASSERT_TRUE(relay.WaitForLine("4 번방 원격 제어 시작"));
  host->Send(TextFrame(file::CMD_RELAY_TEXT_A, "hi"));
  EXPECT_EQ(viewer.Receive(14), TextFrame(file::CMD_RELAY_TEXT_A, "hi"));
  relay.Signal(SIGTERM);
  EXPECT_EQ(relay.Wait(), 0);
  std::filesystem::remove_all(folder);
}

TEST(CommandLine, TheConfigFileNamesTheUserStoreForTheServerAndTheUserCommands) {
  const std::string folder = test::MakeTempFolder();
  const int port = test::FreePort();
  const std::string config = folder + "/tarn.conf";
  test::WriteFile(config, "[General]\nSERVER_PORT=" + std::to_string(port) + "\nDATABASE=" + folder +
                              "/state/users.db\n");
  // Only the folder is made; users.db has to come from the users command, as checked below.
  std::filesystem::create_directories(folder + "/state");
  const std::string program = test::CopyProgram(TARN_SERVER_PROGRAM, folder + "/bin");
  const std::map<std::string, std::string> environment{{"XDG_CONFIG_HOME", folder + "/config"}};

  // users add reads the password from standard input: give it one through sh.
  test::ChildProcess add("/bin/sh", {"-c", "echo secret | \"$0\" users --config \"$1\" add kim", program, config},
                         environment);
  // The user must be stored before the server starts, or the login below could be answered too
  // soon.
  EXPECT_EQ(add.Wait(), 0);
  EXPECT_TRUE(std::filesystem::exists(folder + "/state/users.db"));

  test::ChildProcess server(program, {"--headless", "--config", config}, environment);
  ASSERT_EQ(server.ReadLine(), std::to_string(port) + " 포트 서비스 시작");
  auto client = ControlClient::ConnectWhenListening(port);
  // echo ended the password with a newline; a login with plain "secret" shows that the newline was
  // not stored as part of it.
  EXPECT_EQ(client->Login("kim,secret"), "kim,TRUE");
  server.Signal(SIGTERM);
  EXPECT_EQ(server.Wait(), 0);
  // The default store was left alone by both the users command and the server.
  EXPECT_FALSE(std::filesystem::exists(folder + "/bin/Remote.db"));
  std::filesystem::remove_all(folder);
}

// One rule for a value that cannot be used, by hand and under a unit alike:
// the start stops at once with exit status 2 (which the units do not
// restart), a line naming the file, the key and the value, and the service
// manager told; a mistake in the other program's key stops neither.
TEST(HeadlessService, AValueThatCannotBeUsedStopsTheStartWithStatusTwo) {
  const struct {
    const char* program;
    std::string lines;
    int status;
    std::string said;  // stderr's line after the file's name; empty: the start goes on
  } cases[] = {
      {TARN_SERVER_PROGRAM, "SERVER_PORT=2341l\n", 2, "setting SERVER_PORT: '2341l' is not a whole number from 0 to 65535"},
      {TARN_RELAY_PROGRAM, "SEND_TIMEOUT=soon\n", 2, "setting SEND_TIMEOUT: 'soon' is not a whole number from 0 to 86400"},
      {TARN_SERVER_PROGRAM, "CODE_PAGE=NOPE-1\n", 2, "setting CODE_PAGE: 'NOPE-1' is not a code page that iconv knows"},
      {TARN_RELAY_PROGRAM, "METRICS_ADDRESS=localhost:9107\n", 2,
       "setting METRICS_ADDRESS: 'localhost:9107' is not HOST:PORT with an IPv4 address"},
      {TARN_RELAY_PROGRAM, "CODE_PAGE=NOPE-1\nREQUIRE_LOGIN=9\nFILE_PORT=0\n", 0, ""},
      {TARN_SERVER_PROGRAM, "FILE_PORT=x\nSERVER_PORT=0\n", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lines);
    const std::string folder = test::MakeTempFolder();
    const std::string config = folder + "/Tarnwick.conf";
    test::WriteFile(config, "[General]\n" + c.lines);
    const std::string program = test::CopyProgram(c.program, folder + "/bin");
    NotifySocket notify(folder + "/notify");
    test::ChildProcess child = WithStderr(program, {"--headless", "--config", config}, {{"NOTIFY_SOCKET", notify.path()}});
    if (c.status == 0) {
      const auto ready = notify.Receive();
      EXPECT_TRUE(ready && ready->starts_with("READY=1")) << ready.value_or("nothing");
      child.Signal(SIGTERM);
      EXPECT_EQ(child.Wait(), 0);
    } else {
      EXPECT_TRUE(child.WaitForLine(config + ": " + c.said)) << ::testing::PrintToString(child.lines());
      EXPECT_EQ(child.Wait(), c.status);
      EXPECT_EQ(notify.Receive(), "STATUS=" + config + ": " + c.said + "\nERRNO=" + std::to_string(EINVAL));
    }
    std::filesystem::remove_all(folder);
  }
}

// Under the journal ($JOURNAL_STREAM is the output's own device and inode),
// an error line carries the journal's error priority, a warning its own.
TEST(HeadlessService, LinesToTheJournalCarryTheirPriority) {
  const std::string folder = test::MakeTempFolder();
  const std::string config = folder + "/Tarnwick.conf";
  test::WriteFile(config, "[General]\nSEND_TIMEUOT=1\nSEND_TIMEOUT=soon\n");
  test::ChildProcess child("/bin/sh",
                           {"-c", "JOURNAL_STREAM=$(stat -L -c %d:%i /proc/$$/fd/1) exec \"$0\" --headless --config \"$1\" 2>&1",
                            TARN_RELAY_PROGRAM, config});
  EXPECT_TRUE(child.WaitForLine("<4>" + config +
                                ": warning: setting SEND_TIMEUOT: not a setting of Tarn, ignored (did you mean SEND_TIMEOUT?)"))
      << ::testing::PrintToString(child.lines());
  EXPECT_TRUE(child.WaitForLine("<3>" + config + ": setting SEND_TIMEOUT: 'soon' is not a whole number from 0 to 86400"))
      << ::testing::PrintToString(child.lines());
  EXPECT_EQ(child.Wait(), 2);
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace tarn
