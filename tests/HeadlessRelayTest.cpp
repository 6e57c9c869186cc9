// build/Tarn_Relay --headless as an operator runs it.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>

#include "ChildProcess.h"
#include "FileClient.h"
#include "FileProtocol.h"

namespace tarn {
namespace {

using test::Frame;

// Starts the relay as a child process on a free port, pairs a host and a viewer in room 6, passes
// one frame each way, then stops it with SIGTERM and reads its log.
TEST(HeadlessRelay, PassesChunksAndLogsEveryLeaveOnSigterm) {
  const std::string folder = test::MakeTempFolder();
  const int port = test::FreePort();
  test::WriteFile(folder + "/config/Tarnwick.conf", "[General]\nFILE_PORT=" + std::to_string(port) + "\n");
  test::ChildProcess relay(TARN_RELAY_PROGRAM, {"--headless"}, {{"XDG_CONFIG_HOME", folder + "/config"}});
  ASSERT_EQ(relay.ReadLine(), std::to_string(port) + " 포트 서비스 시작");

  const auto [host, viewer] =
      test::OpenFilePair(port, 6, [&](const std::string& line) { return relay.WaitForLine(line); });
  host->Send(Frame({file::CMD_RELAY_CHUNK_A, 1, 5, 7, 8}, "chunk"));
  // 25 bytes: five 4-byte integers and the five letters of "chunk".
  EXPECT_EQ(viewer->Receive(25), Frame({file::CMD_RELAY_CHUNK_A, 1, 5, 7, 8}, "chunk"));
  viewer->Send(test::TextFrame(file::CMD_RELAY_TEXT_A, "hi"));
  EXPECT_EQ(host->Receive(14), test::TextFrame(file::CMD_RELAY_TEXT_A, "hi"));

  relay.Signal(SIGTERM);
  EXPECT_EQ(relay.Wait(), 0);
  int disconnects = 0;
  bool host_left = false;
  for (const auto& line : relay.lines()) {
    disconnects += line == "127.0.0.1 접속 종료";
    host_left = host_left || line == "6 번방 원격 대기 종료";
  }
  // Host and viewer share one address, so their two lines are identical and must be counted, not
  // just found.
  EXPECT_EQ(disconnects, 2);
  EXPECT_TRUE(host_left);
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace tarn
