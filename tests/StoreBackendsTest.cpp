// The user store's behaviour, the same on both back ends: a SQLite file in a
// temporary folder and a real PostgreSQL server that this program starts
// (tests/support/PostgresServer). A raw connection to each sets up rows the
// store would never write and looks at what it wrote.
#include <gtest/gtest.h>
#include <unistd.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <sqlite3.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "store/PasswordHash.h"
#include "PollUntil.h"
#include "PostgresServer.h"
#include "PostgresUserBackend.h"
#include "SilentListener.h"
#include "StoreHealth.h"
#include "UserCommands.h"
#include "UserStore.h"

namespace tarn {
namespace {

constexpr const char* kFarFuture = "29991231";

UserFields Allowed(const std::string& user_id) { return {.user_id = user_id, .allow_use = "1", .untildate = kFarFuture}; }

std::vector<std::string> Ids(const std::vector<UserRecord>& users) {
  std::vector<std::string> ids;
  for (const UserRecord& user : users) ids.push_back(user.user_id);
  return ids;
}

test::PostgresServer& Server() { return test::SharedPostgresServer(); }

// An empty registry with its schema, made as the owner would.
std::string FreshRegistry() {
  Server().ResetDatabase();
  UserStore owner;
  owner.OpenStore(Server().Uri());
  owner.UpgradeSchema();
  return Server().Uri();
}


// Runs SQL on a SQLite file straight through the C API.
std::vector<std::vector<std::optional<std::string>>> SqliteQuery(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr), SQLITE_OK);
  std::vector<std::vector<std::optional<std::string>>> rows;
  const char* rest = sql.c_str();
  while (*rest != '\0') {
    sqlite3_stmt* statement = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, rest, -1, &statement, &rest), SQLITE_OK) << sql << ": " << sqlite3_errmsg(db);
    if (statement == nullptr) break;
    int step;
    while ((step = sqlite3_step(statement)) == SQLITE_ROW) {
      std::vector<std::optional<std::string>> row;
      for (int column = 0; column < sqlite3_column_count(statement); ++column) {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
        row.push_back(text ? std::optional<std::string>(text) : std::nullopt);
      }
      rows.push_back(std::move(row));
    }
    EXPECT_EQ(step, SQLITE_DONE) << sql << ": " << sqlite3_errmsg(db);
    sqlite3_finalize(statement);
  }
  sqlite3_close_v2(db);
  return rows;
}

enum class Backend { kSqlite, kPostgres };

class StoreBackendsTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    folder_ = test::MakeTempFolder();
    if (GetParam() == Backend::kPostgres) {
      location_ = FreshRegistry();
    } else {
      location_ = folder_ + "/Remote.db";
    }
    store_.OpenStore(location_);
  }
  void TearDown() override {
    store_.CloseStore();
    std::filesystem::remove_all(folder_);
  }

  // Runs SQL on the store's database through a connection of its own.
  std::vector<std::vector<std::optional<std::string>>> Raw(const std::string& sql) {
    if (GetParam() == Backend::kSqlite) return SqliteQuery(location_, sql);
    return Server().Query(sql);
  }
  std::vector<std::string> Passwords(const std::string& user_id) {
    std::vector<std::string> passwords;
    for (const auto& row : Raw("SELECT user_pwd FROM remote WHERE user_id='" + user_id + "' ORDER BY idx"))
      passwords.push_back(row[0].value_or("<NULL>"));
    return passwords;
  }

  struct Result {
    int status;
    std::string out, err;
  };
  Result Run(const std::vector<std::string>& args, const std::string& input = "") {
    std::istringstream in(input);
    std::ostringstream out, err;
    const int status = RunUserCommand(args, location_, in, out, err);
    return {status, out.str(), err.str()};
  }

  std::string folder_;
  std::string location_;
  UserStore store_;
};

INSTANTIATE_TEST_SUITE_P(Backends, StoreBackendsTest, ::testing::Values(Backend::kSqlite, Backend::kPostgres),
                         [](const auto& info) { return info.param == Backend::kSqlite ? "Sqlite" : "Postgres"; });

TEST_P(StoreBackendsTest, AddListUpdateDeleteAndCheck) {
  EXPECT_TRUE(store_.ListUsers().empty());
  store_.AddUser({.user_id = "kim", .allow_use = "1", .untildate = kFarFuture, .phone = "010-1",
                  .email = "kim@example.com", .company_name = "가나상사", .company_code = "12",
                  .company_address = "서울시 중구"},
                 "pw 암호");
  store_.AddUser(Allowed("lee"), "other");
  std::vector<UserRecord> users = store_.ListUsers();
  ASSERT_EQ(users.size(), 2u);
  EXPECT_EQ(users[0].idx, "1");
  EXPECT_EQ(users[1].idx, "2");
  EXPECT_EQ(users[0].user_id, "kim");
  EXPECT_EQ(users[0].company_name, "가나상사");
  EXPECT_EQ(users[0].company_address, "서울시 중구");
  EXPECT_EQ(users[0].email, "kim@example.com");
  EXPECT_TRUE(store_.UserExists("kim"));
  EXPECT_FALSE(store_.UserExists("Kim"));
  EXPECT_TRUE(store_.CheckLogin("kim", "pw 암호"));
  EXPECT_FALSE(store_.CheckLogin("kim", "pw"));
  EXPECT_TRUE(Passwords("kim")[0].starts_with("$argon2id$"));

  // Barred, then allowed again with a new password; an expired date.
  store_.UpdateUser({.user_id = "kim", .allow_use = "0", .untildate = kFarFuture}, std::nullopt);
  EXPECT_FALSE(store_.CheckLogin("kim", "pw 암호"));
  store_.UpdateUser(Allowed("kim"), std::string("new"));
  EXPECT_TRUE(store_.CheckLogin("kim", "new"));
  EXPECT_EQ(store_.ListUsers()[0].phone, "");
  store_.UpdateUser({.user_id = "kim", .allow_use = "1", .untildate = "20000101"}, std::nullopt);
  EXPECT_FALSE(store_.CheckLogin("kim", "new"));

  store_.DeleteUser("kim");
  EXPECT_EQ(Ids(store_.ListUsers()), std::vector<std::string>{"lee"});
  EXPECT_FALSE(store_.CheckLogin("kim", "new"));
  EXPECT_TRUE(store_.CheckLogin("lee", "other"));
}

TEST_P(StoreBackendsTest, FindUsersSearchesAndPagesInTheDatabase) {
  // 120 rows written straight (no hashing), and one whose id holds LIKE's
  // wildcards, which a search takes as plain letters.
  std::string insert =
      "INSERT INTO remote(user_id, user_pwd, allow_use, untildate, phone, email, company_name, company_code) VALUES ";
  for (int i = 0; i < 120; ++i) {
    char phone[16];
    std::snprintf(phone, sizeof phone, "010-%04d", i);
    insert += "('user" + std::to_string(i) + "', 'x', '1', '" + kFarFuture + "', '" + phone + "', 'u" +
              std::to_string(i) + "@example.com', '" + (i % 3 == 0 ? "가나상사" : "다라물산") + "', 'c" +
              std::to_string(i % 7) + "'), ";
  }
  insert += "('per%cent_1', 'x', '1', '" + std::string(kFarFuture) + "', '', '', '', '')";
  Raw(insert);
  const std::vector<UserRecord> all = store_.ListUsers();
  ASSERT_EQ(all.size(), 121u);
  const struct {
    std::string search;
    std::size_t offset, count, total, rows;
  } cases[] = {
      {"", 0, 50, 121, 50},      {"", 100, 50, 121, 21},    {"", 200, 50, 121, 0},
      {"가나", 0, 10, 40, 10},   {"가나", 35, 10, 40, 5},   {"가나", 50, 10, 40, 0},
      {"010-0007", 0, 50, 1, 1},
      {"u7@", 0, 50, 1, 1},      {"c6", 0, 50, 17, 17},     {"%", 0, 50, 1, 1},
      {"_", 0, 50, 1, 1},        {"USER1", 0, 50, 0, 0},    {"nobody", 0, 50, 0, 0},
  };
  for (const auto& c : cases) {
    const UserPage page = store_.FindUsers(c.search, c.offset, c.count);
    EXPECT_EQ(page.total, c.total) << c.search;
    // The rows are those of the whole list that hold the text, by idx.
    std::vector<std::string> expected;
    std::size_t seen = 0;
    for (const UserRecord& user : all) {
      bool holds = false;
      for (const std::string* field : {&user.user_id, &user.company_name, &user.company_code, &user.phone, &user.email})
        holds = holds || field->find(c.search) != std::string::npos;
      if (holds && seen++ >= c.offset && expected.size() < c.count) expected.push_back(user.user_id);
    }
    EXPECT_EQ(Ids(page.users), expected) << c.search;
    EXPECT_EQ(page.users.size(), c.rows) << c.search;
  }
  // An export with a search takes every row the search finds, by idx.
  for (const std::string search : {"", "가나", "c6", "%", "nobody"}) {
    std::vector<std::string> exported;
    for (const StoredUser& user : store_.ExportUsers(search)) exported.push_back(user.fields.user_id);
    EXPECT_EQ(exported, Ids(store_.FindUsers(search, 0, 1000).users)) << search;
  }
  const UserPage one = store_.FindUsers("u7@", 0, 1);
  ASSERT_EQ(one.users.size(), 1u);
  EXPECT_EQ(one.users[0].user_id, "user7");
  EXPECT_EQ(one.users[0].company_name, "다라물산");
  EXPECT_EQ(one.users[0].idx, all[7].idx);
}

TEST_P(StoreBackendsTest, QuotesAndSqlWordsStayPlainText) {
  const std::string id = "o'brien\"; DROP TABLE remote; --";
  store_.AddUser(Allowed(id), "'; DELETE FROM remote; --");
  EXPECT_TRUE(store_.UserExists(id));
  EXPECT_TRUE(store_.CheckLogin(id, "'; DELETE FROM remote; --"));
  EXPECT_EQ(Ids(store_.ListUsers()), std::vector<std::string>{id});
}

TEST_P(StoreBackendsTest, ALegacyClearTextPasswordIsHashedAtItsFirstLogin) {
  Raw("INSERT INTO remote(user_id, user_pwd, allow_use, untildate) VALUES('old', 'plain', '1', '29991231')");
  EXPECT_EQ(Passwords("old"), std::vector<std::string>{"plain"});
  EXPECT_FALSE(store_.CheckLogin("old", "wrong"));
  EXPECT_EQ(Passwords("old"), std::vector<std::string>{"plain"});
  EXPECT_TRUE(store_.CheckLogin("old", "plain"));
  const std::vector<std::string> after = Passwords("old");
  ASSERT_EQ(after.size(), 1u);
  EXPECT_TRUE(after[0].starts_with("$argon2id$")) << after[0];
  EXPECT_TRUE(store_.CheckLogin("old", "plain"));
  EXPECT_FALSE(store_.CheckLogin("old", "wrong"));
}

TEST_P(StoreBackendsTest, AnIdThatCannotLogInCostsOneVerification) {
  store_.AddUser({.user_id = "barred", .allow_use = "0", .untildate = kFarFuture}, "pw");
  for (const std::string id : {"nobody", "barred"}) {
    const std::uint64_t before = PasswordVerificationCount();
    EXPECT_FALSE(store_.CheckLogin(id, "pw"));
    EXPECT_EQ(PasswordVerificationCount() - before, 1u) << id;
  }
}

TEST_P(StoreBackendsTest, ConcurrentLoginChecksAllGetTheirAnswer) {
  store_.AddUser(Allowed("kim"), "pw");
  std::vector<std::thread> threads;
  std::atomic<int> right{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      const bool good = i % 2 == 0;
      if (store_.CheckLogin("kim", good ? "pw" : "bad") == good) ++right;
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(right.load(), 8);
}

TEST_P(StoreBackendsTest, UserCommandsWork) {
  EXPECT_EQ(Run({"add", "kim", "--phone", "010-1", "--until", "20991231"}, "p,w 암호\n").status, kCommandOk);
  EXPECT_EQ(Run({"add", "kim"}, "x\n").status, kCommandFailed);
  const Result listed = Run({"list"});
  EXPECT_EQ(listed.out,
            "idx\tuser_id\tallow_use\tuntildate\tphone\temail\tcompany_name\tcompany_code\tcompany_address\n"
            "1\tkim\t1\t20991231\t010-1\t\t\t\t\n");
  EXPECT_EQ(Run({"check", "kim"}, "p,w 암호\n").out, "TRUE\n");
  EXPECT_EQ(Run({"change", "kim", "--allowed", "no"}).status, kCommandOk);
  EXPECT_EQ(Run({"check", "kim"}, "p,w 암호\n").out, "FALSE\n");
  EXPECT_EQ(Run({"delete", "kim"}).status, kCommandOk);
  EXPECT_EQ(Run({"delete", "kim"}).status, kCommandFailed);
  EXPECT_TRUE(store_.ListUsers().empty());
}

// A Remote.db as an older version left it: one hashed row, one in clear
// text, one that collides with a user of the store.
std::string MakeOldFile(const std::string& folder, const std::string& hash) {
  const std::string path = folder + "/Old.db";
  {
    UserStore old;
    old.OpenStore(path);
  }
  SqliteQuery(path,
              "INSERT INTO remote(user_id, user_pwd, allow_use, untildate, phone) VALUES('hashed', '" + hash +
                  "', '1', '29991231', '010-9');"
                  "INSERT INTO remote(user_id, user_pwd, allow_use, untildate) VALUES('clear', 'clear-pw', '1', "
                  "'29991231');"
                  "INSERT INTO remote(user_id, user_pwd, allow_use, untildate) VALUES('kim', 'theirs', '1', "
                  "'29991231');");
  return path;
}

TEST_P(StoreBackendsTest, ImportKeepsHashesHashesClearTextAndSkipsKnownIds) {
  store_.AddUser(Allowed("kim"), "mine");
  const std::string hash = HashPassword("hashed-pw");
  const std::string old_file = MakeOldFile(folder_, hash);

  const Result imported = Run({"import", old_file});
  EXPECT_EQ(imported.status, kCommandOk) << imported.err;
  EXPECT_EQ(imported.out, "skipped 'kim': exists already\nimported 2, skipped 1\n");

  EXPECT_EQ(Ids(store_.ListUsers()), (std::vector<std::string>{"kim", "hashed", "clear"}));
  EXPECT_EQ(Passwords("hashed"), std::vector<std::string>{hash});
  ASSERT_EQ(Passwords("clear").size(), 1u);
  EXPECT_TRUE(Passwords("clear")[0].starts_with("$argon2id$"));
  EXPECT_EQ(store_.ListUsers()[1].phone, "010-9");
  EXPECT_TRUE(store_.CheckLogin("hashed", "hashed-pw"));
  EXPECT_TRUE(store_.CheckLogin("clear", "clear-pw"));
  EXPECT_TRUE(store_.CheckLogin("kim", "mine"));
  EXPECT_FALSE(store_.CheckLogin("kim", "theirs"));

  // Again: everything is known now.
  EXPECT_EQ(Run({"import", old_file}).out,
            "skipped 'hashed': exists already\nskipped 'clear': exists already\nskipped 'kim': exists already\n"
            "imported 0, skipped 3\n");
  EXPECT_EQ(Run({"import", folder_ + "/missing.db"}).status, kCommandFailed);

  // Where each row left alone stood in the file (the console names them).
  store_.DeleteUser("clear");
  std::vector<std::string> file_ids;
  const ImportResult mixed = ImportUserFile(store_, old_file, &file_ids);
  EXPECT_EQ(file_ids, (std::vector<std::string>{"hashed", "clear", "kim"}));
  EXPECT_EQ(mixed.imported, 1u);
  EXPECT_EQ(mixed.skipped_rows, (std::vector<std::size_t>{0, 2}));
}

TEST_P(StoreBackendsTest, AnImportThatFailsHalfWayLeavesNothing) {
  store_.AddUser(Allowed("kim"), "mine");
  // The database itself refuses the second row of the file.
  if (GetParam() == Backend::kSqlite) {
    Raw("CREATE TRIGGER refuse BEFORE INSERT ON remote WHEN NEW.user_id='clear' BEGIN SELECT RAISE(ABORT, "
        "'refused'); END");
  } else {
    Raw("CREATE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS $$BEGIN IF NEW.user_id = 'clear' THEN "
        "RAISE EXCEPTION 'refused'; END IF; RETURN NEW; END$$");
    Raw("CREATE TRIGGER refuse BEFORE INSERT ON remote FOR EACH ROW EXECUTE FUNCTION refuse()");
  }
  const Result imported = Run({"import", MakeOldFile(folder_, HashPassword("x"))});
  EXPECT_EQ(imported.status, kCommandFailed);
  EXPECT_NE(imported.err.find("refused"), std::string::npos) << imported.err;
  EXPECT_EQ(Ids(store_.ListUsers()), std::vector<std::string>{"kim"});
  // The store goes on working.
  store_.AddUser(Allowed("after"), "pw");
  EXPECT_TRUE(store_.CheckLogin("after", "pw"));
}

TEST_P(StoreBackendsTest, ExportWritesANewFileThatImportsBack) {
  store_.AddUser({.user_id = "kim", .allow_use = "1", .untildate = kFarFuture, .email = "kim@example.com"}, "pw");
  store_.AddUser({.user_id = "barred", .allow_use = "0", .untildate = kFarFuture}, "pw2");
  const std::string hash = Passwords("kim")[0];
  const std::string file = folder_ + "/Export.db";
  const Result exported = Run({"export", file});
  EXPECT_EQ(exported.status, kCommandOk) << exported.err;
  EXPECT_EQ(exported.out, "exported 2\n");
  EXPECT_EQ(Run({"export", file}).status, kCommandFailed);  // never over an existing file

  // The file is a store of its own with the same users and hashes.
  const auto rows = SqliteQuery(file, "SELECT user_id, user_pwd, allow_use, email FROM remote ORDER BY idx");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0][0], "kim");
  EXPECT_EQ(rows[0][1], hash);
  EXPECT_EQ(rows[0][3], "kim@example.com");
  EXPECT_EQ(rows[1][2], "0");

  // Back: into an empty store.
  store_.DeleteUser("kim");
  store_.DeleteUser("barred");
  EXPECT_EQ(Run({"import", file}).out, "imported 2, skipped 0\n");
  EXPECT_EQ(Ids(store_.ListUsers()), (std::vector<std::string>{"kim", "barred"}));
  EXPECT_TRUE(store_.CheckLogin("kim", "pw"));
  EXPECT_FALSE(store_.CheckLogin("barred", "pw2"));
}

// ---- PostgreSQL only ----

std::string ErrorOf(const std::function<void()>& operation) {
  try {
    operation();
  } catch (const UserStoreError& error) {
    return error.what();
  }
  return "<no error>";
}

TEST_P(StoreBackendsTest, TwoStoresAddingOneIdAtOnceLeaveOneRowAndTheOtherIsToldWhich) {
  UserStore first, second;  // as two processes: each its own connection
  first.OpenStore(location_);
  second.OpenStore(location_);
  for (int round = 0; round < 10; ++round) {
    const std::string id = "twin" + std::to_string(round);
    std::string errors[2];
    std::thread a([&] { errors[0] = ErrorOf([&] { first.AddUser(Allowed(id), "pw"); }); });
    std::thread b([&] { errors[1] = ErrorOf([&] { second.AddUser(Allowed(id), "pw"); }); });
    a.join();
    b.join();
    EXPECT_EQ(Passwords(id).size(), 1u) << id;
    const bool first_won = errors[0] == "<no error>";
    EXPECT_EQ(errors[first_won ? 1 : 0], "user '" + id + "' exists already") << errors[0] << " / " << errors[1];
    EXPECT_EQ(errors[first_won ? 0 : 1], "<no error>");
  }
}

TEST(PostgresLocationTest, UrisAreTellFromPathsAndTheirPasswordsHidden) {
  EXPECT_TRUE(IsPostgresLocation("postgresql://u:p@h/db"));
  EXPECT_TRUE(IsPostgresLocation("postgres://h/db"));
  EXPECT_FALSE(IsPostgresLocation("/var/lib/tarn/Remote.db"));
  EXPECT_FALSE(IsPostgresLocation("postgres.db"));
  EXPECT_EQ(RedactedLocation("postgresql://tarn:se%40cret@db:5432/reg?sslmode=require"),
            "postgresql://tarn:***@db:5432/reg?sslmode=require");
  EXPECT_EQ(RedactedLocation("postgres://db/reg?user=tarn&password=hidden&x=1"),
            "postgres://db/reg?user=tarn&password=***&x=1");
  EXPECT_EQ(RedactedLocation("Remote.db"), "Remote.db");
  // libpq's keyword=value form is a PostgreSQL location too, never a file.
  EXPECT_TRUE(IsPostgresLocation("host=db dbname=tarn password=x"));
  EXPECT_TRUE(IsPostgresLocation("  dbname = tarn"));
  EXPECT_FALSE(IsPostgresLocation("/srv/a=b.db"));
  EXPECT_FALSE(IsPostgresLocation("store=1.db"));
  EXPECT_EQ(RedactedLocation("host=db password='se cr\\'et' dbname=tarn"), "host=db password=*** dbname=tarn");
  EXPECT_EQ(RedactedLocation("host=db password = s3;cr#t user=tarn"), "host=db password = *** user=tarn");
  EXPECT_EQ(RedactedLocation("host=db password='never closed"), "(a keyword=value string)");
}

TEST(PostgresLocationTest, AnUnreadableUriIsNamedOnlyUpToItsUserNameAndTheStoreSaysItIsPostgreSql) {
  const struct {
    const char* uri;
    const char* shown;
    const char* secret;
  } cases[] = {
      {"postgresql://tarn:pa%zzword@db/reg", "postgresql://tarn...", "zzword"},
      {"postgresql://tarn:9%x7Q@db:5432/reg?sslmode=require", "postgresql://tarn...", "x7Q"},
      {"postgres://db:5432/reg?user=tarn&password=a%qb", "postgres://db...", "qb"},
  };
  for (const auto& c : cases) {
    UserStore store;
    const std::string error = ErrorOf([&] { store.OpenStore(c.uri); });
    EXPECT_TRUE(error.starts_with(std::string("PostgreSQL error: cannot read the connection URI ") + c.shown))
        << error;
    EXPECT_EQ(error.find(c.secret), std::string::npos) << error;
    EXPECT_FALSE(store.IsOpen());
    // Each later operation names the registry that failed, not SQLite.
    const std::string later = ErrorOf([&] { store.CheckLogin("kim", "pw"); });
    EXPECT_TRUE(later.starts_with("PostgreSQL error: the registry is not open: cannot read")) << later;
    EXPECT_EQ(later.find(c.secret), std::string::npos) << later;
  }
}

TEST(PostgresStoreTest, AnUnreachableServerFailsEachOperationWithoutItsPassword) {
  // A port on which nothing listens. Opening does not connect.
  const std::string uri = "postgresql://tarn:hidden-pw@127.0.0.1:1/none";
  UserStore store;
  EXPECT_EQ(ErrorOf([&] { store.OpenStore(uri, std::chrono::seconds(2)); }), "<no error>");
  EXPECT_TRUE(store.IsOpen());
  for (int i = 0; i < 2; ++i) {  // the second fails at once, naming the first failure
    const std::string check_error = ErrorOf([&] { store.CheckLogin("kim", "pw"); });
    EXPECT_TRUE(check_error.starts_with("PostgreSQL error: ")) << check_error;
    EXPECT_EQ(check_error.find("hidden-pw"), std::string::npos) << check_error;
  }
  // A password that is wrong is refused by the server; its text is not shown.
  UserStore wrong;
  wrong.OpenStore("postgresql://tarn:wrong-pw@127.0.0.1:" + std::to_string(Server().port()) + "/tarn_test");
  const std::string refused = ErrorOf([&] { wrong.ListUsers(); });
  EXPECT_NE(refused.find("password authentication failed"), std::string::npos) << refused;
  EXPECT_EQ(refused.find("wrong-pw"), std::string::npos);
}

TEST(PostgresStoreTest, PooledConnectionsUnusedForTheirIdleTimeAreClosedWithoutAnotherOperation) {
  const std::string uri = FreshRegistry() + "?application_name=pool_closer";
  const auto on_server = [] {
    return Server().Query("SELECT count(*) FROM pg_stat_activity WHERE application_name='pool_closer'")[0][0];
  };
  PostgresUserBackend backend(uri, std::chrono::seconds(5), 4, std::chrono::milliseconds(300));
  EXPECT_EQ(backend.Pool()->open, 0);
  // Several operations at once open several connections.
  std::vector<std::thread> users;
  for (int i = 0; i < 4; ++i) users.emplace_back([&backend] { backend.ListUsers(); });
  for (std::thread& user : users) user.join();
  const PoolCounts after = *backend.Pool();
  EXPECT_GE(after.open, 1);
  EXPECT_EQ(after.idle, after.open);
  EXPECT_EQ(on_server(), std::optional<std::string>(std::to_string(after.open)));
  // Nothing more is asked: the closer alone ends them.
  EXPECT_TRUE(test::PollUntil([&] { return backend.Pool()->open == 0; }));
  EXPECT_EQ(backend.Pool()->idle, 0);
  EXPECT_TRUE(test::PollUntil([&] { return on_server() == std::optional<std::string>("0"); }));
  // And the pool serves on.
  EXPECT_TRUE(backend.ListUsers().empty());
  EXPECT_EQ(backend.Pool()->open, 1);
}

TEST(PostgresStoreTest, ReadinessNamesAMissingSchemaAndAnUnreachableServer) {
  Server().ResetDatabase();  // a database without the registry's schema
  UserStore store;
  store.OpenStore(Server().Uri());
  {
    const StoreReadiness readiness(store, std::chrono::milliseconds(20));
    EXPECT_TRUE(test::PollUntil([&] { return readiness.Reason().find("users schema") != std::string::npos; }))
        << readiness.Reason();
    store.UpgradeSchema();
    EXPECT_TRUE(test::PollUntil([&] { return readiness.Reason().empty(); })) << readiness.Reason();
  }
  store.OpenStore("postgresql://tarn:Hidden9pw@127.0.0.1:1/none", std::chrono::seconds(1));
  const StoreReadiness readiness(store, std::chrono::milliseconds(20));
  EXPECT_TRUE(test::PollUntil([&] { return readiness.Reason().find("PostgreSQL error") != std::string::npos; }))
      << readiness.Reason();
  EXPECT_EQ(readiness.Reason().find("Hidden9pw"), std::string::npos) << readiness.Reason();
}

// A probe bounded shorter than DATABASE_TIMEOUT that runs out says so, but
// the server may only be slow: the checks after it are tried, not failed
// at once.
TEST(PostgresStoreTest, AProbeOutOfItsTimeDoesNotMakeTheChecksAfterItFailFast) {
  const test::SilentListener silent;  // takes connections into its backlog, never answers
  UserStore store;
  store.OpenStore("postgresql://tarn:pw@127.0.0.1:" + std::to_string(silent.port()) + "/reg",
                  std::chrono::seconds(600));
  for (int probe = 0; probe < 2; ++probe) {
    const std::string error = ErrorOf([&] { store.Probe(std::chrono::milliseconds(100)); });
    EXPECT_NE(error.find("PostgreSQL error: could not connect"), std::string::npos) << error;
  }
}

TEST(PostgresStoreTest, TheStoreConnectsAgainAfterTheServerRestarts) {
  UserStore store;
  store.OpenStore(FreshRegistry(), std::chrono::seconds(2));
  store.AddUser(Allowed("kim"), "pw");
  EXPECT_TRUE(store.CheckLogin("kim", "pw"));
  Server().Stop();
  const std::string error = ErrorOf([&] { store.CheckLogin("kim", "pw"); });
  EXPECT_TRUE(error.starts_with("PostgreSQL error: ")) << error;
  EXPECT_EQ(error.find(test::PostgresServer::kPassword), std::string::npos) << error;
  EXPECT_TRUE(ErrorOf([&] { store.ListUsers(); }).starts_with("PostgreSQL error: "));
  Server().Start();
  // Failing fast for a moment after the failure, then answering again.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::string last = "<none>";
  for (;;) {
    last = ErrorOf([&] { EXPECT_TRUE(store.CheckLogin("kim", "pw")); });
    if (last == "<no error>" || std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(last, "<no error>");
  EXPECT_EQ(Ids(store.ListUsers()), std::vector<std::string>{"kim"});
}

TEST(PostgresStoreTest, TwoStoresOnOneDatabaseSeeEachOthersChanges) {
  const std::string uri = FreshRegistry();
  UserStore first, second;
  first.OpenStore(uri);
  second.OpenStore(uri);
  first.AddUser(Allowed("kim"), "pw");
  EXPECT_TRUE(second.CheckLogin("kim", "pw"));
  second.UpdateUser({.user_id = "kim", .allow_use = "0", .untildate = kFarFuture}, std::nullopt);
  EXPECT_FALSE(first.CheckLogin("kim", "pw"));
  // The table has an identity column; the rows' idx come from the database.
  const auto rows = Server().Query(
      "SELECT is_identity FROM information_schema.columns WHERE table_name='remote' AND column_name='idx'");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0], "YES");
}

}  // namespace
}  // namespace tarn
