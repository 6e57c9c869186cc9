// SIGHUP re-reads the settings file: both programs headless as an operator
// runs them (systemctl reload), and Tarn_Relay's window in this process.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <optional>
#include <string>

#include "CapturingLogSink.h"
#include "ChildProcess.h"
#include "ControlClient.h"
#include "ControlProtocol.h"
#include "ControlRelay.h"
#include "FileClient.h"
#include "FileProtocol.h"
#include "limits/MemoryBudget.h"
#include "limits/PeerLogBudget.h"
#include "limits/LoginThrottle.h"
#include "qt/Settings.h"
#include "QtTestSupport.h"
#include "TestClient.h"
#include "uTarn_Relay.h"

namespace tarn {
namespace {

using namespace test;

// What differs between the two programs for this test.
struct ProgramCase {
  const char* name;
  const char* program;
  const char* port_setting;
  std::int32_t join_code;
  bool welcomes;       // Tarn_Server greets each connection first
  std::string data;    // a frame the host sends, passed on to the viewer whole
};

// Reads the child's lines until one starts with `prefix`; that line, or
// nothing when none comes.
std::optional<std::string> WaitForLineStarting(test::ChildProcess& child, const std::string& prefix) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (std::chrono::steady_clock::now() < deadline) {
    const auto line = child.ReadLine();
    if (!line) return std::nullopt;
    if (line->starts_with(prefix)) return line;
  }
  return std::nullopt;
}

class HeadlessReload : public ::testing::TestWithParam<ProgramCase> {};

TEST_P(HeadlessReload, ChangesALimitOnTheWireKeepsTheRoomAndRefusesABadFile) {
  const ProgramCase& program = GetParam();
  const std::string folder = test::MakeTempFolder();
  const std::string config = folder + "/Tarnwick.conf";
  const int port = test::FreePort();
  const std::string port_line = std::string(program.port_setting) + "=" + std::to_string(port) + "\n";
  test::WriteFile(config, "[General]\n" + port_line);
  const std::string copy = test::CopyProgram(program.program, folder + "/bin");
  test::ChildProcess child(copy, {"--headless", "--config", config}, {{"XDG_CONFIG_HOME", folder + "/xdg"}});
  ASSERT_EQ(child.ReadLine(), std::to_string(port) + " 포트 서비스 시작");

  // A client of the program's port; Tarn_Server's has read its greeting.
  const auto connect = [&]() -> std::unique_ptr<TestClient> {
    if (program.welcomes) return ControlClient::ConnectWhenListening(port);
    return TestClient::ConnectWhenListening(port);
  };
  // A room open before the reload, its join texts 3 bytes long.
  auto host = connect();
  host->Send(TextFrame(program.join_code, "5,1"));
  ASSERT_TRUE(child.WaitForLine("5 번방 원격 대기 시작"));
  auto viewer = connect();
  viewer->Send(TextFrame(program.join_code, "5,0"));
  ASSERT_TRUE(WaitForLineStarting(child, "5 번방 원격 제어 시작"));

  // Join texts of 2 bytes at most from now on; the port waits for a restart.
  test::WriteFile(config, "[General]\n" + std::string(program.port_setting) + "=" + std::to_string(port + 1) +
                              "\nMAX_TEXT_BYTES=2\n");
  child.Signal(SIGHUP);
  EXPECT_EQ(WaitForLineStarting(child, "설정 다시"),
            "설정 다시 읽음: 적용 MAX_TEXT_BYTES=2; 재시작해야 적용 " + std::string(program.port_setting));
  const auto join_ends_connection = [&] {
    auto late = connect();
    late->Send(TextFrame(program.join_code, "7,1"));
    return late->WaitClosed();
  };
  EXPECT_TRUE(join_ends_connection()) << "a 3-byte join text passed MAX_TEXT_BYTES=2";
  host->Send(program.data);
  EXPECT_EQ(viewer->Receive(program.data.size()), program.data) << "the open room stopped";

  // A bad value: nothing of the file is taken, the limit stays 2.
  test::WriteFile(config, "[General]\n" + port_line + "MAX_TEXT_BYTES=100\nSEND_TIMEOUT=abc\n");
  child.Signal(SIGHUP);
  const auto refused = WaitForLineStarting(child, "설정 다시");
  ASSERT_TRUE(refused);
  EXPECT_TRUE(refused->starts_with("설정 다시 읽기 실패, 지금 설정 유지: setting SEND_TIMEOUT: 'abc'")) << *refused;
  EXPECT_TRUE(join_ends_connection()) << "the bad file's MAX_TEXT_BYTES was taken";
  host->Send(program.data);
  EXPECT_EQ(viewer->Receive(program.data.size()), program.data);

  child.Signal(SIGTERM);
  EXPECT_EQ(child.Wait(), 0);
  std::filesystem::remove_all(folder);
}

INSTANTIATE_TEST_SUITE_P(
    BothPrograms, HeadlessReload,
    ::testing::Values(ProgramCase{"Server", TARN_SERVER_PROGRAM, "SERVER_PORT", control::CMD_JOIN_ROOM, true,
                                  Frame({control::CMD_HOST_BROADCAST_B, 1, 4}, "scrn")},
                      ProgramCase{"Relay", TARN_RELAY_PROGRAM, "FILE_PORT", file::CMD_JOIN_ROOM, false,
                                  Frame({file::CMD_RELAY_CHUNK_A, 1, 5, 7, 8}, "chunk")}),
    [](const ::testing::TestParamInfo<ProgramCase>& info) { return std::string(info.param.name); });

// Under the window, SIGHUP is handled by the same watch: a lowered
// MAX_CONNECTIONS_PER_ADDRESS resets the next connection beyond it, while
// the connections already open and other addresses go on.
TEST(WindowReload, LowersTheConnectionsPerAddressWithoutDroppingOpenOnes) {
  test::ClearSettings();
  const int port = test::FreePort();
  WriteSetting(QStringLiteral("FILE_PORT"), QString::number(port));
  TfrmRelay window;
  window.show();
  const auto lines = [&] { return test::ShownLogLines(*window.Memo1); };
  ASSERT_TRUE(test::WaitUntil([&] { return lines().contains(QString::number(port) + " 포트 서비스 시작"); }));

  auto host = FileClient::ConnectWhenListening(port);
  host->SendJoin("4,1");
  FileClient viewer(port);
  viewer.SendJoin("4,0");
  ASSERT_TRUE(test::WaitUntil([&] { return window.relay().FServer().Connections() == 2; }));

  WriteSetting(QStringLiteral("MAX_CONNECTIONS_PER_ADDRESS"), QStringLiteral("2"));
  ASSERT_EQ(::raise(SIGHUP), 0);
  ASSERT_TRUE(test::WaitUntil(
      [&] { return lines().contains(QStringLiteral("설정 다시 읽음: 적용 MAX_CONNECTIONS_PER_ADDRESS=2")); }))
      << lines().join('\n').toStdString();
  EXPECT_EQ(window.relay().Limits().connections.max_connections_per_address, 2u);

  TestClient third(port);
  EXPECT_TRUE(third.WaitClosed()) << "a third connection from 127.0.0.1 was let in";
  FileClient other(port, "127.0.0.2");
  other.SendJoin("9,1");
  EXPECT_TRUE(test::WaitUntil([&] { return lines().contains(QStringLiteral("9 번방 원격 대기 시작")); }));
  const std::string chunk = Frame({file::CMD_RELAY_CHUNK_A, 1, 5, 7, 8}, "chunk");
  host->Send(chunk);
  EXPECT_EQ(viewer.Receive(chunk.size()), chunk) << "the open room stopped";
}

// What ApplySettings hands to the parts that keep each value, one by one.
TEST(ApplySettings, LoginThrottleCountsRecordedFailuresUnderTheNewLimit) {
  const auto start = std::chrono::steady_clock::now();
  LoginThrottle throttle({.failure_limit = 5}, [start] { return start; });
  EXPECT_FALSE(throttle.RecordFailure("127.0.0.1", "kim"));
  EXPECT_FALSE(throttle.RecordFailure("127.0.0.1", "kim"));
  throttle.SetOptions({.failure_limit = 3});
  EXPECT_EQ(throttle.RecordFailure("127.0.0.1", "kim"), std::chrono::seconds(2));
  EXPECT_TRUE(throttle.IsPenalised("127.0.0.1"));
  throttle.SetOptions({.failure_limit = 3, .exempt = ParseAddressBlocks("127.0.0.2")});
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(throttle.RecordFailure("127.0.0.2", "kim"));
  EXPECT_FALSE(throttle.IsPenalised("127.0.0.2"));
}

TEST(ApplySettings, PeerLogBudgetTakesANewRate) {
  test::CapturingLogSink log;
  PeerLogBudget budget(log, 0);
  const auto now = PeerLogBudget::Clock::now();
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(budget.Admit("127.0.0.1", now));  // no limit
  budget.SetRate(1);
  EXPECT_EQ(budget.rate(), 1u);
  int passed = 0;
  for (int i = 0; i < 100; ++i) passed += budget.Admit("127.0.0.1", now);
  EXPECT_EQ(passed, static_cast<int>(PeerLogBudget::kBurstSeconds));  // the burst of the new rate
  budget.SetRate(0);
  EXPECT_TRUE(budget.Admit("127.0.0.1", now));
}

TEST(ApplySettings, MemoryBudgetRefusesBeyondALoweredLimit) {
  MemoryBudget budget(0);
  MemoryBudget::Account account(&budget, nullptr);
  account.Reserve(1000);
  budget.SetLimit(1500);
  EXPECT_EQ(account.budget_limit(), 1500u);
  EXPECT_THROW(account.Reserve(1000), MemoryBudgetExceeded);  // and the account is ended
  budget.SetLimit(0);
  MemoryBudget::Account next(&budget, nullptr);
  EXPECT_NO_THROW(next.Reserve(1 << 20));  // no limit any more
  next.Release(next.reserved());
}

// A relay in this process: REQUIRE_LOGIN raised by ApplySettings refuses the
// next join without a login, and reaches the member that joined before.
TEST(ApplySettings, ControlRelayRequiresALoginFromTheNextJoin) {
  test::CapturingLogSink log;
  ControlRelay relay(log, [](const std::string&, const std::string&) { return false; }, RelayLimits{});
  relay.FServer().AddBinding(0);
  relay.FServer().SetActive(true);
  const int port = relay.FServer().BindingPort();
  ControlClient host(port);
  host.SendJoin("3,1");
  ASSERT_TRUE(log.WaitForLine("3 번방 원격 대기 시작"));

  RelayLimits limits;
  limits.send_timeout = std::chrono::seconds(7);
  relay.ApplySettings(limits, LoginPolicy{.require_login = 2});
  EXPECT_EQ(relay.Limits().send_timeout, std::chrono::seconds(7));
  EXPECT_TRUE(log.WaitForLine("127.0.0.1 로그인 없이 3 번방 이용 중 종료(REQUIRE_LOGIN 2)"));
  EXPECT_TRUE(host.WaitClosed()) << "the host that joined before without a login stayed";
  ControlClient viewer(port);
  viewer.SendJoin("3,0");
  EXPECT_TRUE(log.WaitForLine("127.0.0.1 로그인 없이 3 번방 입장 거부"));
  EXPECT_TRUE(viewer.WaitClosed());
  relay.FServer().SetActive(false);
}

}  // namespace
}  // namespace tarn
