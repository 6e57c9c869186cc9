#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QStandardPaths>

#include "Settings.h"
#include "SystemLimits.h"

namespace tarn {
namespace {

QString ConfigFile() {
  return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + "/Tarnwick.conf";
}

class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QFile::remove(ConfigFile());
    QDir(ConfigFile()).removeRecursively();
  }
  void TearDown() override { SetUp(); }
  static void WriteFile(const QByteArray& contents) {
    QFile file(ConfigFile());
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(contents);
  }
};

TEST_F(SettingsTest, MissingValueIsEmptyAndNothingIsWritten) {
  EXPECT_EQ(ReadSetting("SERVER_PORT"), QString());
  EXPECT_FALSE(QFile::exists(ConfigFile()));
}

TEST_F(SettingsTest, WrittenValueIsReadBackFromTheGeneralSection) {
  WriteSetting("SERVER_PORT", "8000");
  EXPECT_EQ(ReadSetting("SERVER_PORT"), "8000");
  QFile file(ConfigFile());
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  EXPECT_EQ(file.readAll(), "[General]\nSERVER_PORT=8000\n");
}

TEST_F(SettingsTest, AValueWrittenByHandIsRead) {
  WriteFile("[General]\nFILE_PORT= 8000\nSERVER_PORT=abc\n");
  EXPECT_EQ(ReadSetting("FILE_PORT"), "8000");  // QSettings trims the blank around '='
  EXPECT_EQ(ReadSetting("SERVER_PORT"), "abc");
}

TEST_F(SettingsTest, AValueThatIsNotAPlainStringIsAnError) {
  WriteFile("[General]\nSERVER_PORT=7777, 8000\n");
  try {
    ReadSetting("SERVER_PORT");
    FAIL() << "expected an error";
  } catch (const SettingError& error) {
    EXPECT_STREQ(error.what(), "Invalid data type for 'SERVER_PORT'");
  }
}

TEST_F(SettingsTest, AFileThatCannotBeWrittenIsAnError) {
  ASSERT_TRUE(QDir().mkpath(ConfigFile()));  // a folder where the file should be
  try {
    WriteSetting("SERVER_PORT", "8000");
    FAIL() << "expected an error";
  } catch (const SettingError& error) {
    EXPECT_STREQ(error.what(), "Failed to set data for 'SERVER_PORT'");
  }
}

TEST_F(SettingsTest, RelayLimitsFallBackToTheirDefaults) {
  RelayLimits limits = ReadRelayLimits();
  EXPECT_EQ(limits.max_message_bytes, 67108864u);
  EXPECT_EQ(limits.send_timeout, std::chrono::seconds(30));

  WriteFile("[General]\nMAX_MESSAGE_BYTES=0\nSEND_TIMEOUT=5\n");
  limits = ReadRelayLimits();
  EXPECT_EQ(limits.max_message_bytes, 0u);
  EXPECT_EQ(limits.send_timeout, std::chrono::seconds(5));

  WriteFile("[General]\nMAX_MESSAGE_BYTES=lots\nSEND_TIMEOUT=-4\n");
  limits = ReadRelayLimits();
  EXPECT_EQ(limits.max_message_bytes, 67108864u);
  EXPECT_EQ(limits.send_timeout, std::chrono::seconds(30));
}

TEST_F(SettingsTest, AbuseLimitsFallBackToTheirDefaults) {
  const auto expect_defaults = [](const RelayLimits& limits, const char* when) {
    EXPECT_EQ(limits.connections.max_connections, DefaultMaxConnections()) << when;
    EXPECT_EQ(limits.connections.max_connections_per_address, 256u) << when;
    EXPECT_EQ(limits.max_buffered_bytes, DefaultMaxBufferedBytes()) << when;
    EXPECT_EQ(limits.join_grace, std::chrono::seconds(0)) << when;
  };
  expect_defaults(ReadRelayLimits(), "unset");
  EXPECT_GT(DefaultMaxConnections(), 0u);
  EXPECT_LE(DefaultMaxBufferedBytes(), std::uint64_t{1} << 30);

  WriteFile("[General]\nMAX_CONNECTIONS=10\nMAX_CONNECTIONS_PER_ADDRESS=0\nMAX_BUFFERED_BYTES=0\n"
            "JOIN_GRACE_SECONDS=30\n");
  const RelayLimits set = ReadRelayLimits();
  EXPECT_EQ(set.connections.max_connections, 10u);
  EXPECT_EQ(set.connections.max_connections_per_address, 0u);
  EXPECT_EQ(set.max_buffered_bytes, 0u);
  EXPECT_EQ(set.join_grace, std::chrono::seconds(30));

  WriteFile("[General]\nMAX_CONNECTIONS=many\nMAX_CONNECTIONS_PER_ADDRESS=-1\nMAX_BUFFERED_BYTES=1G\n"
            "JOIN_GRACE_SECONDS=soon\n");
  expect_defaults(ReadRelayLimits(), "not numbers");
}

}  // namespace
}  // namespace tarn
