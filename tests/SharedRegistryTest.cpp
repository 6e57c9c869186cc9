// Tarn_Server processes on one PostgreSQL registry, started by this test
// (support/PostgresServer): a user added through one relay's settings logs in
// on the other at once, and the relays keep serving rooms while the database
// is down, answering login checks again once it is back.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "ControlClient.h"
#include "ControlProtocol.h"
#include "PostgresServer.h"
#include "SilentListener.h"
#include "UserStore.h"

namespace tarn {
namespace {

using namespace control;
using namespace test;

class SharedRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = test::MakeTempFolder();
    program_ = test::CopyProgram(TARN_SERVER_PROGRAM, folder_ + "/bin");
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  // A settings file for one relay on its own port and the shared database.
  std::string WriteConfig(const std::string& name, int port, const std::string& extra = "") {
    const std::string path = folder_ + "/" + name + ".conf";
    test::WriteFile(path, "[General]\nSERVER_PORT=" + std::to_string(port) + "\nDATABASE=\"" + pg_.Uri() + "\"\n" +
                              extra);
    return path;
  }

  // `Tarn_Server users --config CONFIG args...` with `input` on standard
  // input; its exit status.
  int Users(const std::string& config, const std::vector<std::string>& args, const std::string& input = "") {
    std::vector<std::string> sh_args = {
        "-c",
        "input=$1; config=$2; shift 2; printf '%s\\n' \"$input\" | exec \"$0\" users --config \"$config\" \"$@\" 2>&1",
        program_, input, config};
    sh_args.insert(sh_args.end(), args.begin(), args.end());
    test::ChildProcess child("/bin/sh", sh_args);
    while (child.ReadLine()) {
    }
    const auto status = child.Wait();
    for (const auto& line : child.lines()) {
      EXPECT_EQ(line.find(test::PostgresServer::kPassword), std::string::npos) << line;
    }
    return status.value_or(-100);
  }

  // One login check on a new connection to `port`: its answer text. Throws
  // when the connection ends without one.
  static std::string Check(int port, const std::string& text) {
    return ControlClient::ConnectWhenListening(port)->Login(text);
  }

  test::PostgresServer pg_;
  std::string folder_;
  std::string program_;
};

TEST_F(SharedRegistryTest, AUserAddedThroughOneRelayLogsInOnTheOther) {
  const int port_a = test::FreePort();
  const std::string config_a = WriteConfig("a", port_a);
  ASSERT_EQ(Users(config_a, {"schema"}), 0);  // once, as the owner
  test::ChildProcess relay_a(program_, {"--headless", "--config", config_a});
  ASSERT_EQ(relay_a.ReadLine(), std::to_string(port_a) + " 포트 서비스 시작");
  const int port_b = test::FreePort();
  const std::string config_b = WriteConfig("b", port_b);
  test::ChildProcess relay_b(program_, {"--headless", "--config", config_b});
  ASSERT_EQ(relay_b.ReadLine(), std::to_string(port_b) + " 포트 서비스 시작");

  EXPECT_EQ(Check(port_b, "kim,pw"), "kim,FALSE");
  ASSERT_EQ(Users(config_a, {"add", "kim"}, "pw"), 0);
  EXPECT_EQ(Check(port_b, "kim,pw"), "kim,TRUE");
  EXPECT_EQ(Check(port_a, "kim,pw"), "kim,TRUE");

  ASSERT_EQ(Users(config_b, {"change", "kim", "--allowed", "no"}), 0);
  EXPECT_EQ(Check(port_a, "kim,pw"), "kim,FALSE");
  EXPECT_EQ(Check(port_b, "kim,pw"), "kim,FALSE");
  EXPECT_FALSE(std::filesystem::exists(folder_ + "/bin/Remote.db"));  // no file store on the side

  relay_a.Signal(SIGTERM);
  relay_b.Signal(SIGTERM);
  EXPECT_EQ(relay_a.Wait(), 0);
  EXPECT_EQ(relay_b.Wait(), 0);
  for (const auto* relay : {&relay_a, &relay_b}) {
    for (const auto& line : relay->lines()) {
      EXPECT_EQ(line.find(test::PostgresServer::kPassword), std::string::npos) << line;
    }
  }
}

TEST_F(SharedRegistryTest, RoomsWorkWhileTheDatabaseIsDownAndChecksResumeWhenItIsBack) {
  {
    UserStore store;
    store.OpenStore(pg_.Uri());
    store.UpgradeSchema();
    store.AddUser({.user_id = "kim", .allow_use = "1", .untildate = "29991231"}, "pw");
  }
  const int port = test::FreePort();
  test::ChildProcess relay(program_, {"--headless", "--config", WriteConfig("a", port, "DATABASE_TIMEOUT=2\n")});
  ASSERT_EQ(relay.ReadLine(), std::to_string(port) + " 포트 서비스 시작");
  EXPECT_EQ(Check(port, "kim,pw"), "kim,TRUE");

  pg_.Stop();
  // A host and a viewer meet and exchange a frame as ever.
  const auto [host, viewers] = test::OpenRoom(port, 5, 1);
  host->Send(Frame({CMD_HOST_BROADCAST_B, 1, 4}, "scrn"));
  EXPECT_EQ(viewers[0]->Receive(16), Frame({CMD_HOST_BROADCAST_B, 1, 4}, "scrn"));

  // A login check ends its connection with the store's error line.
  ControlClient asking(port);
  asking.SendLogin("kim,pw");
  EXPECT_TRUE(asking.WaitClosed());
  bool error_line = false;
  while (!error_line) {
    const auto line = relay.ReadLine();
    if (!line) break;
    error_line = line->starts_with("127.0.0.1 사용자 저장소 오류(1건): PostgreSQL error: ");
  }
  EXPECT_TRUE(error_line);

  pg_.Start();
  // Checks fail at once for a moment after the failure, then are answered.
  std::string answer;
  const auto deadline = std::chrono::steady_clock::now() + test::kPatience;
  const auto check_once = [&] {
    try {
      return Check(port, "kim,pw");
    } catch (const std::exception&) {
      return std::string();  // ended without an answer: the store still failing
    }
  };
  while ((answer = check_once()) != "kim,TRUE" && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_EQ(answer, "kim,TRUE");
  EXPECT_EQ(Check(port, "kim,bad"), "kim,FALSE");
  relay.Signal(SIGTERM);
  EXPECT_EQ(relay.Wait(), 0);
  for (const auto& line : relay.lines()) {
    EXPECT_EQ(line.find(test::PostgresServer::kPassword), std::string::npos) << line;
  }
}

TEST_F(SharedRegistryTest, ARelayListensAtOnceWhileTheDatabaseDoesNotAnswer) {
  // A "database" that takes connections into its backlog and never answers.
  const test::SilentListener silent;
  const int port = test::FreePort();
  const std::string config = folder_ + "/silent.conf";
  test::WriteFile(config, "[General]\nSERVER_PORT=" + std::to_string(port) +
                              "\nDATABASE=\"postgresql://tarn:pw@127.0.0.1:" + std::to_string(silent.port()) +
                              "/reg\"\nDATABASE_TIMEOUT=600\n");
  test::ChildProcess relay(program_, {"--headless", "--config", config});
  ASSERT_EQ(relay.ReadLine(), std::to_string(port) + " 포트 서비스 시작");
  const test::ControlRoom room = test::OpenRoom(port, 5, 1);  // its host read the viewer-joined notice
  relay.Signal(SIGTERM);
  EXPECT_EQ(relay.Wait(), 0);
}

}  // namespace
}  // namespace tarn
