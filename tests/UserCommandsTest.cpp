// "Tarn_Server users ..." against a real database file.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "ChildProcess.h"
#include "UserCommands.h"
#include "UserStore.h"

namespace tarn {
namespace {

// Runs the user administration commands in-process against a SQLite file in a temporary folder
// made anew for each test. Run hands RunUserCommand string streams in place of the console and
// returns the exit status with both outputs, so a test can judge all three together. The commands
// receive only the database path, so what one command changes reaches the next through the file.
// The steps of a test therefore depend on their order.
class UserCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = test::MakeTempFolder();
    database_ = folder_ + "/Remote.db";
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  struct Result {
    int status;
    std::string out;
    std::string err;
  };
  // The path is read from database_ at each call, so a test can point it elsewhere before running
  // a command. With the default empty input, a command that reads a line meets end of input at
  // once.
  Result Run(std::vector<std::string> args, const std::string& input = "") {
    std::istringstream in(input);
    std::ostringstream out, err;
    const int status = RunUserCommand(args, database_, in, out, err);
    return {status, out.str(), err.str()};
  }

  std::string folder_;
  std::string database_;
};

TEST_F(UserCommandsTest, AddListCheckChangeDelete) {
  // A password with commas, quotes and Korean text, exactly as typed.
  const std::string password = "p,a\"s's 암호";
  // The password travels on standard input, ended by a newline that must not become part of it. No
  // --allowed is given here, and the listing below still shows allow_use as 1, which pins the
  // default.
  EXPECT_EQ(Run({"add", "kim", "--phone", "010-1", "--email", "kim@example.com", "--company-name", "가나상사",
                 "--company-code", "123-45", "--company-address", "서울시 중구", "--until", "20991231"},
                password + "\n")
                .status,
            kCommandOk);
  const Result listed = Run({"list"});
  EXPECT_EQ(listed.status, kCommandOk);
  EXPECT_EQ(listed.out,
            "idx\tuser_id\tallow_use\tuntildate\tphone\temail\tcompany_name\tcompany_code\tcompany_address\n"
            "1\tkim\t1\t20991231\t010-1\tkim@example.com\t가나상사\t123-45\t서울시 중구\n");
  EXPECT_EQ(listed.out.find(password), std::string::npos);

  EXPECT_EQ(Run({"check", "kim"}, password + "\n").out, "TRUE\n");
  // This is the right password cut off before its blank, so it fails only if the comma, the quotes
  // and the rest of the line all count. A refused password shows twice, as FALSE on standard
  // output and as a failing status.
  const Result wrong = Run({"check", "kim"}, "p,a\"s's\n");
  EXPECT_EQ(wrong.out, "FALSE\n");
  EXPECT_EQ(wrong.status, kCommandFailed);

  // change: only the options given change; the password stays unless asked.
  EXPECT_EQ(Run({"change", "kim", "--allowed", "no", "--phone", "02-2"}).status, kCommandOk);
  // Only allow_use (1 to 0) and the phone differ from the first listing. UserStore::UpdateUser
  // writes every field, so the values not named on the command line have to be carried over from
  // the stored row.
  EXPECT_NE(Run({"list"}).out.find("1\tkim\t0\t20991231\t02-2\tkim@example.com\t가나상사\t123-45\t서울시 중구\n"),
            std::string::npos);
  EXPECT_EQ(Run({"change", "kim", "--allowed", "yes"}).status, kCommandOk);
  EXPECT_EQ(Run({"check", "kim"}, password + "\n").status, kCommandOk);
  EXPECT_EQ(Run({"change", "kim", "--password"}, "new one\n").status, kCommandOk);
  EXPECT_EQ(Run({"check", "kim"}, password + "\n").status, kCommandFailed);
  // The line ends in "\r\n" while the password was set from a line ending in "\n". Both must give
  // "new one", so the carriage return has to be dropped as well.
  EXPECT_EQ(Run({"check", "kim"}, "new one\r\n").status, kCommandOk);

  // A SQLite file has no schema of its own to upgrade: it keeps its shape.
  const Result schema = Run({"schema"});
  EXPECT_EQ(schema.status, kCommandOk) << schema.err;
  EXPECT_NE(schema.out.find("needs no schema"), std::string::npos) << schema.out;

  EXPECT_EQ(Run({"delete", "kim"}).status, kCommandOk);
  EXPECT_EQ(Run({"list"}).out,
            "idx\tuser_id\tallow_use\tuntildate\tphone\temail\tcompany_name\tcompany_code\tcompany_address\n");
}

TEST_F(UserCommandsTest, FailuresAndBadUsage) {
  ASSERT_EQ(Run({"add", "kim"}, "pw\n").status, kCommandOk);
  // Wrong arguments give kCommandUsage, and well-formed commands that cannot be carried out give
  // kCommandFailed. The date 20250230 has eight digits but names a 30th of February, so checking
  // the shape alone would let it through.
  const struct {
    std::vector<std::string> args;
    std::string input;
    int status;
    std::string error;
  } cases[] = {
      {{}, "", kCommandUsage, "error: a command is needed"},
      {{"remove", "kim"}, "", kCommandUsage, "error: unknown command 'remove'"},
      {{"add"}, "pw\n", kCommandUsage, "error: 'add' needs a user ID"},
      {{"add", "lee", "--until", "20250230"}, "pw\n", kCommandUsage, "error: --until takes a date as yyyymmdd"},
      {{"add", "lee", "--allowed", "maybe"}, "pw\n", kCommandUsage, "error: --allowed takes yes or no"},
      {{"add", "lee", "--phone"}, "pw\n", kCommandUsage, "error: option '--phone' needs a value"},
      {{"add", "lee", "--password", "pw"}, "", kCommandUsage, "error: unknown option '--password' for 'add'"},
      {{"delete", "kim", "lee"}, "", kCommandUsage, "error: unexpected argument 'lee'"},
      {{"list", "kim"}, "", kCommandUsage, "error: unexpected argument 'kim'"},
      {{"schema", "now"}, "", kCommandUsage, "error: unexpected argument 'now'"},
      {{"add", "kim"}, "pw\n", kCommandFailed, "error: user 'kim' exists already"},
      {{"add", "lee"}, "", kCommandFailed, "error: no password on standard input"},
      {{"change", "lee", "--phone", "1"}, "", kCommandFailed, "error: no user 'lee'"},
      {{"delete", "lee"}, "", kCommandFailed, "error: no user 'lee'"},
  };
  for (const auto& c : cases) {
    const Result result = Run(c.args, c.input);
    EXPECT_EQ(result.status, c.status) << c.error;
    // rfind with start position 0 can match only at the very beginning, so this tests for a
    // prefix. More text may follow the error on standard error.
    EXPECT_EQ(result.err.rfind(c.error, 0), 0u) << result.err;
  }
  EXPECT_EQ(Run({"list"}).out.find("lee"), std::string::npos);  // nothing half-done
}

TEST_F(UserCommandsTest, AnUnusableDatabaseIsAFailure) {
  // SQLite can create a missing file but not a missing folder, so opening fails. The expected text
  // ends after the path and colon, which leaves the reason that follows unpinned.
  database_ = "/nonexistent-folder/Remote.db";
  const Result result = Run({"list"});
  EXPECT_EQ(result.status, kCommandFailed);
  EXPECT_EQ(result.err.rfind("error: user store /nonexistent-folder/Remote.db: ", 0), 0u) << result.err;
}

}  // namespace
}  // namespace tarn
