// No password of DATABASE (or of CONSOLE_ACCOUNTS) reaches the programs'
// output, whatever characters it holds and however it is written: every line
// of stdout and stderr of a check, a users and a console command and a
// headless start whose login check meets the unreachable store, and of
// Tarn_Relay's check and console command on the same store, is searched for
// each run of four characters of it.
#include <gtest/gtest.h>

#include <QByteArray>
#include <QString>
#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "ControlClient.h"
#include "TestClient.h"

namespace tarn {
namespace {

// Passwords with every character that a settings reader or libpq might take
// for syntax; none shares four characters in a row with the programs' texts.
const char* const kPasswords[] = {
    "Xy7;Qw9#Kp",
    "Jv\"Rq\\Zt%4@Mw",
    "Hb k2 Wq한국어Fz",
    "%zz;Gm#\"Vx",
};

std::string PercentEncoded(const std::string& text) {
  return QByteArray::fromStdString(text).toPercentEncoding().toStdString();
}

// `text` as a single-quoted value of libpq's keyword=value form.
std::string ConninfoQuoted(const std::string& text) {
  std::string quoted = "'";
  for (const char c : text) {
    if (c == '\'' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return quoted + "'";
}

// Every run of four characters (not bytes) of `secret`, in UTF-8.
std::vector<std::string> RunsOfFour(const std::string& secret) {
  const QString text = QString::fromStdString(secret);
  std::vector<std::string> runs;
  for (qsizetype i = 0; i + 4 <= text.size(); ++i) runs.push_back(text.mid(i, 4).toStdString());
  return runs;
}

// Runs `command` through the shell with stderr joined to stdout.
std::string RunJoined(const std::string& command) {
  test::ChildProcess child("/bin/sh", {"-c", "exec " + command + " 2>&1"});
  std::string output;
  while (const auto line = child.ReadLine(std::chrono::seconds(30))) output += *line + "\n";
  child.Wait(std::chrono::seconds(30));
  return output;
}

// A headless start whose first login check meets the store: its output
// until the store's error line, and after SIGTERM.
std::string HeadlessOutput(const std::string& program, const std::string& config, int port) {
  test::ChildProcess server("/bin/sh", {"-c", "exec " + program + " --headless --config " + config + " 2>&1"});
  std::string output;
  bool started = false;
  while (const auto line = server.ReadLine()) {
    output += *line + "\n";
    if (line->find(" 포트 서비스 시작") != std::string::npos) {
      started = true;
      break;
    }
  }
  if (started) {
    test::ControlClient client(port);
    client.SendLogin("kim,pw");
    while (const auto line = server.ReadLine()) {
      output += *line + "\n";
      if (line->find("사용자 저장소 오류") != std::string::npos) break;
    }
  }
  server.Signal(SIGTERM);
  server.Wait();
  while (const auto line = server.ReadLine(std::chrono::seconds(1))) output += *line + "\n";
  return output;
}

TEST(SecretsInOutput, NoRunOfFourCharactersOfAPasswordIsPrinted) {
  const std::string folder = test::MakeTempFolder();
  const std::string program = test::CopyProgram(TARN_SERVER_PROGRAM, folder + "/bin");
  const std::string relay = test::CopyProgram(TARN_RELAY_PROGRAM, folder + "/relay");
  const std::string config = folder + "/Tarnwick.conf";
  const int store_port = test::FreePort();  // nothing listens there
  for (const std::string password : kPasswords) {
    const std::string host = "127.0.0.1:" + std::to_string(store_port);
    const std::string locations[] = {
        "postgresql://tarn:" + PercentEncoded(password) + "@" + host + "/tarn?connect_timeout=2",
        "postgresql://tarn:" + password + "@" + host + "/tarn",  // as an operator might write it
        "host=127.0.0.1 port=" + std::to_string(store_port) + " dbname=tarn user=tarn password=" +
            ConninfoQuoted(password),
    };
    for (const std::string& location : locations) {
      const int port = test::FreePort();
      test::WriteFile(config, "[General]\nSERVER_PORT=" + std::to_string(port) + "\nDATABASE=" + location + "\n");
      std::string output = RunJoined(program + " --check-config --config " + config);
      output += RunJoined(program + " users --config " + config + " list");
      output += RunJoined(program + " console --config " + config + " list");
      output += HeadlessOutput(program, config, port);
      // Tarn_Relay given the same store for the console's accounts.
      test::WriteFile(config, "[General]\nFILE_PORT=" + std::to_string(port) + "\nFILE_CONSOLE_ADDRESS=127.0.0.1:" +
                                  std::to_string(test::FreePort()) + "\nCONSOLE_ACCOUNTS=" + location + "\n");
      output += RunJoined(relay + " --check-config --config " + config);
      output += RunJoined(relay + " console --config " + config + " list");
      EXPECT_NE(output.find("tarn"), std::string::npos) << output;  // something was said about the store
      for (const std::string& run : RunsOfFour(password)) {
        EXPECT_EQ(output.find(run), std::string::npos) << "'" << run << "' of " << location << " in:\n" << output;
      }
      for (const std::string& run : RunsOfFour(PercentEncoded(password))) {
        if (run.find('%') == std::string::npos) continue;  // plain letters: covered above
        EXPECT_EQ(output.find(run), std::string::npos) << "'" << run << "' of " << location << " in:\n" << output;
      }
      // No file was made for the store, beside the program or anywhere here.
      EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder + "/bin"), {}), 1) << location;
      EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder + "/relay"), {}), 1) << location;
    }
  }
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace tarn
