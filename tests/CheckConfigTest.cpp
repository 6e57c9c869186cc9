// --check-config and the start's report of settings that no program reads,
// on the real programs.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "ChildProcess.h"

namespace tarn {
namespace {

// Runs `command` through the shell with stderr joined to stdout; every line
// and the exit status.
std::pair<std::string, int> RunJoined(const std::string& command) {
  // The shell is there for the 2>&1, which puts both streams into one pipe; exec then replaces it
  // with the program, so the status collected below is the program's own. The shell parses
  // `command`, so an argument holding blanks would have to come quoted.
  test::ChildProcess child("/bin/sh", {"-c", "exec " + command + " 2>&1"});
  std::string output;
  while (const auto line = child.ReadLine(std::chrono::seconds(30))) output += *line + "\n";
  // The output is read before the wait, since a child blocked on a full pipe would not exit. -1000
  // lies outside the 0 to 255 of an exit status, so a missing status can match no case.
  return {output, child.Wait(std::chrono::seconds(30)).value_or(-1000)};
}

TEST(CheckConfig, TheFileIsCheckedAndTheStatusSaysWhetherItIsGood) {
  const std::string folder = test::MakeTempFolder();
  const std::string file = folder + "/Tarnwick.conf";
  const struct {
    const char* program;
    std::string contents;
    int status;
    std::string said;
  } cases[] = {
      {TARN_SERVER_PROGRAM, "# only comments\n; and more\n[General]\n# SERVER_PORT=1\n", 0, file + ": good"},
      {TARN_RELAY_PROGRAM, "[General]\nFILE_PORT=7779\nMAX_CONNECTIONS=100\n", 0, file + ": good"},
      {TARN_SERVER_PROGRAM, "[General]\nSERVER_PORT=2341l\n", 1,
       file + ": setting SERVER_PORT: '2341l' is not a whole number from 0 to 65535\n"},
      {TARN_RELAY_PROGRAM, "[General]\nFILE_PROT=7000\nSEND_TIMEOUT=soon\n", 1,
       file + ": warning: setting FILE_PROT: not a setting of Tarn, ignored (did you mean FILE_PORT?)\n" + file +
           ": setting SEND_TIMEOUT: 'soon' is not a whole number from 0 to 86400\n" + file +
           ": 1 problem(s) that stop the start"},
      // An unknown key alone is a warning: the start goes on.
      {TARN_RELAY_PROGRAM, "[General]\nFILE_PROT=7000\n", 0, file + ": good, 1 warning(s)"},
      // Each program minds its own keys.
      {TARN_RELAY_PROGRAM, "[General]\nCODE_PAGE=NOPE-1\nDATABASE=/nowhere/at/all.db\n", 0, file + ": good"},
      {TARN_SERVER_PROGRAM, "[General]\nCODE_PAGE=NOPE-1\n", 1, "setting CODE_PAGE: 'NOPE-1' is not a code page"},
      {TARN_SERVER_PROGRAM, "[General]\nSERVER_METRICS_ADDRESS=localhost:9107\n", 1,
       "setting SERVER_METRICS_ADDRESS: 'localhost:9107' is not HOST:PORT"},
      // The console's address as the metrics one; its own key before the shared one.
      {TARN_RELAY_PROGRAM, "[General]\nFILE_CONSOLE_ADDRESS=localhost:8780\n", 1,
       "setting FILE_CONSOLE_ADDRESS: 'localhost:8780' is not HOST:PORT"},
      {TARN_SERVER_PROGRAM, "[General]\nFILE_CONSOLE_ADDRESS=localhost:8780\n", 0, file + ": good"},
      {TARN_SERVER_PROGRAM, "[General]\nCONSOLE_ADDRESS=8780\n", 1, "setting CONSOLE_ADDRESS: '8780' is not HOST:PORT"},
      {TARN_SERVER_PROGRAM, "[General]\nSERVER_CONSOLE_ADDRESS=127.0.0.1:8780\nCONSOLE_ADDRESS=8780\n", 0,
       file + ": good"},
      {TARN_RELAY_PROGRAM, "[General]\nCONSOLE_KEY=" + folder + "/none.pem\n", 1,
       "setting CONSOLE_KEY: '" + folder + "/none.pem' is not a readable file"},
      {TARN_SERVER_PROGRAM, "[General]\nCONSOLE_CERT=" + file + "\nCONSOLE_SESSION_IDLE_SECONDS=5\n", 1,
       "setting CONSOLE_SESSION_IDLE_SECONDS: '5' is not a whole number from 10 to 86400"},
      {TARN_SERVER_PROGRAM, "[General]\nSEND_TIMEOUT=1\nSEND_TIMEOUT=2\n", 1,
       "setting SEND_TIMEOUT: set on lines 2, 3; only one may be"},
      {TARN_SERVER_PROGRAM, "[Server]\nSERVER_PORT=1\n", 0,
       file + ": warning: line 2: SERVER_PORT is outside [General], where no program reads it"},
      // The store as the server will use it.
      {TARN_SERVER_PROGRAM, "[General]\nDATABASE=" + folder + "/Remote.db\n", 0, file + ": good"},
      {TARN_SERVER_PROGRAM, "[General]\nDATABASE=" + folder + "/none/Remote.db\n", 1,
       "setting DATABASE: '" + folder + "/none/Remote.db' not created: there is no folder " + folder + "/none"},
      {TARN_SERVER_PROGRAM, "[General]\nDATABASE=/usr/Remote.db\n", 1, "/usr is a system folder"},
      {TARN_SERVER_PROGRAM, "[General]\nDATABASE=postgresql://tarn:Pw7x@db/tarn?sslmode=requir\n", 1,
       "setting DATABASE: libpq would refuse its sslmode"},
      {TARN_SERVER_PROGRAM, "[General]\nDATABASE=postgresql://tarn:Pw7x@db/tarn?colour=blue\n", 1,
       "setting DATABASE: cannot read the connection URI postgresql://tarn...: invalid URI query parameter"},
      {TARN_SERVER_PROGRAM, "[General]\nDATABASE=postgresql://tarn:Pw7x@db:54x2/tarn\n", 1,
       "setting DATABASE: libpq would refuse its port"},
      {TARN_SERVER_PROGRAM, "[General]\nDATABASE=postgresql://tarn:Pw%zz7x@db/tarn\n", 1,
       "setting DATABASE: cannot read the connection URI postgresql://tarn...: invalid percent-encoded token"},
      {TARN_SERVER_PROGRAM, "[General]\nDATABASE=host=db dbname=tarn password='Pw7x;#'\n", 0, file + ": good"},
      {TARN_SERVER_PROGRAM, "[General]\nDATABASE=host=db port=5x password='Pw7x;#'\n", 1,
       "setting DATABASE: libpq would refuse its port"},
      // The console's accounts: a file, or PostgreSQL as the store is, for either program.
      {TARN_RELAY_PROGRAM, "[General]\nCONSOLE_ACCOUNTS=postgresql://tarn:Pw7x@db/tarn\n", 0, file + ": good"},
      {TARN_RELAY_PROGRAM, "[General]\nCONSOLE_ACCOUNTS=\"postgresql://tarn:Pw7x@db:54x2/tarn\"\n", 1,
       "setting CONSOLE_ACCOUNTS: libpq would refuse its port"},
      {TARN_SERVER_PROGRAM, "[General]\nCONSOLE_ACCOUNTS=host=db sslmode=sure password='Pw7x;#'\n", 1,
       "setting CONSOLE_ACCOUNTS: libpq would refuse its sslmode"},
      {TARN_RELAY_PROGRAM, "[General]\nCONSOLE_ACCOUNTS=Console.db\n", 0, file + ": good"},
      {TARN_SERVER_PROGRAM, "[General]\nAUDIT_DATABASE=host=db sslmode=sure password='Pw7x;#'\n", 1,
       "setting AUDIT_DATABASE: libpq would refuse its sslmode"},
      {TARN_RELAY_PROGRAM, "[General]\nFILE_AUDIT_DATABASE=off\n", 0, file + ": good"},
  };
  for (const auto& c : cases) {
    test::WriteFile(file, c.contents);
    const auto [output, status] = RunJoined(std::string(c.program) + " --check-config --config " + file);
    EXPECT_EQ(status, c.status) << c.contents << output;
    EXPECT_NE(output.find(c.said), std::string::npos) << output;
    EXPECT_EQ(output.find("Pw7x"), std::string::npos) << output;
    EXPECT_EQ(output.find("Pw%zz"), std::string::npos) << output;
  }
  // The packaged example is good for both programs (its store's folder
  // here, where /var/lib/tarn is not).
  std::ifstream packaged(TARN_SOURCE_DIR "/packaging/Tarnwick.conf");
  std::string example((std::istreambuf_iterator<char>(packaged)), std::istreambuf_iterator<char>());
  const std::string store_line = "DATABASE=/var/lib/tarn/Remote.db";
  ASSERT_NE(example.find(store_line), std::string::npos);
  example.replace(example.find(store_line), store_line.size(), "DATABASE=" + folder + "/Remote.db");
  test::WriteFile(file, example);
  for (const char* program : {TARN_SERVER_PROGRAM, TARN_RELAY_PROGRAM}) {
    const auto [output, status] = RunJoined(std::string(program) + " --check-config --config " + file);
    EXPECT_EQ(status, 0) << output;
    EXPECT_EQ(output.find("warning"), std::string::npos) << output;
  }
  std::filesystem::remove_all(folder);
}

// A file with a key this version does not read (a typo, or a key of another
// version, as a file kept over an upgrade may hold) is checked good with a
// warning, and the program starts, says which key it ignores, serves and
// stops with status 0: the same for the programs the package tarn installs,
// built without windows.
TEST(CheckConfig, AStartNamesAKeyThatNoProgramReads) {
  const std::string folder = test::MakeTempFolder();
  const std::string file = folder + "/Tarnwick.conf";
  const struct {
    const char* program;
    std::string contents;
    std::string warning;
  } cases[] = {
      {TARN_RELAY_PROGRAM, "[General]\nFILE_PORT=0\nSEND_TIMEOUT=5\nSEND_TIMEUOT=9\n",
       "setting SEND_TIMEUOT: not a setting of Tarn, ignored (did you mean SEND_TIMEOUT?)"},
      {TARN_HEADLESS_RELAY_PROGRAM, "[General]\nFILE_PORT=0\nRELAY_BANNER=welcome\n",
       "setting RELAY_BANNER: not a setting of Tarn, ignored"},
      {TARN_HEADLESS_SERVER_PROGRAM,
       "[General]\nSERVER_PORT=0\nDATABASE=" + folder + "/Remote.db\nROOM_COUNT=200\n",
       "setting ROOM_COUNT: not a setting of Tarn, ignored"},
  };
  for (const auto& c : cases) {
    test::WriteFile(file, c.contents);
    const std::string expected = file + ": warning: " + c.warning;
    const auto [checked, check_status] = RunJoined(std::string(c.program) + " --check-config --config " + file);
    EXPECT_EQ(check_status, 0) << c.program << ": " << checked;
    EXPECT_NE(checked.find(expected + "\n"), std::string::npos) << c.program << ": " << checked;
    EXPECT_NE(checked.find(file + ": good, 1 warning(s)\n"), std::string::npos) << c.program << ": " << checked;

    const std::string command = std::string("exec ") + c.program + " --headless --config " + file + " 2>&1";
    test::ChildProcess program("/bin/sh", {"-c", command});
    EXPECT_TRUE(program.WaitForLine(expected, std::chrono::seconds(30))) << c.program;
    // Stopped once it serves (its signal handling is in place by then).
    bool serving = false;
    while (const auto line = program.ReadLine(std::chrono::seconds(30))) {
      if ((serving = line->find("포트 서비스 시작") != std::string::npos)) break;
    }
    EXPECT_TRUE(serving) << c.program;
    program.Signal(SIGTERM);
    EXPECT_EQ(program.Wait(std::chrono::seconds(30)), 0) << c.program;
  }
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace tarn
