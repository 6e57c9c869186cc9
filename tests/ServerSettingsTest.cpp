// Tarn_Server's login and database settings, read from the settings file.
#include "ServerSettings.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>
#include <QStandardPaths>

namespace tarn {
namespace {

// Writes the bytes unescaped, so the quotes in a case reach the reader exactly as written.
// Truncating drops the keys of the previous call, and the file is flushed and closed when `file`
// goes out of scope, before a reader opens it. A failed ASSERT_TRUE leaves only this helper, not
// the calling test.
void WriteSettings(const QByteArray& contents) {
  QFile file(QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + "/Tarnwick.conf");
  ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
  file.write(contents);
}

TEST(ServerSettings, LoginPolicyIsReadAndABadValueKeepsItsDefault) {
  const struct {
    const char* name;
    QByteArray file;
    // Zero is a valid limit ("set" expects 0 back), whereas a penalty of zero seconds falls back
    // to 2 in "bad".
    std::uint32_t failure_limit;
    long penalty_seconds;
    // Counts list entries, quoted or not: two in "set", three in "list unquoted". In "bad" the
    // prefix 33 exceeds IPv4's 32 bits, so the list stays empty.
    std::size_t exempt_blocks;
    int require_login;
  } cases[] = {
      {"unset", "[General]\n", 5, 2, 0, 0},
      {"set", "[General]\nLOGIN_FAILURE_LIMIT=0\nLOGIN_PENALTY_SECONDS=10\n"
              "LOGIN_PENALTY_EXEMPT=\"10.0.0.0/8, 192.168.1.7\"\nREQUIRE_LOGIN=2\n", 0, 10, 2, 2},
      {"list unquoted", "[General]\nLOGIN_PENALTY_EXEMPT=10.0.0.0/8, 192.168.1.7, 127.0.0.2\n", 5, 2, 3, 0},
      {"bad", "[General]\nLOGIN_FAILURE_LIMIT=-3\nLOGIN_PENALTY_SECONDS=0\n"
              "LOGIN_PENALTY_EXEMPT=\"10.0.0.0/33\"\nREQUIRE_LOGIN=3\n", 5, 2, 0, 0},
  };
  for (const auto& c : cases) {
    WriteSettings(c.file);
    const LoginPolicy policy = ReadLoginPolicy();
    EXPECT_EQ(policy.throttle.failure_limit, c.failure_limit) << c.name;
    EXPECT_EQ(policy.throttle.penalty.count(), c.penalty_seconds) << c.name;
    EXPECT_EQ(policy.throttle.exempt.size(), c.exempt_blocks) << c.name;
    EXPECT_EQ(policy.require_login, c.require_login) << c.name;
  }
}

TEST(ServerSettings, DatabaseIsAPathFromTheExecutablesFolderOrAUriAsItIs) {
  const std::string folder = QCoreApplication::applicationDirPath().toStdString();
  WriteSettings("[General]\n");
  EXPECT_EQ(ReadDatabasePath(), folder + "/Remote.db");
  EXPECT_EQ(ReadDatabaseTimeout().count(), 5);
  // A relative path is joined to the executable's folder, not the working directory.
  WriteSettings("[General]\nDATABASE=store/Users.db\nDATABASE_TIMEOUT=2\n");
  EXPECT_EQ(ReadDatabasePath(), folder + "/store/Users.db");
  EXPECT_EQ(ReadDatabaseTimeout().count(), 2);
  WriteSettings("[General]\nDATABASE=\"postgresql://tarn:pw@db.example:5432/reg?sslmode=require\"\n"
                "DATABASE_TIMEOUT=0\n");
  EXPECT_EQ(ReadDatabasePath(), "postgresql://tarn:pw@db.example:5432/reg?sslmode=require");
  EXPECT_EQ(ReadDatabaseTimeout().count(), 5);  // out of range: the default
  // The shorter scheme must be recognised too, or the value would get the folder put before it.
  WriteSettings("[General]\nDATABASE=\"postgres://db.example/reg\"\n");
  EXPECT_EQ(ReadDatabasePath(), "postgres://db.example/reg");
  // Unquoted, with a space, semicolon and hash inside the password: the value must come back
  // whole, its single quotes included.
  WriteSettings("[General]\nDATABASE=host=db.example dbname=reg password='a b;#'\n");
  EXPECT_EQ(ReadDatabasePath(), "host=db.example dbname=reg password='a b;#'");
}

}  // namespace
}  // namespace tarn
