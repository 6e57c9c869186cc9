// build/Tarn_Relay --headless as an operator runs it.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>

#include "ChildProcess.h"
#include "FileProtocol.h"
#include "TestClient.h"

namespace tarn {
namespace {

using namespace std::chrono_literals;
using test::Frame;
using test::TestClient;

TEST(HeadlessRelay, PassesChunksAndLogsEveryLeaveOnSigterm) {
  const std::string folder = test::MakeTempFolder();
  const int port = test::FreePort();
  test::WriteFile(folder + "/config/Tarnwick.conf", "[General]\nFILE_PORT=" + std::to_string(port) + "\n");
  test::ChildProcess relay(TARN_RELAY_PROGRAM, {"--headless"}, {{"XDG_CONFIG_HOME", folder + "/config"}});
  ASSERT_EQ(relay.ReadLine(), std::to_string(port) + " 포트 서비스 시작");

  auto host = TestClient::ConnectWhenListening(port);
  host->Send(Frame({file::CMD_JOIN_ROOM, 3, 0}, "6,1"));
  ASSERT_TRUE(relay.WaitForLine("6 번방 원격 대기 시작"));
  TestClient viewer(port);
  viewer.Send(Frame({file::CMD_JOIN_ROOM, 3, 0}, "6,0"));
  ASSERT_TRUE(relay.WaitForLine("6 번방 원격 제어 시작"));
  host->Send(Frame({3002, 1, 5, 7, 8}, "chunk"));
  EXPECT_EQ(viewer.Receive(25), Frame({3002, 1, 5, 7, 8}, "chunk"));
  viewer.Send(Frame({3001, 2, 0}, "hi"));
  EXPECT_EQ(host->Receive(14), Frame({3001, 2, 0}, "hi"));

  relay.Signal(SIGTERM);
  EXPECT_EQ(relay.Wait(), 0);
  int disconnects = 0;
  bool host_left = false;
  for (const auto& line : relay.lines()) {
    disconnects += line == "127.0.0.1 접속 종료";
    host_left = host_left || line == "6 번방 원격 대기 종료";
  }
  EXPECT_EQ(disconnects, 2);
  EXPECT_TRUE(host_left);
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace tarn
