// Login checks through the control relay, answered from a real Remote.db.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <ctime>
#include <filesystem>

#include "CapturingLogSink.h"
#include "ChildProcess.h"
#include "ControlClient.h"
#include "ControlProtocol.h"
#include "ControlRelay.h"
#include "store/PasswordHash.h"
#include "UserStore.h"

namespace tarn {
namespace {

using namespace control;
using namespace test;

// The date `days_from_today` away in the calendar that expiry follows (UTC).
std::string UtcDate(int days_from_today) {
  std::time_t now = std::time(nullptr) + static_cast<std::time_t>(days_from_today) * 24 * 60 * 60;
  std::tm parts{};
  ::gmtime_r(&now, &parts);
  char text[9];
  std::strftime(text, sizeof text, "%Y%m%d", &parts);
  return text;
}

class ControlLoginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = test::MakeTempFolder();
    store_.OpenStore(folder_ + "/Remote.db");
    relay_ = std::make_unique<ControlRelay>(
        log_, [this](const std::string& id, const std::string& password) { return store_.CheckLogin(id, password); },
        RelayLimits{}, "CP949", LoginPolicy{.throttle = {.failure_limit = 0}});  // the cases fail often
    relay_->FServer().AddBinding(0);
    relay_->FServer().SetActive(true);
    client_ = std::make_unique<ControlClient>(relay_->FServer().BindingPort());
  }
  void TearDown() override {
    client_.reset();
    relay_.reset();
    store_.CloseStore();
    std::filesystem::remove_all(folder_);
  }

  // Sends a login text, with a Param2 that the answer must not echo, and
  // returns the answer's text.
  std::string Check(const std::string& text) {
    client_->Send(Frame({CMD_LOGIN_CHECK, static_cast<std::int32_t>(text.size()), 99}, text));
    const test::ControlFrame answer = client_->ReadFrame();
    EXPECT_EQ(answer.ints, (Ints{CMD_LOGIN_CHECK, static_cast<std::int32_t>(answer.body.size()), 0}));
    return answer.body;
  }

  // Writes the row of "lee" with the password "plain pw" in plain text, as
  // an older store held it, past UserStore; true when it is written.
  bool AddPlainTextRow() const {
    sqlite3* db = nullptr;
    const bool written = sqlite3_open((folder_ + "/Remote.db").c_str(), &db) == SQLITE_OK &&
                   sqlite3_exec(db,
                                "insert into remote(user_id, user_pwd, allow_use, untildate) "
                                "values('lee', 'plain pw', '1', '29991231')",
                                nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(db);
    return written;
  }

  std::string folder_;
  test::CapturingLogSink log_;
  UserStore store_;
  std::unique_ptr<ControlRelay> relay_;
  std::unique_ptr<ControlClient> client_;
};

TEST_F(ControlLoginTest, AnswersFromTheStore) {
  store_.AddUser({.user_id = "kim", .allow_use = "1", .untildate = UtcDate(0)}, "Secret 1");
  store_.AddUser({.user_id = "old", .allow_use = "1", .untildate = UtcDate(-1)}, "pw");
  store_.AddUser({.user_id = "off", .allow_use = "0", .untildate = "29991231"}, "pw");
  store_.AddUser({.user_id = "open", .allow_use = "1", .untildate = "29991231"}, "");
  const struct {
    const char* text;
    const char* reply;
  } cases[] = {
      {"kim,\"Secret 1\"", "kim,TRUE"},          // valid until today
      {"\"kim\",\"Secret 1\",extra", "kim,TRUE"},  // further items are ignored
      {"kim,\"secret 1\"", "kim,FALSE"},         // case
      {"Kim,\"Secret 1\"", "Kim,FALSE"},
      {"kim,\"Secret 1 \"", "kim,FALSE"},        // a blank more
      {"kim,Secret 1", "kim,FALSE"},             // unquoted, the blank splits: the password is "Secret"
      {"kim", "kim,FALSE"},               // no comma: empty password
      {"old,pw", "old,FALSE"},            // validity ran out yesterday
      {"off,pw", "off,FALSE"},            // not allowed
      {"open", "open,TRUE"},              // empty password only where the stored one is empty
      {"open,x", "open,FALSE"},
      {"nobody,pw", "nobody,FALSE"},
  };
  for (const auto& c : cases) EXPECT_EQ(Check(c.text), c.reply) << c.text;
  // No password ever reaches the log.
  for (const auto& line : log_.Lines()) EXPECT_EQ(line.find("Secret"), std::string::npos) << line;
}

// So the time of an answer tells neither which ids exist nor which rows
// still hold a plain-text password.
TEST_F(ControlLoginTest, EveryCheckCostsOneVerificationAsAWrongPasswordDoes) {
  store_.AddUser({.user_id = "kim", .allow_use = "1", .untildate = "29991231"}, "Secret 1");
  store_.AddUser({.user_id = "off", .allow_use = "0", .untildate = "29991231"}, "pw");
  ASSERT_TRUE(AddPlainTextRow());
  const struct {
    const char* text;
    const char* reply;
  } cases[] = {
      {"kim,wrong", "kim,FALSE"},          {"nobody,pw", "nobody,FALSE"},
      {"off,pw", "off,FALSE"},             {"lee,wrong", "lee,FALSE"},  // a plain-text row
      {"lee,\"plain pw\"", "lee,TRUE"},  // still plain text until this login hashes it
  };
  for (const auto& c : cases) {
    const std::uint64_t before = PasswordVerificationCount();
    EXPECT_EQ(Check(c.text), c.reply) << c.text;
    EXPECT_EQ(PasswordVerificationCount(), before + 1) << c.text;
  }
  EXPECT_TRUE(log_.WaitForLine("127.0.0.1 로그인 실패(아이디: nobody)"));
}

TEST_F(ControlLoginTest, ALegacyPlainTextRowLogsInAndIsHashed) {
  ASSERT_TRUE(AddPlainTextRow());
  EXPECT_EQ(Check("lee,plain"), "lee,FALSE");
  EXPECT_EQ(Check("\"lee\",\"plain pw\""), "lee,TRUE");
  EXPECT_EQ(Check("\"lee\",\"plain pw\""), "lee,TRUE");  // and again, now against the hash
}

TEST_F(ControlLoginTest, KoreanTextsAreReadInTheClientsCodePage) {
  // "김철수" in UTF-8 in the store; the client sends CP949 bytes.
  store_.AddUser({.user_id = "김철수", .allow_use = "1", .untildate = "29991231"}, "암호");
  const std::string id_cp949 = "\xB1\xE8\xC3\xB6\xBC\xF6";
  const std::string password_cp949 = "\xBE\xCF\xC8\xA3";
  EXPECT_EQ(Check(id_cp949 + "," + password_cp949), id_cp949 + ",TRUE");  // the id comes back as sent
  // Bytes that are no CP949 text are a failed login, not an error.
  EXPECT_EQ(Check(id_cp949 + ",\xFF\xFF"), id_cp949 + ",FALSE");
}

TEST_F(ControlLoginTest, AnEmptyLoginTextEndsTheConnectionWithoutAReply) {
  client_->SendLogin("");
  EXPECT_TRUE(client_->WaitClosed());
  EXPECT_TRUE(log_.WaitForLine("127.0.0.1 접속 예외:Login text needs an id"));
}

TEST_F(ControlLoginTest, AStoreErrorEndsOnlyThatConnection) {
  ControlClient other(relay_->FServer().BindingPort());
  store_.CloseStore();
  client_->SendLogin("kim,pw");
  EXPECT_TRUE(client_->WaitClosed());
  EXPECT_TRUE(log_.WaitForLine("127.0.0.1 사용자 저장소 오류(1건): SQLite3 error: database is not connected."));
  EXPECT_EQ(other.Barrier(), "");
}

}  // namespace
}  // namespace tarn
