// `cmake --install` of this build into a temporary prefix: the files an
// operator gets, the settings example against README's table, the units as
// systemd reads them.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <string>

#include "ChildProcess.h"
#include "PackagingCommands.h"

namespace tarn {
namespace {

namespace fs = std::filesystem;

// Installs the build into a fresh temporary prefix before each test and removes it afterwards, so
// no test sees another's files. The tests then read the installed files as text and hand them to
// the tools that use them: desktop-file-validate, man and systemd-analyze. ReadmeSettings() turns
// README's table into a map that both the settings example and the manual page are held against,
// so a setting added to the table alone fails two tests.
class Install : public ::testing::Test {
 protected:
  void SetUp() override {
    prefix_ = test::MakeTempFolder();
    const auto result = test::RunCommand({TARN_CMAKE, "--install", TARN_BUILD_DIR, "--prefix", prefix_});
    // A fatal failure in SetUp keeps the test body from running on a half-filled prefix.
    ASSERT_EQ(result.status, 0) << result.output;
  }
  void TearDown() override { fs::remove_all(prefix_); }

  std::string Installed(const std::string& relative) const { return prefix_ + "/" + relative; }

  std::string prefix_;
};

// The value of `key` in a desktop entry or unit ("key=value" lines).
std::string Value(const std::string& text, const std::string& key) {
  std::smatch match;
  // The key must begin a line, so "Exec" does not match inside "TryExec=". The first match wins,
  // and a missing key gives an empty string. `key` goes into the pattern unescaped, so it must
  // hold no regex characters.
  if (!std::regex_search(text, match, std::regex("(^|\n)" + key + "=([^\n]*)"))) return {};
  return match[2];
}

// README's settings table: each setting's name and default column.
std::map<std::string, std::string> ReadmeSettings() {
  std::map<std::string, std::string> settings;
  std::istringstream readme(test::ReadWholeFile(TARN_SOURCE_DIR "/README.md"));
  const std::regex row(R"(^\| `([A-Z_]+)` \| ([^|]*) \|)");
  std::string line;
  // Skips to the table's header. If the header is absent this reads to the end, the next loop does
  // nothing and the map comes back empty.
  while (std::getline(readme, line) && line != "| setting | default | what |") {
  }
  // The table ends at the first line without a leading bar. The dashed row below the header does
  // not match `row` and adds nothing.
  while (std::getline(readme, line) && line.starts_with("|")) {
    std::smatch match;
    // Drops backticks and trailing spaces: "`600`  " is kept as "600".
    if (std::regex_search(line, match, row)) settings[match[1]] = std::regex_replace(match[2].str(), std::regex("`| +$"), "");
  }
  return settings;
}

TEST_F(Install, HoldsTheProgramsDesktopEntriesIconUnitsAndSettings) {
  for (const char* program : {"bin/Tarn_Server", "bin/Tarn_Relay", "bin/Tarn_Server_Window", "bin/Tarn_Relay_Window"}) {
    ASSERT_TRUE(fs::is_regular_file(Installed(program))) << program;
    EXPECT_NE(fs::status(Installed(program)).permissions() & fs::perms::owner_exec, fs::perms::none) << program;
  }
  for (const char* file : {"lib/systemd/system/tarn-server.service", "lib/systemd/system/tarn-relay.service",
                           "etc/tarn/Tarnwick.conf"}) {
    EXPECT_TRUE(fs::is_regular_file(Installed(file))) << file;
  }
  for (const auto& [entry, program] : {std::pair{"tarn-server", "Tarn_Server"}, {"tarn-relay", "Tarn_Relay"}}) {
    const std::string path = Installed(std::string("share/applications/") + entry + ".desktop");
    const std::string text = test::ReadWholeFile(path);
    ASSERT_FALSE(text.empty()) << path;
    EXPECT_EQ(Value(text, "Exec"), std::string(program) + "_Window");  // the program with windows
    EXPECT_EQ(Value(text, "StartupWMClass"), program);                  // its application's name
    EXPECT_TRUE(fs::is_regular_file(Installed("share/icons/hicolor/scalable/apps/" + Value(text, "Icon") + ".svg")))
        << entry << " names an icon that is not installed";
    const auto check = test::RunCommand({"desktop-file-validate", path});
    EXPECT_EQ(check.status, 0) << check.output;
    EXPECT_EQ(check.output, "");
  }
}

TEST_F(Install, ExampleSettingsShowEveryReadmeSettingWithItsDefault) {
  const std::string example = test::ReadWholeFile(Installed("etc/tarn/Tarnwick.conf"));
  ASSERT_FALSE(example.empty());
  const auto settings = ReadmeSettings();
  // With an empty map the loop below would check nothing and pass.
  ASSERT_GE(settings.size(), 10u) << "README's settings table was not found";

  std::smatch match;
  EXPECT_TRUE(std::regex_search(example, match, std::regex(R"((^|\n)\[General\]\n)"))) << "no [General] section";
  EXPECT_TRUE(std::regex_search(example, match, std::regex("\nDATABASE=/var/lib/tarn/Remote.db\n")));
  for (const auto& [name, readme_default] : settings) {
    // Shown commented out with its default, or set (DATABASE, for the service).
    if (!std::regex_search(example, match, std::regex("\n(# )?" + name + "=([^\n]*)\n"))) {
      ADD_FAILURE() << name << " is in README's table but not in the settings example";
      continue;
    }
    // Only defaults that are plain numbers are compared: a default of 600 needs the line "#
    // NAME=600". For the others it is enough that the setting appears.
    if (std::regex_match(readme_default, std::regex("[0-9]+"))) {
      EXPECT_EQ(match[1], "# ") << name;
      EXPECT_EQ(match[2], readme_default) << name;
    }
  }
}

// One manual page for both programs, installed under their names (with and
// without windows): it has
// the sections an operator looks for, every setting of README's table, and
// man formats it without a warning.
TEST_F(Install, ManualPageCoversBothProgramsAndEverySetting) {
  const std::string page = Installed("share/man/man1/Tarn_Server.1.gz");
  ASSERT_TRUE(fs::is_regular_file(page));
  for (const char* link : {"Tarn_Relay.1.gz", "Tarn_Server_Window.1.gz", "Tarn_Relay_Window.1.gz"}) {
    ASSERT_TRUE(fs::is_symlink(Installed(std::string("share/man/man1/") + link))) << link;
    EXPECT_EQ(fs::read_symlink(Installed(std::string("share/man/man1/") + link)), "Tarn_Server.1.gz") << link;
  }
  const auto source = test::RunCommand({"gzip", "-dc", page});
  ASSERT_EQ(source.status, 0) << source.output;
  EXPECT_NE(source.output.find("Tarn " TARN_VERSION), std::string::npos) << "the version is filled in";
  for (const char* section : {"NAME", "SYNOPSIS", "OPTIONS", "SETTINGS", "SIGNALS", "ENVIRONMENT", "FILES",
                              "EXIT STATUS"}) {
    EXPECT_NE(source.output.find(std::string("\n.SH ") + section + "\n"), std::string::npos) << section;
  }
  for (const char* option : {"headless", "config", "check\\-config", "help", "version"}) {
    EXPECT_NE(source.output.find(std::string("\\-\\-") + option), std::string::npos) << option;
  }
  for (const auto& [name, readme_default] : ReadmeSettings()) {
    EXPECT_TRUE(std::regex_search(source.output, std::regex("\\.BR [^\n]*\\b" + name + "\\b")))
        << name << " is in README's table but not in the manual page";
  }

  const auto formatted = test::RunCommand({"man", "--warnings", "-E", "UTF-8", "-l", page});
  EXPECT_EQ(formatted.status, 0) << formatted.output;
  EXPECT_NE(formatted.output.find("Tarn_Server, Tarn_Relay - TCP relays for remote support"), std::string::npos)
      << formatted.output;
  EXPECT_EQ(formatted.output.find("warning"), std::string::npos) << formatted.output;
}

TEST_F(Install, UnitsPassSystemdAnalyzeVerify) {
  // Running --version only finds out whether the tool is there; without it the test is skipped,
  // not failed.
  if (test::RunCommand({"systemd-analyze", "--version"}).status != 0) {
    GTEST_SKIP() << "systemd-analyze is not installed (scripts/setup.sh installs systemd)";
  }
  for (const auto& [unit, program] : {std::pair{"tarn-server", "Tarn_Server"}, {"tarn-relay", "Tarn_Relay"}}) {
    const std::string path = Installed(std::string("lib/systemd/system/") + unit + ".service");
    // Installed below this prefix, the unit runs the programs and reads the
    // settings installed with it.
    EXPECT_EQ(Value(test::ReadWholeFile(path), "ExecStart"),
              Installed(std::string("bin/") + program) + " --headless --config " + Installed("etc/tarn/Tarnwick.conf"));
    // --man=no leaves out the check that the manual pages named in the unit can be found on this
    // system.
    const auto check = test::RunCommand({"systemd-analyze", "verify", "--man=no", path});
    EXPECT_EQ(check.status, 0) << check.output;
    EXPECT_EQ(check.output, "") << unit;
  }
}

}  // namespace
}  // namespace tarn
