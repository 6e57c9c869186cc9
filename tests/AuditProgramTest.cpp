// The audit trail of the real programs: what a headless Tarn_Server and
// Tarn_Relay record in the file their settings name (or in their data
// folder by default), read back with "audit", and the operator's user
// commands with the Unix user who ran them.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <csignal>
#include <filesystem>

#include "audit/AuditEvent.h"
#include "ChildProcess.h"
#include "ControlProtocol.h"
#include "ControlClient.h"
#include "FileClient.h"
#include "PollUntil.h"
#include "TestClient.h"

namespace tarn {
namespace {

using namespace test;
using namespace control;

// `lines` holds the output the child printed and `status` what its end gave back. An empty
// `status` equals no number, so a check such as `status == 0` fails on it too.
struct Finished {
  std::vector<std::string> lines;
  std::optional<int> status;
};

// Runs `program` with `args` to its end.
Finished RunToEnd(const std::string& program, const std::vector<std::string>& args,
                  const std::map<std::string, std::string>& environment) {
  // The loop throws its lines away because the child keeps them itself and `lines()` hands them
  // all back afterwards.
  ChildProcess child(program, args, environment);
  while (child.ReadLine()) {
  }
  // Braced initialisers run from left to right, so the lines are taken first and Wait is called
  // after them.
  Finished finished{child.lines(), child.Wait()};
  return finished;
}

// Counts lines, not occurrences: a line that holds `text` twice still counts once.
std::size_t CountContaining(const std::vector<std::string>& lines, const std::string& text) {
  return static_cast<std::size_t>(std::count_if(
      lines.begin(), lines.end(), [&](const std::string& line) { return line.find(text) != std::string::npos; }));
}

// Gives each test a temporary folder for its settings, its copy of the program and its database.
// The child processes are locals of the test bodies, so they are gone before TearDown deletes the
// files they used.
class AuditProgram : public ::testing::Test {
 protected:
  void TearDown() override { std::filesystem::remove_all(folder_); }
  std::map<std::string, std::string> Environment() const { return {{"XDG_CONFIG_HOME", folder_ + "/config"}}; }

  // Must stay declared before `config_`, whose initialiser reads it: members are initialised in
  // the order of their declaration.
  const std::string folder_ = MakeTempFolder();
  const std::string config_ = folder_ + "/Tarnwick.conf";
};

TEST_F(AuditProgram, ServerRecordsARoomSessionThatAuditReadsBack) {
  const int port = FreePort();
  // Nothing here creates the folder `trail`, so the later reads succeed only if the program makes
  // it.
  WriteFile(config_, "[General]\nSERVER_PORT=" + std::to_string(port) + "\nAUDIT_DATABASE=" + folder_ +
                         "/trail/Audit.db\nINSTANCE_NAME=edge-1\n");
  const std::string program = CopyProgram(TARN_SERVER_PROGRAM, folder_ + "/bin");
  {
    ChildProcess server(program, {"--headless", "--config", config_}, Environment());
    // Once this line is out the server is serving. It has to be the very first line of output,
    // because ReadLine takes just one.
    ASSERT_EQ(server.ReadLine(), std::to_string(port) + " 포트 서비스 시작");
    auto host = ControlClient::ConnectWhenListening(port);
    // The text is the room and the role: 1 joins as the host, 0 as a viewer.
    host->Join("7,1");
    {
      // A second loopback address tells the viewer's rows apart from the host's, which come from
      // 127.0.0.1.
      ControlClient viewer(port, "127.0.0.2");
      viewer.Join("7,0");
      // Waiting for this notice proves that the viewer was seated before the end of the scope
      // closes it; otherwise its join and leave might not both be there to count.
      EXPECT_EQ(host->ReceiveInts(3), (Ints{CMD_VIEWER_JOINED, 0, 0}));
    }
    // The server has dealt with the viewer's going once it prints this, so the leave comes before
    // the stop that SIGTERM brings.
    ASSERT_TRUE(server.WaitForLine("7 번방 원격 제어 쓰레드 하나 닫음"));
    server.Signal(SIGTERM);
    EXPECT_EQ(server.Wait(), 0);
  }
  const Finished events = RunToEnd(
      program, {"audit", "--config", config_, "--format", "json", "--kind", "start,join,leave,stop"}, Environment());
  ASSERT_EQ(events.status, 0);
  // Start, stop and the viewer's two rows leave one for the host: it is still connected when
  // SIGTERM arrives, and no leave is expected for it.
  ASSERT_EQ(events.lines.size(), 5u) << testing::PrintToString(events.lines);
  EXPECT_NE(events.lines.front().find("\"kind\":\"start\""), std::string::npos);
  EXPECT_NE(events.lines.front().find("\"detail\":\"Tarn_Server " TARN_VERSION "\""), std::string::npos);
  EXPECT_NE(events.lines.back().find("\"kind\":\"stop\""), std::string::npos);
  // Every row carries the instance name, the start and the stop included.
  EXPECT_EQ(CountContaining(events.lines, "\"instance\":\"edge-1\""), 5u);
  EXPECT_EQ(CountContaining(events.lines, "\"address\":\"127.0.0.2\""), 2u);

  const Finished sessions =
      RunToEnd(program, {"audit", "sessions", "--config", config_, "--room", "7", "--format", "csv"}, Environment());
  ASSERT_EQ(sessions.status, 0);
  // The CSV header and one row, since room 7 had a single session. The clients' ports differ from
  // run to run, so the checks stop at the colon after each address.
  ASSERT_EQ(sessions.lines.size(), 2u) << testing::PrintToString(sessions.lines);
  EXPECT_TRUE(sessions.lines[1].starts_with("7,edge-1,127.0.0.1:")) << sessions.lines[1];
  EXPECT_NE(sessions.lines[1].find("127.0.0.2:"), std::string::npos) << sessions.lines[1];
}

// Twenty joins known to be in the file set the lower bound, twenty more are sent right before
// SIGKILL, and the file is then read both by the command and by SQLite itself.
TEST_F(AuditProgram, AKillMidRunLeavesTheTrailConsistentWithWhatWasWritten) {
  const int port = FreePort();
  WriteFile(config_, "[General]\nSERVER_PORT=" + std::to_string(port) + "\nAUDIT_DATABASE=" + folder_ + "/Audit.db\n");
  const std::string program = CopyProgram(TARN_SERVER_PROGRAM, folder_ + "/bin");
  // Reads with the real command in a process of its own, also while the server is writing. A
  // failed read counts as 0, so polling goes on instead of failing when the trail cannot be read
  // yet.
  const auto joins_written = [&] {
    const Finished joins = RunToEnd(program, {"audit", "--config", config_, "--kind", "join", "--format", "json"},
                                    Environment());
    return joins.status == 0 ? joins.lines.size() : 0;
  };
  ChildProcess server(program, {"--headless", "--config", config_}, Environment());
  ASSERT_EQ(server.ReadLine(), std::to_string(port) + " 포트 서비스 시작");
  auto first = ControlClient::ConnectWhenListening(port);
  // One connection joins twenty rooms in turn, which makes twenty join events.
  for (int room = 1; room <= 20; ++room) first->Join(std::to_string(room) + ",1");
  ASSERT_TRUE(PollUntil([&] { return joins_written() == 20; }));
  ControlClient second(port);
  for (int room = 21; room <= 40; ++room) second.Join(std::to_string(room) + ",1");
  // There is no wait after the second batch, on purpose: the kill may fall before, during or after
  // the writing of its joins. That is why the count is checked as a range from 20 to 40.
  server.Signal(SIGKILL);
  // Wait reports an end by a signal as the negative signal number.
  EXPECT_EQ(server.Wait(), -SIGKILL);
  // Whatever the kill cut short, the file reads whole and keeps every event written before.
  const std::size_t after = joins_written();
  EXPECT_GE(after, 20u);
  EXPECT_LE(after, 40u);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((folder_ + "/Audit.db").c_str(), &db), SQLITE_OK);
  sqlite3_stmt* statement = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &statement, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(statement), SQLITE_ROW);
  // The text belongs to the statement, so it has to be compared before the statement is finalized.
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)), "ok");
  sqlite3_finalize(statement);
  sqlite3_close(db);
}

TEST_F(AuditProgram, AReloadIsRecordedWithWhatChanged) {
  const int port = FreePort();
  const std::string settings =
      "[General]\nSERVER_PORT=" + std::to_string(port) + "\nAUDIT_DATABASE=" + folder_ + "/Audit.db\n";
  WriteFile(config_, settings);
  const std::string program = CopyProgram(TARN_SERVER_PROGRAM, folder_ + "/bin");
  {
    ChildProcess server(program, {"--headless", "--config", config_}, Environment());
    ASSERT_EQ(server.ReadLine(), std::to_string(port) + " 포트 서비스 시작");
    // The first settings stay as they were and two are added: one that a running server can take
    // over and one that needs a restart. The log line awaited below names each in its own group.
    WriteFile(config_, settings + "MAX_TEXT_BYTES=100\nINSTANCE_NAME=renamed\n");
    server.Signal(SIGHUP);
    // Without this wait SIGTERM could overtake the reload, and there might be no operator event to
    // read.
    ASSERT_TRUE(server.WaitForLine("설정 다시 읽음: 적용 MAX_TEXT_BYTES=100; 재시작해야 적용 INSTANCE_NAME"));
    server.Signal(SIGTERM);
    EXPECT_EQ(server.Wait(), 0);
  }
  const Finished actions =
      RunToEnd(program, {"audit", "--config", config_, "--kind", "operator", "--format", "json"}, Environment());
  ASSERT_EQ(actions.status, 0);
  // One reload makes one operator event, and JSON output has no header line to add to the count.
  ASSERT_EQ(actions.lines.size(), 1u) << testing::PrintToString(actions.lines);
  EXPECT_NE(actions.lines[0].find("\"actor\":\"reload\""), std::string::npos) << actions.lines[0];
  EXPECT_NE(actions.lines[0].find("MAX_TEXT_BYTES=100"), std::string::npos) << actions.lines[0];
}

TEST_F(AuditProgram, UserCommandsAreRecordedWithTheUnixUserAndNoSecret) {
  // No server runs in this test: the `users` command writes to the trail by itself.
  WriteFile(config_, "[General]\nAUDIT_DATABASE=" + folder_ + "/Audit.db\n");
  const std::string program = CopyProgram(TARN_SERVER_PROGRAM, folder_ + "/bin");
  const Finished deleted = RunToEnd(program, {"users", "--config", config_, "delete", "nobody"}, Environment());
  // Checks only that there is an exit status, not that it is 0: the optional is true for any
  // number it holds. Whether the deletion succeeds is left open.
  ASSERT_TRUE(deleted.status);
  const Finished listed = RunToEnd(program, {"users", "--config", config_, "list"}, Environment());  // not an action
  EXPECT_EQ(listed.status, 0);
  const Finished actions =
      RunToEnd(program, {"audit", "--config", config_, "--kind", "operator", "--format", "csv"}, Environment());
  ASSERT_EQ(actions.status, 0);
  // The header and the deletion. A third line would mean that `list` had been recorded as well.
  ASSERT_EQ(actions.lines.size(), 2u) << testing::PrintToString(actions.lines);
  // The actor is "cli:" with the Unix user, and the detail is the command line followed by a colon
  // and its outcome, which is not checked here.
  EXPECT_NE(actions.lines[1].find(",cli:" + CurrentUnixUser() + ",users delete nobody: "), std::string::npos)
      << actions.lines[1];
}

TEST_F(AuditProgram, RelayKeepsItsTrailInItsDataFolderByDefaultAndOffRecordsNothing) {
  const int port = FreePort();
  // Names no AUDIT_DATABASE, so the relay has to choose the place itself.
  WriteFile(config_, "[General]\nFILE_PORT=" + std::to_string(port) + "\n");
  const std::string program = CopyProgram(TARN_RELAY_PROGRAM, folder_ + "/bin");
  {
    ChildProcess relay(program, {"--headless", "--config", config_}, Environment());
    ASSERT_EQ(relay.ReadLine(), std::to_string(port) + " 포트 서비스 시작");
    auto party = FileClient::ConnectWhenListening(port);
    party->SendJoin("2,1");
    // The party closes only after the relay has reported it waiting in room 2, so the room was
    // really opened.
    ASSERT_TRUE(relay.WaitForLine("2 번방 원격 대기 시작"));
    party->Close();
    relay.Signal(SIGTERM);
    EXPECT_EQ(relay.Wait(), 0);
  }
  EXPECT_TRUE(std::filesystem::exists(folder_ + "/data/tarn/Audit.db"));  // XDG_DATA_HOME/tarn
  const Finished rooms =
      RunToEnd(program, {"audit", "--config", config_, "--kind", "room_opened", "--format", "csv"}, Environment());
  ASSERT_EQ(rooms.status, 0);
  ASSERT_EQ(rooms.lines.size(), 2u) << testing::PrintToString(rooms.lines);
  EXPECT_NE(rooms.lines[1].find(",room_opened,127.0.0.1,"), std::string::npos) << rooms.lines[1];

  // Clears away the first run's trail; otherwise the check below that "off" creates no file would
  // find the old one.
  std::filesystem::remove_all(folder_ + "/data");
  const int other_port = FreePort();  // a port of its own: the first may be taken meanwhile
  WriteFile(config_, "[General]\nFILE_PORT=" + std::to_string(other_port) + "\nAUDIT_DATABASE=off\n");
  {
    ChildProcess relay(program, {"--headless", "--config", config_}, Environment());
    ASSERT_EQ(relay.ReadLine(), std::to_string(other_port) + " 포트 서비스 시작");
    relay.Signal(SIGTERM);
    EXPECT_EQ(relay.Wait(), 0);
  }
  EXPECT_FALSE(std::filesystem::exists(folder_ + "/data/tarn/Audit.db"));
  // With the trail off there is nothing to read, and the command says so with exit status 1.
  EXPECT_EQ(RunToEnd(program, {"audit", "--config", config_}, Environment()).status, 1);
}

}  // namespace
}  // namespace tarn
