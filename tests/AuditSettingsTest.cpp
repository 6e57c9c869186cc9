// Where the programs and their commands find the audit trail.
#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "qt/AuditSettings.h"
#include "qt/Settings.h"

namespace tarn {
namespace {

// The settings file in use and STATE_DIRECTORY belong to the whole process, so both are set up
// before each test and undone after it.
class AuditSettings : public ::testing::Test {
 protected:
  void SetUp() override {
    UseSettingsFile(folder_.path() + "/Tarnwick.conf");
    // A file with an empty section: every setting starts out absent, and the defaults apply until
    // a test writes one.
    std::ofstream(folder_.path().toStdString() + "/Tarnwick.conf") << "[General]\n";
    ::unsetenv("STATE_DIRECTORY");
  }
  void TearDown() override {
    UseSettingsFile(QString());
    ::unsetenv("STATE_DIRECTORY");
  }
  std::string Path(const std::string& name) const { return folder_.path().toStdString() + "/" + name; }

  QTemporaryDir folder_;
};

TEST_F(AuditSettings, TheDefaultIsTheDataFolderOrTheUnitsStateFolder) {
  // A std::string cannot be built from a null pointer, so XDG_DATA_HOME has to be set before this
  // runs.
  const std::string data = std::getenv("XDG_DATA_HOME");  // the test's own (QtTestMain)
  EXPECT_EQ(ReadAuditDatabase(QStringLiteral("SERVER_AUDIT_DATABASE")), data + "/tarn/Audit.db");
  ::setenv("STATE_DIRECTORY", "/var/lib/tarn-relay:/var/lib/other", 1);
  // STATE_DIRECTORY may list several folders separated by colons; the first one is used.
  EXPECT_EQ(ReadAuditDatabase(QStringLiteral("FILE_AUDIT_DATABASE")), "/var/lib/tarn-relay/Audit.db");
  WriteSetting(QStringLiteral("AUDIT_DATABASE"), QStringLiteral("/srv/trail.db"));
  // STATE_DIRECTORY is still set here, so this shows that a setting outranks it.
  EXPECT_EQ(ReadAuditDatabase(QStringLiteral("FILE_AUDIT_DATABASE")), "/srv/trail.db");
  WriteSetting(QStringLiteral("FILE_AUDIT_DATABASE"), QStringLiteral("Off"));
  // "Off" is accepted with a capital too and gives an empty location. The program's own key also
  // outranks the general AUDIT_DATABASE, which the other program still follows in the next check.
  EXPECT_EQ(ReadAuditDatabase(QStringLiteral("FILE_AUDIT_DATABASE")), "");
  EXPECT_EQ(ReadAuditDatabase(QStringLiteral("SERVER_AUDIT_DATABASE")), "/srv/trail.db");
}

TEST_F(AuditSettings, ACommandReadsTheServicesTrailWhenTheDesktopHasNone) {
  const std::string service = Path("service");
  std::filesystem::create_directories(service);
  const std::string desktop = DefaultAuditDatabase();
  // Removing a file that is not there is no error, so this works whether or not one was left
  // behind.
  std::filesystem::remove(desktop);
  const QString setting = QStringLiteral("SERVER_AUDIT_DATABASE");
  EXPECT_EQ(ReadCommandAuditDatabase(setting, service), desktop);  // neither exists: the desktop's
  // An empty file is enough: the choice depends on which file exists, not on what it holds.
  std::ofstream(service + "/Audit.db") << "";
  EXPECT_EQ(ReadCommandAuditDatabase(setting, service), service + "/Audit.db");
  // An ofstream does not create missing folders, so the desktop's is made first.
  std::filesystem::create_directories(std::filesystem::path(desktop).parent_path());
  std::ofstream(desktop) << "";
  EXPECT_EQ(ReadCommandAuditDatabase(setting, service), desktop);  // a desktop user's own comes first
  std::filesystem::remove(desktop);
  WriteSetting(QStringLiteral("AUDIT_DATABASE"), QStringLiteral("/srv/trail.db"));
  EXPECT_EQ(ReadCommandAuditDatabase(setting, service), "/srv/trail.db");  // a setting always wins
}

TEST_F(AuditSettings, TheInstanceIsTheSettingOrTheHostAndPort) {
  // Only the end is checked, because the host name depends on the machine. A name from the
  // settings, as below, gets no port added.
  EXPECT_TRUE(ReadInstanceName(7777).ends_with(":7777")) << ReadInstanceName(7777);
  WriteSetting(QStringLiteral("INSTANCE_NAME"), QStringLiteral("edge-7"));
  EXPECT_EQ(ReadInstanceName(7777), "edge-7");
}

}  // namespace
}  // namespace tarn
