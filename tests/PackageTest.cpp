// The .deb that CPack makes from this build (the ctest fixture package_deb
// builds it into TARN_PACKAGE_DIR): its fields, its files, its maintainer
// scripts, and its programs run from the extracted package. Never installed.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <regex>
#include <string>

#include "ChildProcess.h"
#include "PackagingCommands.h"
#include "TestClient.h"

namespace tarn {
namespace {

namespace fs = std::filesystem;

std::string Trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

std::string Architecture() { return Trimmed(test::RunCommand({"dpkg", "--print-architecture"}).output); }

class Package : public ::testing::Test {
 protected:
  void SetUp() override {
    deb_ = std::string(TARN_PACKAGE_DIR "/tarn_" TARN_VERSION "_") + Architecture() + ".deb";
    ASSERT_TRUE(fs::is_regular_file(deb_)) << deb_ << " was not built";
    folder_ = test::MakeTempFolder();
  }
  void TearDown() override { fs::remove_all(folder_); }

  std::string Field(const std::string& name) const {
    const auto result = test::RunCommand({"dpkg-deb", "-f", deb_, name});
    EXPECT_EQ(result.status, 0) << result.output;
    return Trimmed(result.output);
  }
  // Unpacks the files into folder_/root and the control files into
  // folder_/control.
  void Extract() const {
    for (const auto& [option, to] : {std::pair{"-x", "/root"}, {"-e", "/control"}}) {
      const auto result = test::RunCommand({"dpkg-deb", option, deb_, folder_ + to});
      ASSERT_EQ(result.status, 0) << result.output;
    }
  }

  std::string deb_;
  std::string folder_;
};

TEST_F(Package, NamesItselfAndDependsOnTheLibrariesItLinks) {
  EXPECT_EQ(Field("Package"), "tarn");
  EXPECT_EQ(Field("Version"), TARN_VERSION);
  EXPECT_EQ(Field("Architecture"), Architecture());
  EXPECT_NE(Field("Maintainer"), "");
  EXPECT_NE(Field("Description"), "");
  const std::string depends = Field("Depends");
  for (const char* library : {"libqt6core6", "libqt6widgets6", "libsqlite3-0", "libsodium23", "libc6", "adduser"}) {
    EXPECT_TRUE(std::regex_search(depends, std::regex(std::string("(^|, )") + library + "( |,|$)")))
        << library << " missing from " << depends;
  }
}

TEST_F(Package, HoldsTheProgramsUnitsEntriesAndSettingsAsAConffile) {
  const auto list = test::RunCommand({"dpkg-deb", "-c", deb_});
  ASSERT_EQ(list.status, 0) << list.output;
  for (const char* file :
       {"./usr/bin/Tarn_Server", "./usr/bin/Tarn_Relay", "./etc/tarn/Tarnwick.conf",
        "./lib/systemd/system/tarn-server.service", "./lib/systemd/system/tarn-relay.service",
        "./usr/share/applications/tarn-server.desktop", "./usr/share/applications/tarn-relay.desktop",
        "./usr/share/icons/hicolor/scalable/apps/tarn.svg", "./usr/share/doc/tarn/README.md"}) {
    EXPECT_TRUE(std::regex_search(list.output, std::regex(std::string(" ") + file + "(\n| ->)"))) << file;
  }

  Extract();
  EXPECT_EQ(test::ReadWholeFile(folder_ + "/control/conffiles"), "/etc/tarn/Tarnwick.conf\n");
  for (const char* script : {"postinst", "prerm", "postrm"}) {
    const std::string path = folder_ + "/control/" + script;
    ASSERT_TRUE(fs::is_regular_file(path)) << script;
    EXPECT_NE(fs::status(path).permissions() & fs::perms::owner_exec, fs::perms::none) << script;
    const auto syntax = test::RunCommand({"sh", "-n", path});
    EXPECT_EQ(syntax.status, 0) << script << ": " << syntax.output;
  }
  for (const auto& [unit, program] : {std::pair{"tarn-server", "Tarn_Server"}, {"tarn-relay", "Tarn_Relay"}}) {
    const std::string text = test::ReadWholeFile(folder_ + "/root/lib/systemd/system/" + unit + ".service");
    EXPECT_NE(text.find(std::string("\nExecStart=/usr/bin/") + program + " --headless --config /etc/tarn/Tarnwick.conf\n"),
              std::string::npos)
        << unit;
  }
}

TEST_F(Package, ExtractedProgramsRunAndTheRelayServesWithTheExampleSettings) {
  Extract();
  const std::string bin = folder_ + "/root/usr/bin/";
  for (const char* program : {"Tarn_Server", "Tarn_Relay"}) {
    const auto version = test::RunCommand({bin + program, "--version"});
    EXPECT_EQ(version.status, 0) << version.output;
    EXPECT_EQ(version.output, std::string(program) + " " TARN_VERSION "\n");
    const auto help = test::RunCommand({bin + program, "--help"});
    EXPECT_EQ(help.status, 0) << help.output;
    EXPECT_NE(help.output.find("--config"), std::string::npos) << help.output;
  }

  // The shipped example with a port of this test's own, as the unit runs it.
  const int port = test::FreePort();
  const std::string settings = folder_ + "/Tarnwick.conf";
  test::WriteFile(settings, test::ReadWholeFile(folder_ + "/root/etc/tarn/Tarnwick.conf") +
                                "FILE_PORT=" + std::to_string(port) + "\n");
  test::ChildProcess relay(bin + "Tarn_Relay", {"--headless", "--config", settings});
  ASSERT_EQ(relay.ReadLine(), std::to_string(port) + " 포트 서비스 시작");
  auto client = test::TestClient::ConnectWhenListening(port);
  EXPECT_TRUE(relay.WaitForLine("127.0.0.1 접속 성공"));
  relay.Signal(SIGTERM);
  EXPECT_EQ(relay.Wait(), 0);
  EXPECT_TRUE(client->WaitClosed());
}

}  // namespace
}  // namespace tarn
