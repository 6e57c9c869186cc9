// --check-config and the start's report of settings that no program reads,
// on the real programs.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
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
    // Sought as a substring, so other lines may surround it; a text with a newline in it also
    // demands that its lines follow each other directly.
    std::string said;
  } cases[] = {
      {TARN_SERVER_PROGRAM, "# only comments\n; and more\n[General]\n# SERVER_PORT=1\n", 0, file + ": good"},
      {TARN_RELAY_PROGRAM, "[General]\nFILE_PORT=7779\nMAX_CONNECTIONS=100\n", 0, file + ": good"},
      {TARN_SERVER_PROGRAM, "[General]\nSERVER_PORT=2341l\n", 1,
       "setting SERVER_PORT: '2341l' is not a whole number from 0 to 65535; the default port is used"},
      {TARN_RELAY_PROGRAM, "[General]\nFILE_PROT=7000\nSEND_TIMEOUT=soon\n", 1,
       "setting FILE_PROT: not a setting of Tarn, ignored (did you mean FILE_PORT?)\n"
       "setting SEND_TIMEOUT: 'soon' is not a whole number from 0 to 86400; the default is used\n" +
           file + ": 2 problem(s)"},
  };
  for (const auto& c : cases) {
    test::WriteFile(file, c.contents);
    const auto [output, status] = RunJoined(std::string(c.program) + " --check-config --config " + file);
    EXPECT_EQ(status, c.status) << c.contents << output;
    EXPECT_NE(output.find(c.said), std::string::npos) << output;
  }
  // The packaged example is good for both programs.
  for (const char* program : {TARN_SERVER_PROGRAM, TARN_RELAY_PROGRAM}) {
    const auto [output, status] =
        RunJoined(std::string(program) + " --check-config --config " TARN_SOURCE_DIR "/packaging/Tarnwick.conf");
    EXPECT_EQ(status, 0) << output;
  }
  std::filesystem::remove_all(folder);
}

TEST(CheckConfig, AStartNamesAKeyThatNoProgramReads) {
  const std::string folder = test::MakeTempFolder();
  const std::string file = folder + "/Tarnwick.conf";
  // Port 0 leaves the choice of a free port to the system, so the test does not depend on a fixed
  // one. The correctly spelled SEND_TIMEOUT stands beside its misspelling.
  test::WriteFile(file, "[General]\nFILE_PORT=0\nSEND_TIMEOUT=5\nSEND_TIMEUOT=9\n");
  // With exec the relay takes over the shell's process, so the SIGTERM below reaches the relay and
  // not a shell around it.
  const std::string command = std::string("exec ") + TARN_RELAY_PROGRAM + " --headless --config " + file + " 2>&1";
  test::ChildProcess relay("/bin/sh", {"-c", command});
  EXPECT_TRUE(relay.WaitForLine("setting SEND_TIMEUOT: not a setting of Tarn, ignored (did you mean SEND_TIMEOUT?)",
                                std::chrono::seconds(30)));
  // Stopped once it serves (its signal handling is in place by then).
  bool serving = false;
  while (const auto line = relay.ReadLine(std::chrono::seconds(30))) {
    if ((serving = line->find("포트 서비스 시작") != std::string::npos)) break;
  }
  EXPECT_TRUE(serving);
  relay.Signal(SIGTERM);
  // A status of 0 needs the relay to handle SIGTERM and end by itself; the signal's default action
  // would kill it instead.
  EXPECT_EQ(relay.Wait(std::chrono::seconds(30)), 0);
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace tarn
