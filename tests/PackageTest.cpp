// The two .deb files that CPack makes from this build (the ctest fixture
// package_deb builds them into TARN_PACKAGE_DIR): tarn, the services without
// any graphical library, and tarn-desktop, the windows. Their fields, their
// files, tarn's maintainer scripts, lintian's verdict, the libraries and the
// hardening of their programs, and tarn's programs run from the extracted
// package (also under the rule of MemoryDenyWriteExecute). Never installed.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "ControlClient.h"
#include "FileClient.h"
#include "FileProtocol.h"
#include "PackagingCommands.h"
#include "TestClient.h"

namespace tarn {
namespace {

namespace fs = std::filesystem;

// RunCommand ends each line it collects with a newline, so a one-line answer such as "amd64\n" has
// to be cut before it can be compared or put into a file name. Text of nothing but blanks and
// newlines becomes empty.
std::string Trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

std::string Architecture() { return Trimmed(test::RunCommand({"dpkg", "--print-architecture"}).output); }

// The path of the package `name` as CPack names it.
std::string PackagePath(const std::string& name) {
  return std::string(TARN_PACKAGE_DIR "/") + name + "_" TARN_VERSION "_" + Architecture() + ".deb";
}

// A library of Qt's GUI or of X, by the file name it is linked under or
// the Debian package that holds it.
const std::regex kGraphicalLibrary(
    R"(\b(libQt6(Widgets|Gui|Svg|OpenGL|XcbQpa)|libqt6(widgets|gui|svg|opengl)6|libX[a-z0-9]*|libx11)"
    R"(|libxcb[a-z0-9-]*|libxkb[a-z0-9-]*|libGL[A-Z]*|libwayland[a-z0-9-]*)\b)");

class Package : public ::testing::Test {
 protected:
  void SetUp() override {
    deb_ = PackagePath("tarn");
    desktop_deb_ = PackagePath("tarn-desktop");
    for (const std::string& deb : {deb_, desktop_deb_}) ASSERT_TRUE(fs::is_regular_file(deb)) << deb << " was not built";
    folder_ = test::MakeTempFolder();
  }
  void TearDown() override { fs::remove_all(folder_); }

  static std::string Field(const std::string& deb, const std::string& name) {
    const auto result = test::RunCommand({"dpkg-deb", "-f", deb, name});
    EXPECT_EQ(result.status, 0) << result.output;
    return Trimmed(result.output);
  }
  // Unpacks the files of `deb` into folder_/root and its control files into
  // folder_/control.
  void Extract(const std::string& deb) const {
    for (const auto& [option, to] : {std::pair{"-x", "/root"}, {"-e", "/control"}}) {
      const auto result = test::RunCommand({"dpkg-deb", option, deb, folder_ + to});
      ASSERT_EQ(result.status, 0) << result.output;
    }
  }
  void Extract() const { Extract(deb_); }
  // Whether the listing of `deb` holds each of `files`.
  static void ExpectFiles(const std::string& deb, const std::vector<std::string>& files) {
    const auto list = test::RunCommand({"dpkg-deb", "-c", deb});
    ASSERT_EQ(list.status, 0) << list.output;
    for (const std::string& file : files) {
      EXPECT_TRUE(std::regex_search(list.output, std::regex(" " + file + "(\n| ->)"))) << deb << " lacks " << file;
    }
  }

  std::string deb_;          // tarn
  std::string desktop_deb_;  // tarn-desktop
  std::string folder_;
};

// Whether the Depends field `depends` names `package` (with its version, as
// "tarn (= 1.0)", or without).
bool Depends(const std::string& depends, const std::string& package) {
  const std::string literal = std::regex_replace(package, std::regex(R"([().=+])"), R"(\$&)");
  return std::regex_search(depends, std::regex("(^|, )" + literal + "( |,|$)"));
}

TEST_F(Package, NamesItselfAndDependsOnTheLibrariesItLinks) {
  for (const auto& [deb, name] : {std::pair{deb_, "tarn"}, {desktop_deb_, "tarn-desktop"}}) {
    EXPECT_EQ(Field(deb, "Package"), name);
    EXPECT_EQ(Field(deb, "Version"), TARN_VERSION);
    EXPECT_EQ(Field(deb, "Architecture"), Architecture());
    EXPECT_NE(Field(deb, "Maintainer"), "");
    EXPECT_NE(Field(deb, "Description"), "");
  }
  const std::string depends = Field(deb_, "Depends");
  for (const char* library : {"libqt6core6", "libsqlite3-0", "libsodium23", "libpq5", "libc6", "adduser", "debconf"}) {
    EXPECT_TRUE(Depends(depends, library)) << library << " missing from " << depends;
  }
  std::smatch graphical;
  EXPECT_FALSE(std::regex_search(depends, graphical, kGraphicalLibrary)) << "tarn depends on " << graphical.str();
  EXPECT_EQ(Field(deb_, "Recommends"), "");

  const std::string desktop_depends = Field(desktop_deb_, "Depends");
  for (const char* library : {"tarn (= " TARN_VERSION ")", "libqt6widgets6", "libqt6gui6", "libqt6core6"}) {
    EXPECT_TRUE(Depends(desktop_depends, library))
        << library << " missing from " << desktop_depends;
  }
  EXPECT_EQ(Field(desktop_deb_, "Recommends"), "fonts-nanum");  // the windows' Korean captions
}

// A server without a desktop: the programs of tarn link no library of Qt's
// GUI and none of X, neither themselves (their NEEDED entries) nor through
// the libraries they load (ldd), and what apt would install with tarn's
// dependencies holds none of them either.
TEST_F(Package, HeadlessProgramsNeedNoGraphicalLibrary) {
  Extract();
  for (const char* program : {"Tarn_Server", "Tarn_Relay"}) {
    const std::string path = folder_ + "/root/usr/bin/" + program;
    const auto needed = test::RunCommand({"readelf", "--dynamic", "--wide", path});
    ASSERT_EQ(needed.status, 0) << needed.output;
    EXPECT_NE(needed.output.find("(NEEDED)"), std::string::npos) << program;
    EXPECT_NE(needed.output.find("[libQt6Core.so.6]"), std::string::npos) << program;
    const auto loaded = test::RunCommand({"ldd", path});
    ASSERT_EQ(loaded.status, 0) << loaded.output;
    EXPECT_NE(loaded.output.find("libQt6Core.so.6 => /"), std::string::npos) << loaded.output;
    for (const auto* libraries : {&needed, &loaded}) {
      std::smatch graphical;
      EXPECT_FALSE(std::regex_search(libraries->output, graphical, kGraphicalLibrary))
          << program << " needs " << graphical.str() << ":\n" << libraries->output;
    }
  }
  // The same programs with windows need them (so the search above can find them).
  Extract(desktop_deb_);
  const auto window = test::RunCommand({"readelf", "--dynamic", "--wide", folder_ + "/root/usr/bin/Tarn_Server_Window"});
  EXPECT_NE(window.output.find("[libQt6Widgets.so.6]"), std::string::npos) << window.output;
  EXPECT_TRUE(std::regex_search(window.output, kGraphicalLibrary));

  std::vector<std::string> closure{"apt-cache", "depends", "--recurse", "--important"};
  for (const char* dependency : {"libqt6core6", "libpq5", "libsqlite3-0", "libsodium23",
                                        "libprometheus-cpp-core1.0"}) {
    ASSERT_TRUE(Depends(Field(deb_, "Depends"), dependency)) << dependency;
    closure.push_back(dependency);
  }
  const auto installed = test::RunCommand(closure);
  if (installed.status == 127) GTEST_SKIP() << "apt-cache is not available: " << installed.output;
  ASSERT_EQ(installed.status, 0) << installed.output;
  EXPECT_NE(installed.output.find("\nlibc6\n"), std::string::npos) << installed.output;
  std::smatch graphical;
  EXPECT_FALSE(std::regex_search(installed.output, graphical, kGraphicalLibrary))
      << "installing tarn brings " << graphical.str();
}

TEST_F(Package, HoldsTheProgramsUnitsEntriesAndSettingsAsAConffile) {
  ExpectFiles(deb_, {"./usr/bin/Tarn_Server", "./usr/bin/Tarn_Relay", "./etc/tarn/Tarnwick.conf",
                     "./lib/systemd/system/tarn-server.service", "./lib/systemd/system/tarn-relay.service",
                     "./usr/share/doc/tarn/README.md", "./usr/share/doc/tarn/copyright",
                     "./usr/share/doc/tarn/changelog.gz", "./usr/share/man/man1/Tarn_Server.1.gz",
                     "./usr/share/man/man1/Tarn_Relay.1.gz"});
  ExpectFiles(desktop_deb_,
              {"./usr/bin/Tarn_Server_Window", "./usr/bin/Tarn_Relay_Window",
               "./usr/share/applications/tarn-server.desktop", "./usr/share/applications/tarn-relay.desktop",
               "./usr/share/icons/hicolor/scalable/apps/tarn.svg", "./usr/share/doc/tarn-desktop/copyright",
               "./usr/share/doc/tarn-desktop/changelog.gz", "./usr/share/man/man1/Tarn_Server_Window.1.gz",
               "./usr/share/man/man1/Tarn_Relay_Window.1.gz"});
  // Each file in one package only: the two install side by side.
  const auto listing = test::RunCommand({"dpkg-deb", "-c", desktop_deb_});
  for (const char* file : {"/usr/bin/Tarn_Server\n", "/usr/bin/Tarn_Relay\n", "/etc/", "/lib/systemd/",
                           "/usr/share/doc/tarn/", "/man1/Tarn_Server.1.gz"}) {
    EXPECT_EQ(listing.output.find(file), std::string::npos) << "tarn-desktop holds " << file;
  }
  const auto headless_listing = test::RunCommand({"dpkg-deb", "-c", deb_});
  for (const char* file : {"_Window", "/usr/share/applications/", "/usr/share/icons/"}) {
    EXPECT_EQ(headless_listing.output.find(file), std::string::npos) << "tarn holds " << file;
  }

  Extract();
  EXPECT_EQ(test::ReadWholeFile(folder_ + "/control/conffiles"), "/etc/tarn/Tarnwick.conf\n");
  for (const char* script : {"postinst", "prerm", "postrm", "config"}) {
    const std::string path = folder_ + "/control/" + script;
    ASSERT_TRUE(fs::is_regular_file(path)) << script;
    EXPECT_NE(fs::status(path).permissions() & fs::perms::owner_exec, fs::perms::none) << script;
    const auto syntax = test::RunCommand({"sh", "-n", path});
    EXPECT_EQ(syntax.status, 0) << script << ": " << syntax.output;
    // Units are started, stopped and enabled through Debian's helpers; the
    // scripts call systemctl only for daemon-reload (comments aside).
    std::smatch call;
    const std::string text = test::ReadWholeFile(path);
    EXPECT_FALSE(std::regex_search(text, call, std::regex(R"((^|\n)[^#\n]*systemctl (?!--system daemon-reload)[^\n]*)")))
        << script << ": " << call.str();
  }
  EXPECT_NE(test::ReadWholeFile(folder_ + "/control/prerm").find("deb-systemd-invoke stop"), std::string::npos);
  const std::string postrm = test::ReadWholeFile(folder_ + "/control/postrm");
  EXPECT_NE(postrm.find("deb-systemd-helper purge"), std::string::npos);
  // A purge asks before it deletes the registry, keeping it unless told
  // otherwise, and keeps the system user in any case.
  const std::string templates = test::ReadWholeFile(folder_ + "/control/templates");
  EXPECT_NE(templates.find("Template: tarn/purge-registry\nType: boolean\nDefault: false\n"), std::string::npos)
      << templates;
  EXPECT_NE(postrm.find("db_input high tarn/purge-registry"), std::string::npos);
  EXPECT_NE(postrm.find("if [ \"$delete_registry\" = true ]; then\n      rm -rf /var/lib/tarn\n"), std::string::npos);
  EXPECT_EQ(postrm.find("rm -rf /var/lib/tarn"), postrm.rfind("rm -rf /var/lib/tarn"));  // nowhere else
  EXPECT_NE(postrm.find("db_purge"), std::string::npos);
  EXPECT_EQ(postrm.find("deluser"), std::string::npos);
  for (const auto& [unit, program] : {std::pair{"tarn-server", "Tarn_Server"}, {"tarn-relay", "Tarn_Relay"}}) {
    const std::string text = test::ReadWholeFile(folder_ + "/root/lib/systemd/system/" + unit + ".service");
    EXPECT_NE(text.find(std::string("\nExecStart=/usr/bin/") + program + " --headless --config /etc/tarn/Tarnwick.conf\n"),
              std::string::npos)
        << unit;
    for (const char* line : {"\nType=notify\n", "\nRestartPreventExitStatus=2\n", "\nMemoryDenyWriteExecute=yes\n",
                             "\nProcSubset=pid\n", "\nPrivateMounts=yes\n"}) {
      EXPECT_NE(text.find(line), std::string::npos) << unit << " lacks " << line + 1;
    }
    // systemctl reload checks the file, so that it fails on a bad one, then
    // re-reads the settings (SIGHUP no longer ends the program).
    EXPECT_NE(text.find(std::string("\nExecReload=/usr/bin/") + program +
                        " --check-config --config /etc/tarn/Tarnwick.conf\nExecReload=/bin/kill -HUP $MAINPID\n"),
              std::string::npos)
        << unit;
  }
  // The relay never opens the user store: its unit cannot reach the store's
  // folder. Its audit trail lives in a state folder of its own.
  const std::string relay = test::ReadWholeFile(folder_ + "/root/lib/systemd/system/tarn-relay.service");
  EXPECT_NE(relay.find("\nInaccessiblePaths=-/var/lib/tarn\n"), std::string::npos);
  EXPECT_NE(relay.find("\nStateDirectory=tarn-relay\n"), std::string::npos);
  for (const char* grant : {"\nReadWritePaths=", "\nStateDirectory=tarn\n", "\nWorkingDirectory=/var/lib/tarn"}) {
    EXPECT_EQ(relay.find(grant), std::string::npos) << "tarn-relay.service has " << grant + 1;
  }
}

// lintian, as Debian's archive runs it: no error and no warning. An override
// would need a comment saying why; there is none.
TEST_F(Package, LintianFindsNoErrorsAndNoWarnings) {
  const auto result =
      test::RunCommand({"lintian", "--fail-on", "error,warning", deb_, desktop_deb_}, std::chrono::minutes(10));
  ASSERT_NE(result.status, 127) << "lintian is not installed (scripts/setup.sh installs it): " << result.output;
  std::smatch line;
  EXPECT_FALSE(std::regex_search(result.output, line, std::regex("(^|\n)[EW]: [^\n]*"))) << result.output;
  EXPECT_EQ(result.status, 0) << result.output;
}

// Debian's hardening flags: PIE, a read-only GOT bound at start (relro and
// now), fortified functions and the stack protector, as lintian's
// hardening-no-* tags look for them.
TEST_F(Package, ProgramsAreBuiltWithDebiansHardeningFlags) {
  Extract(deb_);
  Extract(desktop_deb_);
  for (const char* program : {"Tarn_Server", "Tarn_Relay", "Tarn_Server_Window", "Tarn_Relay_Window"}) {
    const std::string path = folder_ + "/root/usr/bin/" + program;
    const auto header = test::RunCommand({"readelf", "--file-header", "--program-headers", "--dynamic", "--wide", path});
    ASSERT_EQ(header.status, 0) << header.output;
    EXPECT_NE(header.output.find("DYN (Position-Independent Executable file)"), std::string::npos) << program;
    EXPECT_NE(header.output.find("GNU_RELRO"), std::string::npos) << program;
    EXPECT_TRUE(std::regex_search(header.output, std::regex(R"(\(FLAGS_1\)[^\n]*\bNOW\b|\(FLAGS\)[^\n]*BIND_NOW)")))
        << program;
    const auto symbols = test::RunCommand({"readelf", "--dyn-syms", "--wide", path});
    ASSERT_EQ(symbols.status, 0) << symbols.output;
    EXPECT_TRUE(std::regex_search(symbols.output, std::regex(R"(\b__[a-z_]+_chk@)"))) << program << ": not fortified";
    EXPECT_NE(symbols.output.find("__stack_chk_fail"), std::string::npos) << program << ": no stack protector";
  }
}

TEST_F(Package, ExtractedProgramsRunAndTheRelayServesWithTheExampleSettings) {
  Extract(desktop_deb_);
  Extract(deb_);
  const std::string bin = folder_ + "/root/usr/bin/";
  for (const std::string program : {"Tarn_Server", "Tarn_Relay", "Tarn_Server_Window", "Tarn_Relay_Window"}) {
    const auto version = test::RunCommand({bin + program, "--version"});
    EXPECT_EQ(version.status, 0) << version.output;
    // The programs with windows are the same programs under another file name.
    EXPECT_EQ(version.output, std::regex_replace(program, std::regex("_Window$"), "") + " " TARN_VERSION "\n");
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

// The units hold both programs under MemoryDenyWriteExecute=yes: here its
// kernel rule (PR_SET_MDWE) holds the extracted programs, which must serve
// as usual, Tarn_Server's login check (argon2id) included.
TEST_F(Package, ProgramsServeWhereMemoryIsNeverWritableAndExecutable) {
  Extract();
  // A trial run of /bin/true tells a kernel without the rule, reported as 77, from a broken
  // wrapper. The former skips the test, any other failure fails it.
  const auto probe = test::RunCommand({TARN_MDWE_EXEC, "/bin/true"});
  if (probe.status == 77) GTEST_SKIP() << "this kernel has no PR_SET_MDWE: " << probe.output;
  ASSERT_EQ(probe.status, 0) << probe.output;

  const std::string bin = folder_ + "/root/usr/bin/";
  const int server_port = test::FreePort(), relay_port = test::FreePort();
  const std::string settings = folder_ + "/Tarnwick.conf";
  // One file serves both programs, each reading its own port. The database lies in the test's
  // folder, so the user added below never reaches a real store.
  test::WriteFile(settings, "[General]\nSERVER_PORT=" + std::to_string(server_port) + "\nFILE_PORT=" +
                                std::to_string(relay_port) + "\nDATABASE=" + folder_ + "/Remote.db\n");
  // The arguments after the script become $0, $1 and $2: the wrapper, Tarn_Server and the settings
  // file. The password arrives on standard input, and this program too runs under the memory rule.
  const auto add = test::RunCommand(
      {"/bin/sh", "-c", "echo secret | \"$0\" \"$1\" users --config \"$2\" add kim", TARN_MDWE_EXEC,
       bin + "Tarn_Server", settings});
  ASSERT_EQ(add.status, 0) << add.output;

  test::ChildProcess server(TARN_MDWE_EXEC, {bin + "Tarn_Server", "--headless", "--config", settings});
  test::ChildProcess relay(TARN_MDWE_EXEC, {bin + "Tarn_Relay", "--headless", "--config", settings});
  // Both start lines are awaited before any client connects, or a connection could come before its
  // port is open.
  ASSERT_EQ(server.ReadLine(), std::to_string(server_port) + " 포트 서비스 시작");
  ASSERT_EQ(relay.ReadLine(), std::to_string(relay_port) + " 포트 서비스 시작");
  test::ControlClient login(server_port);
  EXPECT_EQ(login.Login("kim,secret"), "kim,TRUE");
  // The callback lets the helper wait for lines in the relay's own output while it sets up the
  // pair.
  const auto [sender, receiver] =
      test::OpenFilePair(relay_port, 3, [&](const std::string& line) { return relay.WaitForLine(line); });
  const std::string text = test::TextFrame(file::CMD_RELAY_TEXT_A, "hi");
  sender->Send(text);
  // The receiver must get the frame exactly as sent, header included, so the whole of it is
  // compared and not just "hi".
  EXPECT_EQ(receiver->Receive(text.size()), text);
  for (test::ChildProcess* child : {&server, &relay}) {
    child->Signal(SIGTERM);
    EXPECT_EQ(child->Wait(), 0);
  }
}

}  // namespace
}  // namespace tarn
