// build/Tarn_Server --headless as an operator runs it: a copy of the program
// in a folder of its own, settings in a private config folder.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>

#include "ChildProcess.h"
#include "ControlProtocol.h"
#include "TestClient.h"

namespace tarn {
namespace {

using namespace std::chrono_literals;
using namespace control;
using test::Frame;
using test::TestClient;
using Ints = std::vector<std::int32_t>;

TEST(HeadlessServer, RelaysAHostAndAViewerAndStopsOnSigterm) {
  const std::string folder = test::MakeTempFolder();
  const int port = test::FreePort();
  test::WriteFile(folder + "/config/Tarnwick.conf", "[General]\nSERVER_PORT=" + std::to_string(port) + "\n");
  const std::string program = test::CopyProgram(TARN_SERVER_PROGRAM, folder + "/bin");

  test::ChildProcess server(program, {"--headless"}, {{"XDG_CONFIG_HOME", folder + "/config"}});
  ASSERT_EQ(server.ReadLine(), std::to_string(port) + " 포트 서비스 시작");
  EXPECT_TRUE(std::filesystem::exists(folder + "/bin/Remote.db"));

  auto host = TestClient::ConnectWhenListening(port);
  EXPECT_EQ(host->ReceiveInts(3), (Ints{CMD_WELCOME, 0, 0}));
  host->Send(Frame({CMD_JOIN_ROOM, 3, 0}, "5,1"));
  ASSERT_TRUE(server.WaitForLine("5 번방 원격 대기 시작"));
  TestClient viewer(port);
  EXPECT_EQ(viewer.ReceiveInts(3), (Ints{CMD_WELCOME, 0, 0}));
  viewer.Send(Frame({CMD_JOIN_ROOM, 3, 0}, "5,0"));
  EXPECT_EQ(host->ReceiveInts(3), (Ints{CMD_VIEWER_JOINED, 0, 0}));
  host->Send(Frame({CMD_HOST_BROADCAST_B, 1, 4}, "scrn"));
  EXPECT_EQ(viewer.Receive(16), Frame({CMD_HOST_BROADCAST_B, 1, 4}, "scrn"));
  viewer.Send(Frame({1003, 10, 20, 30}));
  EXPECT_EQ(host->ReceiveInts(4), (Ints{1003, 10, 20, 30}));
  host->Send(Frame({CMD_LOGIN_CHECK, 6, 0}, "nobody"));
  EXPECT_EQ(host->Receive(12 + 12), Frame({CMD_LOGIN_CHECK, 12, 0}, "nobody,FALSE"));

  server.Signal(SIGTERM);
  EXPECT_EQ(server.Wait(), 0);
  EXPECT_TRUE(host->WaitClosed());
  EXPECT_TRUE(viewer.WaitClosed());
  // As closing the window: no disconnect or room lines at shutdown.
  for (const auto& line : server.lines()) {
    EXPECT_EQ(line.find("접속 종료"), std::string::npos) << line;
    EXPECT_EQ(line.find("번방 원격 대기 종료"), std::string::npos) << line;
  }
  std::filesystem::remove_all(folder);
}

TEST(HeadlessServer, APortInUseIsAnErrorExit) {
  const std::string folder = test::MakeTempFolder();
  int squatter = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  ASSERT_EQ(::bind(squatter, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(squatter, 1), 0);
  socklen_t length = sizeof address;
  ::getsockname(squatter, reinterpret_cast<sockaddr*>(&address), &length);
  const int port = ntohs(address.sin_port);
  test::WriteFile(folder + "/config/Tarnwick.conf", "[General]\nSERVER_PORT=" + std::to_string(port) + "\n");
  const std::string program = test::CopyProgram(TARN_SERVER_PROGRAM, folder + "/bin");

  test::ChildProcess server(program, {"--headless"}, {{"XDG_CONFIG_HOME", folder + "/config"}});
  EXPECT_EQ(server.ReadLine(), std::to_string(port) + " 포트 서비스 시작");
  EXPECT_EQ(server.Wait(), 1);
  ::close(squatter);
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace tarn
