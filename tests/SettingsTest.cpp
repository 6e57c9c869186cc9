/*
 * Exercises the settings functions end to end through one real config file: a test puts exact
 * bytes there, calls a read, write or check function, then compares the returned value, the bytes
 * left in the file, or the text sent to stderr. The fixture clears that path before and after its
 * tests, so they share nothing on disk. What they do share is the program picked with
 * UseSettingsProgram, which stays in force between calls and decides which keys CheckSettingsFile
 * looks at. The README test stands apart and compares the documented names with the known ones.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QTemporaryDir>

#include "base/SystemLimits.h"
#include "qt/Settings.h"

namespace tarn {
namespace {

// The path is worked out anew on each call from the platform's config location for the current
// user; the tests delete and rewrite whatever stands there.
QString ConfigFile() {
  return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + "/Tarnwick.conf";
}

// Holds no data of its own; its helpers work on raw bytes, so expectations about spacing, line
// ends and comments don't pass through the code under test.
class SettingsTest : public ::testing::Test {
 protected:
  // Two removals because the path can hold two kinds of thing. QFile::remove takes a file or a
  // link (the link itself, not its target) but not a folder; removeRecursively takes the folder
  // that the unwritable-file test creates, and does nothing if there is none.
  void SetUp() override {
    QFile::remove(ConfigFile());
    QDir(ConfigFile()).removeRecursively();
  }
  // The same cleanup afterwards, so the last test leaves no file, link or folder behind.
  void TearDown() override { SetUp(); }
  // Opening with WriteOnly truncates, so a loop can call this once per case without traces of the
  // case before. A failed ASSERT here returns from this helper only, with the failure recorded;
  // the calling test goes on.
  static void WriteFile(const QByteArray& contents) {
    QFile file(ConfigFile());
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(contents);
  }
  // The "(none)" marker keeps a file that can't be opened apart from one that is empty.
  static QByteArray FileBytes() {
    QFile file(ConfigFile());
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(none)");
  }
};

// A file as an operator writes it: comments of both kinds, blank lines, a
// commented example, a section of another program, odd spacing.
const QByteArray kHandWritten =
    "# Tarn on this host\n"
    "; managed by hand\n"
    "\n"
    "[General]\n"
    "# SERVER_PORT=7777\n"
    "DATABASE = /var/lib/tarn/Remote.db   \n"
    "SEND_TIMEOUT=10\n"
    "\n"
    "[Other]\n"
    "key=value\n";

// The rows fix where a write lands. A present key has only its value replaced, and the last one if
// it occurs twice. An absent key goes right below its commented example, even when other keys
// follow; without an example it goes after the section's last key, before the blank line. If there
// is no [General], one is put on top with a blank line after it.
TEST_F(SettingsTest, WritingChangesOneLineAndKeepsEveryOther) {
  const struct {
    const char* name;
    QByteArray before;
    const char* key;
    const char* value;
    QByteArray after;
  } cases[] = {
      {"in place", "# top\n[General]\nSERVER_PORT=7777\n; note\nFILE_PORT=7779\n", "SERVER_PORT", "8000",
       "# top\n[General]\nSERVER_PORT=8000\n; note\nFILE_PORT=7779\n"},
      {"spacing kept", "[General]\nSERVER_PORT = 7777  \n", "SERVER_PORT", "8000",
       "[General]\nSERVER_PORT = 8000  \n"},
      {"a ';' after the value is the value's", "[General]\nSERVER_PORT=7777 ; mine\n", "SERVER_PORT", "8000",
       "[General]\nSERVER_PORT=8000\n"},
      {"after the commented example", kHandWritten, "SERVER_PORT", "8000",
       "# Tarn on this host\n; managed by hand\n\n[General]\n# SERVER_PORT=7777\nSERVER_PORT=8000\n"
       "DATABASE = /var/lib/tarn/Remote.db   \nSEND_TIMEOUT=10\n\n[Other]\nkey=value\n"},
      {"after the last key", "[General]\nA_KEY=1\n\n# the end\n", "SERVER_PORT", "8000",
       "[General]\nA_KEY=1\nSERVER_PORT=8000\n\n# the end\n"},
      {"line ends and no last end kept", "[General]\r\nFILE_PORT=1\r\nSERVER_PORT=2", "SERVER_PORT", "3",
       "[General]\r\nFILE_PORT=1\r\nSERVER_PORT=3"},
      {"no [General] before another section", "[Other]\nkey=value\n", "SERVER_PORT", "8000",
       "[General]\nSERVER_PORT=8000\n\n[Other]\nkey=value\n"},
      {"the last of two counts", "[General]\nSERVER_PORT=1\nSERVER_PORT=2\n", "SERVER_PORT", "3",
       "[General]\nSERVER_PORT=1\nSERVER_PORT=3\n"},
      {"a value as it is", "[General]\n", "PUBLIC_IP_URL", "http://a/?x=1,2;y=\"3\"#top",
       "[General]\nPUBLIC_IP_URL=http://a/?x=1,2;y=\"3\"#top\n"},
  };
  for (const auto& c : cases) {
    WriteFile(c.before);
    WriteSetting(c.key, c.value);
    EXPECT_EQ(FileBytes(), c.after) << c.name;
    // Reading back as well proves that the line changed is the line that counts: with
    // SERVER_PORT=1 and SERVER_PORT=2, writing 3 over the first would still read as 2.
    EXPECT_EQ(ReadSetting(c.key), c.value) << c.name;
  }
}

// A '#' or ';' makes a comment only as the first non-blank character of a line. Blanks around a
// value are trimmed, so "  12 " reads as "12", but nothing inside it is cut or unquoted.
TEST_F(SettingsTest, CommentsStartOnlyALineAndValuesAreReadAsWritten) {
  WriteFile("[General]\n# SERVER_PORT=1\n#FILE_PORT=2\n  ; CODE_PAGE=X\n"
            "PUBLIC_IP_URL=http://a/#top ; not a comment\nDATABASE=\"/srv/a;b.db\"\nMAX_TEXT_BYTES=  12 \n"
            "LOGIN_PENALTY_EXEMPT=\"10.0.0.0/8, ::1\"\n[Windows]\nSEND_TIMEOUT=9\n");
  // An absent key reads as an empty string. QString() also equals "", so these lines don't tell
  // null from empty.
  EXPECT_EQ(ReadSetting("SERVER_PORT"), QString());
  EXPECT_EQ(ReadSetting("FILE_PORT"), QString());
  EXPECT_EQ(ReadSetting("CODE_PAGE"), QString());
  EXPECT_EQ(ReadSetting("SEND_TIMEOUT"), QString());  // another section's key
  EXPECT_EQ(ReadSetting("PUBLIC_IP_URL"), "http://a/#top ; not a comment");
  EXPECT_EQ(ReadSetting("DATABASE"), "\"/srv/a;b.db\"");  // quotes are the value's own
  EXPECT_EQ(ReadSetting("MAX_TEXT_BYTES"), "12");
  // A comma list may stand in quotes, as older versions wrote it.
  EXPECT_EQ(ReadListSetting("LOGIN_PENALTY_EXEMPT"), "10.0.0.0/8, ::1");
}

// Passwords as operators choose them: every character that an INI reader
// might take for syntax.
const QString kPasswords[] = {
    "Xy7;qv#Lw",  "semi;colon", "#hash first", "quo\"te\"s", "back\\slash\\", "per%25cent%",
    "at@sign@",   "in ner  blanks", "한국어비밀번호", ";\"#\\%@ 한",  "@at first",   "'single'",
};

// None of the passwords begins or ends with a blank, since WriteSetting refuses those. "@at first"
// shows that a leading '@' alone is accepted, unlike the "@ByteArray(x)" form in the next test.
TEST_F(SettingsTest, PasswordsWrittenAndReadBackAsTheyAre) {
  for (const QString& password : kPasswords) {
    // The password goes in without URL escaping because only the stored text matters here; nothing
    // parses the URI.
    const QString uri = "postgresql://tarn:" + password + "@db/tarn";
    // By hand, then by the program: the same text, byte for byte.
    WriteFile("[General]\nDATABASE = " + uri.toUtf8() + "\n");
    EXPECT_EQ(ReadSetting("DATABASE"), uri) << password.toStdString();
    WriteSetting("DATABASE", password);
    // The blanks around '=' come from the hand-written line and must survive, while the whole URI
    // gives way to the bare password.
    EXPECT_EQ(FileBytes(), "[General]\nDATABASE = " + password.toUtf8() + "\n") << password.toStdString();
    EXPECT_EQ(ReadSetting("DATABASE"), password) << password.toStdString();
  }
}

// Each value would come back changed or not at all: a line break would split it over two lines,
// outer blanks would be trimmed on reading, and the '@' form is taken for a typed value, which
// ReadSetting rejects.
TEST_F(SettingsTest, AValueNoLineCanHoldIsRefusedAndTheFileKept) {
  WriteFile("[General]\nPUBLIC_IP_URL=http://a/\n");
  for (const QString& value : {QString("two\nlines"), QString(" blank first"), QString("blank last\t"),
                               QString("@ByteArray(x)")}) {
    EXPECT_THROW(WriteSetting("PUBLIC_IP_URL", value), SettingError) << value.toStdString();
    // The refusal has to come before the file is touched, so the old bytes are compared after
    // every attempt.
    EXPECT_EQ(FileBytes(), "[General]\nPUBLIC_IP_URL=http://a/\n");
  }
}

// Guards against a write that swaps in a new file: that would replace the link with a plain file,
// or give the target fresh permissions.
TEST_F(SettingsTest, AWriteKeepsTheFilesModeAndALinkedFile) {
  // Goes out of scope before TearDown runs, so the link then dangles; removing it still works
  // because the target isn't needed.
  QTemporaryDir elsewhere;
  const QString target = elsewhere.filePath("Tarnwick.conf");
  {
    QFile file(target);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("[General]\n# mine\n");
  }
  // A mode with group read and nothing for others, so that a mode reset on writing is likely to
  // show up.
  ASSERT_EQ(::chmod(QFile::encodeName(target).constData(), 0640), 0);
  // A link can't be created in a folder that doesn't exist yet.
  ASSERT_TRUE(QDir().mkpath(QFileInfo(ConfigFile()).absolutePath()));
  ASSERT_TRUE(QFile::link(target, ConfigFile()));
  WriteSetting("SERVER_PORT", "8000");
  EXPECT_TRUE(QFileInfo(ConfigFile()).isSymLink());
  QFile file(target);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  EXPECT_EQ(file.readAll(), "[General]\nSERVER_PORT=8000\n# mine\n");  // no key yet: first in the section
  struct stat info {};
  ASSERT_EQ(::stat(QFile::encodeName(target).constData(), &info), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(info.st_mode & 0777, 0640u);
}

TEST_F(SettingsTest, ProblemsAreNamedWithTheKeyAndTheValueAndSortedIntoErrorsAndWarnings) {
  const struct {
    const char* lines;
    const char* error;    // a part of the one error; empty: none
    const char* warning;  // a part of the one warning; empty: none
  } cases[] = {
      {"SERVER_PORT=2341l", "setting SERVER_PORT: '2341l' is not a whole number from 0 to 65535", ""},
      {"FILE_PORT=70000", "setting FILE_PORT: '70000' is not a whole number from 0 to 65535", ""},
      {"SERVER_PORT=$1E61", "", ""},
      {"SERVER_PORT=7777 ; mine", "(a ';' or '#' starts a comment only at the start of a line)", ""},
      {"SERVR_PORT=7777", "", "setting SERVR_PORT: not a setting of Tarn, ignored (did you mean SERVER_PORT?)"},
      {"server_port=7777", "", "(did you mean SERVER_PORT?)"},
      {"COMPLETELY_ELSE=1", "", "setting COMPLETELY_ELSE: not a setting of Tarn, ignored"},
      {"SEND_TIMEOUT=-4", "setting SEND_TIMEOUT: '-4' is not a whole number from 0 to 86400", ""},
      {"REQUIRE_LOGIN=3", "setting REQUIRE_LOGIN: '3' is not a whole number from 0 to 2", ""},
      {"MAX_CONNECTIONS=many", "setting MAX_CONNECTIONS: 'many' is not a whole number", ""},
      {"CODE_PAGE=@ByteArray(CP949)", "setting CODE_PAGE: Invalid data type for 'CODE_PAGE'", ""},
      {"CODE_PAGE=NOPE-1", "setting CODE_PAGE: 'NOPE-1' is not a code page that iconv knows", ""},
      {"CODE_PAGE=EUC-KR", "", ""},
      {"METRICS_ADDRESS=localhost:9107", "setting METRICS_ADDRESS: 'localhost:9107' is not HOST:PORT", ""},
      {"METRICS_ADDRESS=127.0.0.1:9107", "", ""},
      {"SERVER_METRICS_ADDRESS=:9107", "setting SERVER_METRICS_ADDRESS: ':9107' is not HOST:PORT", ""},
      {"LOGIN_PENALTY_EXEMPT=10.0.0.0/33, 1.2.3.4", "setting LOGIN_PENALTY_EXEMPT: ", ""},
      {"LOGIN_PENALTY_EXEMPT=10.0.0.0/8, 1.2.3.4", "", ""},
      {"LOGIN_PENALTY_EXEMPT=\"10.0.0.0/8, 1.2.3.4\"", "", ""},
      {"LOGIN_SHARE_IPV4_PREFIXES=16,24", "", ""},
      {"LOGIN_SHARE_IPV6_PREFIXES=32,48,129", "setting LOGIN_SHARE_IPV6_PREFIXES: '32,48,129' is not a list", ""},
      {"# SERVR_PORT=1", "", ""},
      {"DATABASE_TIMEOUT=3600", "", ""},
      {"LISTEN_ADDRESS=::", "", ""},
      {"LISTEN_ADDRESS=2001:db8::1", "", ""},
      {"LISTEN_ADDRESS=localhost", "setting LISTEN_ADDRESS: 'localhost' is not an IPv4 or IPv6 address", ""},
      {"IPV6_PREFIX_LENGTH=129", "setting IPV6_PREFIX_LENGTH: '129' is not a whole number from 1 to 128", ""},
      {"LOGIN_PENALTY_EXEMPT=::1, 2001:db8::/32, 10.0.0.0/8", "", ""},
      {"LOGIN_PENALTY_EXEMPT=2001:db8::/129", "setting LOGIN_PENALTY_EXEMPT: '2001:db8::/129' is not an IP address", ""},
      {"SERVER_PORT 7777", "", "line 2: SERVER_PORT 7777: not KEY=VALUE, ignored"},
      {"SEND_TIMEOUT=5\nSEND_TIMEOUT=6", "setting SEND_TIMEOUT: set on lines 2, 3; only one may be", ""},
      {"[Server]\nSERVER_PORT=1", "", "line 3: SERVER_PORT is outside [General], where no program reads it"},
  };
  for (const auto& c : cases) {
    // The [Windows] section follows every row to show that unknown keys in another program's
    // section raise no warning.
    WriteFile(QByteArray("[General]\n") + c.lines + "\n[Windows]\nanything=1\n");
    const SettingsProblems problems = CheckSettingsFile();
    // Both halves of a row are checked, so a row that expects a warning also demands that there be
    // no error, and the reverse.
    for (const auto& [wanted, found] : {std::pair{c.error, problems.errors}, std::pair{c.warning, problems.warnings}}) {
      if (std::string(wanted).empty()) {
        EXPECT_TRUE(found.empty()) << c.lines << ": " << (found.empty() ? "" : found[0]);
        continue;
      }
      // An ASSERT because found[0] is read next; on a wrong count it ends the whole test, and
      // later rows don't run.
      ASSERT_EQ(found.size(), 1u) << c.lines;
      EXPECT_NE(found[0].find(wanted), std::string::npos) << found[0];
    }
  }
}

// One file serves both programs. The relay reports FILE_PORT and METRICS_ADDRESS and passes over
// the bad SERVER_PORT and CODE_PAGE; the server does the opposite. The indexes rely on the errors
// coming in the order in which the keys stand in the file.
TEST_F(SettingsTest, EachProgramIsCheckedAgainstItsOwnKeysOnly) {
  WriteFile("[General]\nSERVER_PORT=bad\nCODE_PAGE=NOPE-1\nFILE_PORT=also bad\n"
            "SERVER_METRICS_ADDRESS=127.0.0.1:9107\nMETRICS_ADDRESS=nowhere\n");
  UseSettingsProgram(SettingsProgram::kRelay);
  std::vector<std::string> errors = CheckSettingsFile().errors;
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_NE(errors[0].find("FILE_PORT"), std::string::npos) << errors[0];
  EXPECT_NE(errors[1].find("METRICS_ADDRESS"), std::string::npos) << errors[1];
  // The server reads its own metrics address, so METRICS_ADDRESS is not its concern.
  UseSettingsProgram(SettingsProgram::kServer,
                     {{"CODE_PAGE", [](const QString& value) { return "own check of " + value.toStdString(); }}});
  errors = CheckSettingsFile().errors;
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_NE(errors[0].find("SERVER_PORT"), std::string::npos) << errors[0];
  // The built-in check speaks first: NOPE-1 fails it, and the count of two shows that the
  // program's own check adds no second error for the same key.
  EXPECT_NE(errors[1].find("CODE_PAGE: 'NOPE-1' is not a code page"), std::string::npos) << errors[1];
  // CP949 passes the built-in check, so now the own check runs, and the text it returns becomes
  // the error after the "setting CODE_PAGE: " prefix.
  WriteFile("[General]\nCODE_PAGE=CP949\n");
  errors = CheckSettingsFile().errors;
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], "setting CODE_PAGE: own check of CP949");
  // The choice outlasts this test, so it ends on the server without an own check for CODE_PAGE.
  UseSettingsProgram(SettingsProgram::kServer);
}

TEST_F(SettingsTest, ABadPortIsReportedOnStderrWithThePortUsed) {
  WriteFile("[General]\nSERVER_PORT=2341l\n");
  testing::internal::CaptureStderr();
  // The fallback is taken whole: the leading digits of "2341l" are not used as port 2341.
  EXPECT_EQ(ReadPortSetting("SERVER_PORT", 7777), 7777);
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find("setting SERVER_PORT: '2341l' is not a whole number from 0 to 65535; using 7777"),
            std::string::npos)
      << said;
  WriteFile("[General]\nSERVER_PORT= 8000\n");
  EXPECT_EQ(ReadPortSetting("SERVER_PORT", 7777), 8000);
}

// Uses TEST, not the fixture, since it never touches the config file. TARN_SOURCE_DIR must expand
// to a string literal, because it is joined to the file name at compile time.
TEST(KnownSettings, EveryRowOfTheReadmeTableIsKnown) {
  QFile readme(TARN_SOURCE_DIR "/README.md");
  ASSERT_TRUE(readme.open(QIODevice::ReadOnly));
  const QStringList known = KnownSettingNames();
  int rows = 0;
  for (const QByteArray& line : readme.readAll().split('\n')) {
    if (!line.startsWith("| `")) continue;
    // The name lies between the backticks: in "| `SERVER_PORT` |" it starts at 3 and the closing
    // backtick is at 14, which gives 11 characters.
    const QString name = QString::fromUtf8(line.mid(3, line.indexOf('`', 3) - 3));
    // Setting names are all upper case, so rows of other tables that start with lower-case code
    // are passed over.
    if (name.isEmpty() || name != name.toUpper()) continue;
    ++rows;
    EXPECT_TRUE(known.contains(name)) << name.toStdString() << " is in README's table but not known to the check";
  }
  // Without a lower bound, a change in the table's layout would match no row and the test would
  // pass having compared nothing.
  EXPECT_GE(rows, 20);
}

// Reading must not create the file as a side effect.
TEST_F(SettingsTest, MissingValueIsEmptyAndNothingIsWritten) {
  EXPECT_EQ(ReadSetting("SERVER_PORT"), QString());
  EXPECT_FALSE(QFile::exists(ConfigFile()));
}

// Starts with no file at all, so the write has to create both the file and its [General] header.
TEST_F(SettingsTest, WrittenValueIsReadBackFromTheGeneralSection) {
  WriteSetting("SERVER_PORT", "8000");
  EXPECT_EQ(ReadSetting("SERVER_PORT"), "8000");
  QFile file(ConfigFile());
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  EXPECT_EQ(file.readAll(), "[General]\nSERVER_PORT=8000\n");
}

// ReadSetting hands back "abc" for a port without complaint; judging values is left to
// ReadPortSetting and CheckSettingsFile.
TEST_F(SettingsTest, AValueWrittenByHandIsRead) {
  WriteFile("[General]\nFILE_PORT= 8000\nSERVER_PORT=abc\n");
  EXPECT_EQ(ReadSetting("FILE_PORT"), "8000");  // the blanks around '=' are no part of it
  EXPECT_EQ(ReadSetting("SERVER_PORT"), "abc");
}

// The exception carries the bare message; CheckSettingsFile puts "setting KEY: " in front of the
// same wording.
TEST_F(SettingsTest, AValueThatIsNotAPlainStringIsAnError) {
  WriteFile("[General]\nSERVER_PORT=@Variant(7777)\n");
  try {
    ReadSetting("SERVER_PORT");
    // FAIL records the failure and returns, so a missing exception can't pass unnoticed.
    FAIL() << "expected an error";
  } catch (const SettingError& error) {
    EXPECT_STREQ(error.what(), "Invalid data type for 'SERVER_PORT'");
  }
}

TEST_F(SettingsTest, AFileThatCannotBeWrittenIsAnError) {
  // A folder at the path can't be opened for writing even by root, whereas read-only permissions
  // would not stop root.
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
  // 67108864 is 64 * 1024 * 1024, or 64 MiB.
  EXPECT_EQ(limits.max_message_bytes, 67108864u);
  EXPECT_EQ(limits.send_timeout, std::chrono::seconds(30));

  // Zero is a value in its own right and must not be mistaken for "not set", which would bring
  // back the default.
  WriteFile("[General]\nMAX_MESSAGE_BYTES=0\nSEND_TIMEOUT=5\n");
  limits = ReadRelayLimits();
  EXPECT_EQ(limits.max_message_bytes, 0u);
  EXPECT_EQ(limits.send_timeout, std::chrono::seconds(5));

  // Text that isn't a number and a number below the range both give the default, and neither makes
  // ReadRelayLimits throw.
  WriteFile("[General]\nMAX_MESSAGE_BYTES=lots\nSEND_TIMEOUT=-4\n");
  limits = ReadRelayLimits();
  EXPECT_EQ(limits.max_message_bytes, 67108864u);
  EXPECT_EQ(limits.send_timeout, std::chrono::seconds(30));
}

TEST_F(SettingsTest, AbuseLimitsFallBackToTheirDefaults) {
  // Shared by the unset and the unreadable case, with the label telling which one failed. Two of
  // the defaults are compared with the functions that supply them instead of with fixed numbers.
  const auto expect_defaults = [](const RelayLimits& limits, const char* when) {
    EXPECT_EQ(limits.connections.max_connections, DefaultMaxConnections()) << when;
    EXPECT_EQ(limits.connections.max_connections_per_address, 256u) << when;
    EXPECT_EQ(limits.max_buffered_bytes, DefaultMaxBufferedBytes()) << when;
    EXPECT_EQ(limits.join_grace, std::chrono::seconds(0)) << when;
  };
  expect_defaults(ReadRelayLimits(), "unset");
  EXPECT_GT(DefaultMaxConnections(), 0u);
  // The bound is 2 to the 30th, 1073741824 bytes or 1 GiB.
  EXPECT_LE(DefaultMaxBufferedBytes(), std::uint64_t{1} << 30);

  WriteFile("[General]\nMAX_CONNECTIONS=10\nMAX_CONNECTIONS_PER_ADDRESS=0\nMAX_BUFFERED_BYTES=0\n"
            "JOIN_GRACE_SECONDS=30\n");
  const RelayLimits set = ReadRelayLimits();
  EXPECT_EQ(set.connections.max_connections, 10u);
  EXPECT_EQ(set.connections.max_connections_per_address, 0u);
  EXPECT_EQ(set.max_buffered_bytes, 0u);
  EXPECT_EQ(set.join_grace, std::chrono::seconds(30));

  // "1G" counts as no number: size suffixes are not understood, so the default applies and not 1
  // byte.
  WriteFile("[General]\nMAX_CONNECTIONS=many\nMAX_CONNECTIONS_PER_ADDRESS=-1\nMAX_BUFFERED_BYTES=1G\n"
            "JOIN_GRACE_SECONDS=soon\n");
  expect_defaults(ReadRelayLimits(), "not numbers");
}

// Here a prefix of 0 is out of range and falls back to 64, unlike the limits above that accept 0.
// An address with a port attached is refused as a whole, and a typed '@' value ends in a message
// and the default, not in an exception.
TEST_F(SettingsTest, TheListenAddressAndTheIpv6PrefixFallBackToTheirDefaultsWithAMessage) {
  const struct {
    QByteArray lines;
    std::string address;
    int prefix;
    std::vector<std::string> said;  // parts of what stderr says
  } cases[] = {
      {"", "0.0.0.0", 64, {}},
      {"LISTEN_ADDRESS= ::\nIPV6_PREFIX_LENGTH=48\n", "::", 48, {}},
      {"LISTEN_ADDRESS=127.0.0.2\nIPV6_PREFIX_LENGTH=128\n", "127.0.0.2", 128, {}},
      {"LISTEN_ADDRESS=0.0.0.0:7777\nIPV6_PREFIX_LENGTH=0\n", "0.0.0.0", 64,
       {"setting LISTEN_ADDRESS: '0.0.0.0:7777' is not an IPv4 or IPv6 address; using 0.0.0.0\n",
        "setting IPV6_PREFIX_LENGTH: '0' is not a whole number from 1 to 128; using 64\n"}},
      {"LISTEN_ADDRESS=@ByteArray(::1)\n", "0.0.0.0", 64,
       {"setting LISTEN_ADDRESS: Invalid data type for 'LISTEN_ADDRESS'; using 0.0.0.0\n"}},
  };
  for (const auto& c : cases) {
    WriteFile("[General]\n" + c.lines);
    testing::internal::CaptureStderr();
    const RelayLimits limits = ReadRelayLimits();
    // Ends the capture in every round, since GoogleTest allows only one stderr capture at a time.
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(limits.listen_address, c.address) << c.lines.constData();
    EXPECT_EQ(limits.ipv6_prefix_length, c.prefix) << c.lines.constData();
    for (const std::string& part : c.said) EXPECT_NE(said.find(part), std::string::npos) << said;
    // A row without expected messages still checks that nothing was said about LISTEN_ADDRESS.
    if (c.said.empty()) EXPECT_EQ(said.find("LISTEN_ADDRESS"), std::string::npos) << said;
  }
}

}  // namespace
}  // namespace tarn
