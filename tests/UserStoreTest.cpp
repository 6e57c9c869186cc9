// The user store and its password hashing, on real SQLite files in a
// temporary folder. A second, raw sqlite3 connection sets up rows that the
// store would never write (legacy plain-text passwords, NULLs, ill-formed
// UTF-8) and looks at what the store wrote.
#include <gtest/gtest.h>
#include <sodium.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "store/PasswordHash.h"
#include "UserStore.h"

namespace tarn {
namespace {

// Checks password hashing and expiry dates as plain functions, then the store itself on a database
// file in a folder of its own. The store tests usually act through UserStore and look at the
// result through RawDb, a separate connection to the same file, so they see what was really
// committed. Rows the store would not write are inserted through RawDb too. A login draws the
// parts together: it picks the rows that qualify by id, allow_use and date, verifies the password,
// and replaces a matching plain-text password with a hash.
constexpr const char* kFarFuture = "29991231";

// Local date `days_from_today` days away, as "yyyymmdd".
// The date `days_from_today` days from now in UTC, the relays' calendar.
std::string UtcDay(int days_from_today) {
  // The sum is made on the system clock, which knows no daylight saving, so 24 hours is exactly
  // one UTC day. UtcDay(-1) is yesterday.
  return UtcDate(std::chrono::system_clock::now() + std::chrono::hours(24) * days_from_today);
}

// Binary mode keeps the bytes as they lie on disk. A file that cannot be opened reads as an empty
// string, so a check that some text is absent means something only beside a check that other text
// is found.
std::string FileBytes(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), {});
}

bool Contains(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

// A user who may log in until the far future.
UserFields Allowed(const std::string& user_id) {
  // The fields not named here start out empty, and a password is passed separately to AddUser or
  // UpdateUser.
  return {.user_id = user_id, .allow_use = "1", .untildate = kFarFuture};
}

// A second connection to the store's file, straight through the C API.
class RawDb {
 public:
  explicit RawDb(const std::string& path) {
    // SQLITE_OPEN_CREATE lets a test build the file before the store first opens it. The busy
    // timeout below makes this connection wait up to five seconds for a lock instead of failing at
    // once.
    EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr), SQLITE_OK);
    sqlite3_busy_timeout(db_, 5000);
  }
  ~RawDb() { sqlite3_close_v2(db_); }

  void Exec(const std::string& sql) {
    char* error = nullptr;
    const int result = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error);
    EXPECT_EQ(result, SQLITE_OK) << sql << ": " << (error ? error : "");
    // SQLite allocated the message, so SQLite must free it. It is null after a success, which
    // sqlite3_free accepts.
    sqlite3_free(error);
  }

  // Every row of `sql`, each column as its raw bytes or std::nullopt for NULL.
  using Row = std::vector<std::optional<std::string>>;
  // Only the first statement in `sql` is run, because the pointer to any remaining text is not
  // asked for. If preparing fails, the failure is recorded, the statement stays null, the loop is
  // skipped and the result is empty.
  std::vector<Row> Query(const std::string& sql) {
    sqlite3_stmt* statement = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr), SQLITE_OK) << sql;
    std::vector<Row> rows;
    while (statement != nullptr && sqlite3_step(statement) == SQLITE_ROW) {
      Row row;
      for (int column = 0; column < sqlite3_column_count(statement); ++column) {
        // The text is fetched before its length: this call may convert the value, for example the
        // integer 1 to "1", and sqlite3_column_bytes then gives the length of the converted form.
        // Building the string from that length keeps embedded zero bytes. An empty text gives a
        // non-null pointer, so it stays distinct from NULL.
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
        if (text == nullptr)
          row.push_back(std::nullopt);
        else
          row.push_back(std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(statement, column))));
      }
      rows.push_back(std::move(row));
    }
    // Finalizing releases the statement and any read lock it still holds, which could otherwise
    // block a writer on another connection. A null statement is accepted.
    sqlite3_finalize(statement);
    return rows;
  }

  // The single value of a one-row, one-column query ("<none>" when absent).
  std::string Value(const std::string& sql) {
    const auto rows = Query(sql);
    // The two markers keep a missing row apart from a row whose value is NULL, so a failed
    // comparison shows which of them occurred.
    if (rows.size() != 1 || rows[0].size() != 1) return "<none>";
    return rows[0][0].value_or("<NULL>");
  }

  // The stored password of every row with `user_id`, by idx.
  std::vector<std::string> Passwords(const std::string& user_id) {
    std::vector<std::string> passwords;
    // The id is pasted into the SQL as it is, so this helper suits only ids without a single
    // quote.
    for (const Row& row : Query("SELECT user_pwd FROM remote WHERE user_id='" + user_id + "' ORDER BY idx"))
      passwords.push_back(row[0].value_or("<NULL>"));
    return passwords;
  }

 private:
  sqlite3* db_ = nullptr;
};

std::vector<std::string> Ids(const std::vector<UserRecord>& users) {
  std::vector<std::string> ids;
  for (const UserRecord& user : users) ids.push_back(user.user_id);
  return ids;
}

// The store starts closed, and each test decides when to open it. That leaves room to prepare the
// file through RawDb first, or to test the closed state itself.
class UserStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = testing::TempDir() + "userstore-XXXXXX";
    // mkdtemp replaces the six X's in place, so it needs the string's own writable buffer, and
    // `pattern` holds the real folder name only after the call. A fatal failure in SetUp keeps the
    // test body from running without a folder.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    path_ = dir_ + "/Remote.db";
  }
  void TearDown() override {
    // The store is a member and outlives TearDown, so it is closed here to let go of the file
    // before the folder is removed.
    store_.CloseStore();
    std::filesystem::remove_all(dir_);
  }

  std::string dir_;
  std::string path_;
  UserStore store_;
};

// Runs `operation` and returns the message of the ESQLite3Error it raises.
std::string ErrorOf(const std::function<void()>& operation) {
  try {
    operation();
  } catch (const ESQLite3Error& error) {
    return error.what();
  }
  // Reached only when nothing was thrown. The marker then fails the comparison with the expected
  // message, while an exception of another type passes through and fails the test by itself.
  return "<no error>";
}

// ---- Password hashing ----

TEST(PasswordHashTest, HashIsSaltedArgon2idWithOurCost) {
  const std::string first = HashPassword("pw");
  const std::string second = HashPassword("pw");
  // The cost is written into the hash itself: m is the memory in KiB (19456 KiB is 19 MiB), t the
  // number of passes and p the lanes. A change of cost therefore shows in this prefix.
  EXPECT_TRUE(first.starts_with("$argon2id$v=19$m=19456,t=2,p=1$")) << first;
  EXPECT_NE(first, second);  // fresh salt each time
  EXPECT_TRUE(IsPasswordHash(first));
  EXPECT_TRUE(VerifyPassword(first, "pw"));
  EXPECT_TRUE(VerifyPassword(second, "pw"));
  for (const char* wrong : {"PW", "pw ", " pw", "p", ""}) EXPECT_FALSE(VerifyPassword(first, wrong)) << wrong;

  // An empty password is hashed like any other, so it matches only an empty one.
  const std::string empty = HashPassword("");
  EXPECT_TRUE(VerifyPassword(empty, ""));
  EXPECT_FALSE(VerifyPassword(empty, " "));
}

TEST(PasswordHashTest, OlderArgon2iHashesStillVerify) {
  // This test calls libsodium directly, so it initializes the library itself. The result is 0 the
  // first time and 1 when that was already done; only a negative value is a failure.
  ASSERT_GE(sodium_init(), 0);
  char hash[crypto_pwhash_STRBYTES];
  // The arguments after the password are its length, 3 passes and 8 MiB of memory, unlike the cost
  // of new hashes. Verification has to take both the algorithm and the cost from the stored string
  // for the checks below to hold.
  ASSERT_EQ(crypto_pwhash_str_alg(hash, "pw", 2, 3, 8192 * 1024, crypto_pwhash_ALG_ARGON2I13), 0);
  EXPECT_TRUE(std::string(hash).starts_with("$argon2i$"));
  EXPECT_TRUE(IsPasswordHash(hash));
  EXPECT_TRUE(VerifyPassword(hash, "pw"));
  EXPECT_FALSE(VerifyPassword(hash, "pW"));
}

TEST(PasswordHashTest, WhatCountsAsAHash) {
  // The first two rows carry no real salt or digest, so it is the opening text that decides. A
  // different case, a missing dollar sign or a leading blank turns the value into an ordinary
  // plain-text password.
  const struct {
    std::string stored;
    bool is_hash;
  } cases[] = {
      {"$argon2id$v=19$m=19456,t=2,p=1$abc$def", true},
      {"$argon2i$v=19$m=4096,t=3,p=1$abc$def", true},
      {"$argon2d$v=19$m=4096,t=3,p=1$abc$def", false},
      {"$ARGON2ID$", false},
      {"argon2id$", false},
      {" $argon2id$", false},
      {"secret", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsPasswordHash(c.stored), c.is_hash) << c.stored;
}

TEST(PasswordHashTest, LegacyPlainTextComparesExactly) {
  // The explicit length keeps the zero byte and the "b" after it. A comparison that stopped at the
  // zero byte would take this value for "a", which the table below rules out.
  const std::string with_nul("a\0b", 3);
  const struct {
    std::string stored, password;
    bool matches;
  } cases[] = {
      {"secret", "secret", true},    {"secret", "Secret", false}, {"secret", "secret ", false},
      {"secret", "secre", false},    {"secret", "", false},       {"", "", true},
      {"", " ", false},              {with_nul, with_nul, true},  {with_nul, "a", false},
      {"비밀번호", "비밀번호", true}, {"비밀번호", "비밀번호x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(VerifyPassword(c.stored, c.password), c.matches) << c.stored;
}

// The three shapes are a prefix with rubbish after it, a bare prefix, and a text longer than the
// 128 bytes of libsodium's hash strings.
TEST(PasswordHashTest, AMalformedHashNeverMatches) {
  // Read as a hash, not as plain text, so not even its own text matches.
  for (const std::string& stored :
       {std::string("$argon2id$garbage"), std::string("$argon2i$"), "$argon2id$" + std::string(200, 'x')})
    EXPECT_FALSE(VerifyPassword(stored, stored)) << stored;
}

TEST(PasswordHashTest, TheDummyHashCostsWhatANewHashCosts) {
  ASSERT_GE(sodium_init(), 0);
  const std::string dummy(kDummyPasswordHash);
  // The result is 0 only when the dummy's parameters equal the current limits. If the limits are
  // changed, the dummy hash must be made anew, or a login without a usable row would take a
  // different time from one with a wrong password.
  EXPECT_EQ(crypto_pwhash_str_needs_rehash(dummy.c_str(), kPasswordHashOpsLimit, kPasswordHashMemLimit), 0);
  // Everything before "$salt$hash": algorithm, version, memory, passes, lanes.
  const auto parameters = [](const std::string& hash) {
    // The inner search finds the last '$', before the digest; the outer one starts just left of it
    // and finds the '$' before the salt. From "$argon2id$v=19$m=19456,t=2,p=1$salt$digest" this
    // keeps everything up to "p=1".
    return hash.substr(0, hash.rfind('$', hash.rfind('$') - 1));
  };
  EXPECT_EQ(parameters(dummy), parameters(HashPassword("pw")));
  EXPECT_EQ(parameters(dummy), "$argon2id$v=19$m=19456,t=2,p=1");
}

TEST(PasswordHashTest, EveryArgon2CheckIsCounted) {
  const std::string hash = HashPassword("pw");
  const struct {
    std::string stored, password;
    bool matches;
    std::uint64_t counted;
  } cases[] = {
      {hash, "pw", true, 1},
      {hash, "wrong", false, 1},
      {std::string(kDummyPasswordHash), "", false, 1},
      {std::string(kDummyPasswordHash), "pw", false, 1},
      {"$argon2id$garbage", "pw", false, 1},  // read, and refused by libsodium
      // Refused unread, and plain text compared: each against the dummy hash
      // first, so that every answer costs one verification.
      {"$argon2id$" + std::string(200, 'x'), "pw", false, 1},
      {"plain", "plain", true, 1},
      {"plain", "other", false, 1},
      {"plain", "longer than plain", false, 1},
  };
  for (const auto& c : cases) {
    // The counter keeps running across checks, and earlier ones have already raised it, so only
    // the difference around a single call is compared.
    const std::uint64_t before = PasswordVerificationCount();
    EXPECT_EQ(VerifyPassword(c.stored, c.password), c.matches) << c.stored;
    EXPECT_EQ(PasswordVerificationCount() - before, c.counted) << c.stored;
  }
}

// ---- Opening, closing, the table ----

TEST_F(UserStoreTest, ANewFileGetsTheTableRemote) {
  ASSERT_FALSE(std::filesystem::exists(path_));
  EXPECT_FALSE(store_.IsOpen());
  store_.OpenStore(path_);
  EXPECT_TRUE(store_.IsOpen());
  EXPECT_TRUE(std::filesystem::exists(path_));
  EXPECT_TRUE(store_.ListUsers().empty());

  RawDb raw(path_);
  // SQLite keeps the column part of a CREATE statement as it was written, so even a change of
  // spacing in the store's SQL fails this comparison.
  EXPECT_EQ(raw.Value("SELECT sql FROM sqlite_master WHERE type='table' AND name='remote'"),
            "CREATE TABLE remote(idx INTEGER PRIMARY KEY, user_id TEXT, user_pwd TEXT, allow_use TEXT, "
            "untildate TEXT, phone TEXT, email TEXT, company_name TEXT, company_code TEXT, company_address TEXT)");
  // The value 1 means full auto-vacuum. It is kept in the database file, which is why a second
  // connection can read it, and it has to be chosen before the first table is created.
  EXPECT_EQ(raw.Value("PRAGMA auto_vacuum"), "1");
  // Beside the table only its (not unique) index on user_id.
  EXPECT_EQ(raw.Value("SELECT group_concat(name) FROM sqlite_master WHERE name<>'remote'"), "remote_user_id");
  EXPECT_EQ(raw.Value("SELECT sql FROM sqlite_master WHERE name='remote_user_id'"),
            "CREATE INDEX remote_user_id ON remote(user_id)");
}

TEST_F(UserStoreTest, ReopeningKeepsTheRows) {
  store_.OpenStore(path_);
  store_.AddUser({.user_id = "kim", .allow_use = "1", .untildate = kFarFuture, .phone = "010"}, "pw");
  store_.AddUser(Allowed("lee"), "pw2");
  const auto before = store_.ListUsers();
  store_.CloseStore();
  EXPECT_FALSE(store_.IsOpen());

  store_.OpenStore(path_);
  store_.OpenStore(path_);  // opening an open store closes and opens again
  const auto after = store_.ListUsers();
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(Ids(after), Ids(before));
  EXPECT_EQ(after[0].phone, "010");
  // After the reopening, the hash can come only from the file, so these logins prove that it was
  // stored whole.
  EXPECT_TRUE(store_.CheckLogin("kim", "pw"));
  EXPECT_TRUE(store_.CheckLogin("lee", "pw2"));
}

TEST_F(UserStoreTest, AnExistingTableWithOtherColumnsIsLeftAlone) {
  const std::string create =
      "CREATE TABLE remote(idx INTEGER PRIMARY KEY, user_id TEXT, user_pwd TEXT, allow_use TEXT, untildate TEXT, "
      "phone TEXT, email TEXT, company_name TEXT, company_code TEXT, company_address TEXT, note TEXT)";
  RawDb raw(path_);
  // The table is made before the store opens the file, and its extra column at the end shows
  // whether the store alters or rebuilds a table that it finds.
  raw.Exec(create);
  raw.Exec("INSERT INTO remote(user_id, user_pwd, allow_use, untildate, note) VALUES('old', 'pw', '1', '29991231', "
           "'keep me')");

  store_.OpenStore(path_);
  EXPECT_EQ(raw.Value("SELECT sql FROM sqlite_master WHERE name='remote'"), create);
  EXPECT_EQ(raw.Value("SELECT note FROM remote WHERE user_id='old'"), "keep me");
  EXPECT_EQ(Ids(store_.ListUsers()), std::vector<std::string>{"old"});
  store_.AddUser(Allowed("new"), "pw");
  EXPECT_EQ(Ids(store_.ListUsers()), (std::vector<std::string>{"old", "new"}));
  // The new row leaves the unknown column NULL. This works only while the store names the columns
  // it inserts; values given by position alone would not fit eleven columns.
  EXPECT_EQ(raw.Value("SELECT note FROM remote WHERE user_id='new'"), "<NULL>");
}

TEST_F(UserStoreTest, ATableWithoutAColumnRaisesThePrepareErrorAndStaysUsable) {
  RawDb raw(path_);
  raw.Exec("CREATE TABLE remote(idx INTEGER PRIMARY KEY, user_id TEXT, user_pwd TEXT, allow_use TEXT, "
           "untildate TEXT, phone TEXT, email TEXT)");
  raw.Exec("INSERT INTO remote(user_id) VALUES('old')");
  store_.OpenStore(path_);
  // Opening does not check the columns. The gap appears when a statement naming a missing column
  // is prepared, and the message is SQLite's own behind the store's prefix. UserExists still works
  // below, since what it needs is there.
  EXPECT_EQ(ErrorOf([&] { store_.ListUsers(); }), "SQLite3 error: no such column: company_name");
  EXPECT_TRUE(store_.UserExists("old"));
  EXPECT_EQ(raw.Value("SELECT count(*) FROM remote"), "1");
}

TEST_F(UserStoreTest, OperationsOnAStoreThatIsNotOpenRaiseNotConnected) {
  const std::string not_connected = "SQLite3 error: database is not connected.";
  // The list is run twice, first on a store that was never opened and then on one that was closed,
  // because both states must give the same error. UpdateUser appears with and without a password,
  // so both of its forms are covered.
  const std::function<void()> operations[] = {
      [&] { store_.ListUsers(); },
      [&] { store_.UserExists("kim"); },
      [&] { store_.AddUser(Allowed("kim"), "pw"); },
      [&] { store_.UpdateUser(Allowed("kim"), std::nullopt); },
      [&] { store_.UpdateUser(Allowed("kim"), "pw"); },
      [&] { store_.DeleteUser("kim"); },
      [&] { store_.CheckLogin("kim", "pw"); },
  };
  for (std::size_t i = 0; i < std::size(operations); ++i)
    EXPECT_EQ(ErrorOf(operations[i]), not_connected) << "never opened, operation " << i;

  store_.OpenStore(path_);
  store_.AddUser(Allowed("kim"), "pw");
  store_.CloseStore();
  // Closing a store that is already closed must do nothing.
  EXPECT_NO_THROW(store_.CloseStore());
  for (std::size_t i = 0; i < std::size(operations); ++i)
    EXPECT_EQ(ErrorOf(operations[i]), not_connected) << "closed, operation " << i;
}

TEST_F(UserStoreTest, AFailingOpenRaisesAndLeavesTheStoreClosed) {
  store_.OpenStore(path_);
  store_.AddUser(Allowed("kim"), "pw");

  // The store is open on a good file when this is called. The failure must not leave it on the old
  // database: kim exists there, yet the UserExists call below has to raise instead of answering
  // true.
  EXPECT_EQ(ErrorOf([&] { store_.OpenStore(dir_ + "/missing/Remote.db"); }),
            "SQLite3 error: unable to open database file");
  EXPECT_FALSE(store_.IsOpen());
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/missing"));
  EXPECT_EQ(ErrorOf([&] { store_.UserExists("kim"); }), "SQLite3 error: database is not connected.");

  // A failed open is not final; the same object can open a valid path afterwards and find its
  // rows.
  store_.OpenStore(path_);
  EXPECT_TRUE(store_.UserExists("kim"));
}

TEST_F(UserStoreTest, AFileThatIsNoDatabaseRaisesAndIsLeftAlone) {
  // SQLite looks at a file's header only when it first reads the database. Opening the handle
  // therefore succeeds and the error comes from a later statement, which is why IsOpen is true
  // below although OpenStore raised.
  const std::string junk(4096, 'x');
  std::ofstream(path_, std::ios::binary) << junk;
  EXPECT_EQ(ErrorOf([&] { store_.OpenStore(path_); }), "SQLite3 error: file is not a database");
  // The file is open, and every operation says what is wrong with it.
  EXPECT_TRUE(store_.IsOpen());
  EXPECT_EQ(ErrorOf([&] { store_.UserExists("kim"); }), "SQLite3 error: file is not a database");
  EXPECT_EQ(FileBytes(path_), junk);
}

// ---- Listing, finding, changing ----

TEST_F(UserStoreTest, ListUsersGivesEveryColumnButThePasswordInIdxOrder) {
  RawDb raw(path_);
  store_.OpenStore(path_);
  // The ids are inserted out of order so that a listing in insertion order would fail. The next
  // row gets the highest idx plus one, so "ten" receives 10 after 9.
  raw.Exec("INSERT INTO remote(idx, user_id) VALUES(5, 'five'), (2, 'two'), (9, 'nine')");
  store_.AddUser({.user_id = "ten",
                  .allow_use = "0",
                  .untildate = "20240229",
                  .phone = "010-1234-5678",
                  .email = "ten@example.com",
                  .company_name = "텐 주식회사",
                  .company_code = "123-45-67890",
                  .company_address = "서울 중구"},
                 "pw");
  const auto users = store_.ListUsers();
  ASSERT_EQ(users.size(), 4u);
  EXPECT_EQ(Ids(users), (std::vector<std::string>{"two", "five", "nine", "ten"}));
  EXPECT_EQ(users[0].idx, "2");
  EXPECT_EQ(users[1].idx, "5");
  EXPECT_EQ(users[2].idx, "9");
  const UserRecord& ten = users[3];
  EXPECT_EQ(ten.idx, "10");
  EXPECT_EQ(ten.allow_use, "0");
  EXPECT_EQ(ten.untildate, "20240229");
  EXPECT_EQ(ten.phone, "010-1234-5678");
  EXPECT_EQ(ten.email, "ten@example.com");
  EXPECT_EQ(ten.company_name, "텐 주식회사");
  EXPECT_EQ(ten.company_code, "123-45-67890");
  EXPECT_EQ(ten.company_address, "서울 중구");
  // The raw insert gave only idx and user_id, so this phone is NULL in the table. The listing
  // turns it into an empty string.
  EXPECT_EQ(users[0].phone, "");  // NULL
}

TEST_F(UserStoreTest, NullAndIllFormedUtf8ColumnsListAsEmpty) {
  RawDb raw(path_);
  store_.OpenStore(path_);
  // The bytes are given in hex because the cast to TEXT stores them without checking that they are
  // valid UTF-8. In "C328", for example, C3 needs a continuation byte from 80 to BF, and 28 is not
  // one.
  const struct {
    const char* hex;
    bool well_formed;
  } cases[] = {
      {"C328", false},      // lead byte without its continuation
      {"80", false},        // stray continuation byte
      {"C0AF", false},      // overlong "/"
      {"E080AF", false},    // overlong, three bytes
      {"EDA080", false},    // UTF-16 surrogate
      {"F4908080", false},  // above U+10FFFF
      {"E282", false},      // cut short
      {"FF", false},        // never part of UTF-8
      {"41C3A9", true},     // "Aé"
      {"EAB980", true},     // "김"
      {"F09F9880", true},   // four bytes
      {"EFBFBF", true},     // U+FFFF
  };
  // One transaction holds all 97 inserts, which spares a separate commit for each.
  raw.Exec("BEGIN");
  for (const auto& c : cases)
    for (const char* column : {"user_id", "allow_use", "untildate", "phone", "email", "company_name",
                               "company_code", "company_address"})
      raw.Exec(std::string("INSERT INTO remote(") + column + ") VALUES(CAST(X'" + c.hex + "' AS TEXT))");
  // A NULL for the integer primary key makes SQLite assign the next idx. This last row has a
  // number while every other column is NULL.
  raw.Exec("INSERT INTO remote(idx) VALUES(NULL)");
  raw.Exec("COMMIT");

  const auto users = store_.ListUsers();
  // Twelve byte sequences in eight columns each make 96 rows, and the all-NULL row makes 97.
  ASSERT_EQ(users.size(), std::size(cases) * 8 + 1);
  std::size_t row = 0;
  for (const auto& c : cases) {
    const std::string bytes = raw.Value(std::string("SELECT CAST(X'") + c.hex + "' AS TEXT)");
    const std::string expected = c.well_formed ? bytes : "";
    // The members must stand in the same order as the columns of the insert loop, since a row is
    // found by position alone. The phone of the second sequence, for example, is row 1 * 8 + 3 =
    // 11.
    for (std::string UserRecord::*field :
         {&UserRecord::user_id, &UserRecord::allow_use, &UserRecord::untildate, &UserRecord::phone,
          &UserRecord::email, &UserRecord::company_name, &UserRecord::company_code, &UserRecord::company_address}) {
      EXPECT_EQ(users[row].*field, expected) << c.hex << " in row " << row;
      ++row;
    }
  }
  const UserRecord& all_null = users.back();
  EXPECT_FALSE(all_null.idx.empty());
  for (const std::string& value : {all_null.user_id, all_null.allow_use, all_null.untildate, all_null.phone,
                                   all_null.email, all_null.company_name, all_null.company_code,
                                   all_null.company_address})
    EXPECT_EQ(value, "");
}

TEST_F(UserStoreTest, QuotesAndSqlWordsStayPlainText) {
  // Each value would change the meaning of a statement if it were pasted into the SQL. The store
  // has to bind them, and the company code checks that even text looking like a bind parameter is
  // kept as data.
  store_.OpenStore(path_);
  const UserFields tricky = {.user_id = "Robert'); DROP TABLE remote;--",
                             .allow_use = "1",
                             .untildate = kFarFuture,
                             .phone = "\"; DELETE FROM remote; --",
                             .email = "' OR '1'='1",
                             .company_name = "O'Brien \"Ltd\"; SELECT * FROM remote",
                             .company_code = "?1 ?2 :name @x $y",
                             .company_address = "'; UPDATE remote SET allow_use='1'; --"};
  const std::string password = "pw' OR ''='";
  store_.AddUser(Allowed("bystander"), "other");
  store_.AddUser(tricky, password);

  const auto users = store_.ListUsers();
  ASSERT_EQ(users.size(), 2u);
  const UserRecord& listed = users[1];
  EXPECT_EQ(listed.user_id, tricky.user_id);
  EXPECT_EQ(listed.phone, tricky.phone);
  EXPECT_EQ(listed.email, tricky.email);
  EXPECT_EQ(listed.company_name, tricky.company_name);
  EXPECT_EQ(listed.company_code, tricky.company_code);
  EXPECT_EQ(listed.company_address, tricky.company_address);

  EXPECT_TRUE(store_.UserExists(tricky.user_id));
  // Pasted into a WHERE clause, this id would make the condition true for every row. As a bound
  // value it is just an id that nobody has.
  EXPECT_FALSE(store_.UserExists("' OR '1'='1"));
  EXPECT_FALSE(store_.UserExists("\" OR \"1\"=\"1"));
  EXPECT_TRUE(store_.CheckLogin(tricky.user_id, password));
  EXPECT_FALSE(store_.CheckLogin(tricky.user_id, "' OR '1'='1"));
  EXPECT_FALSE(store_.CheckLogin("bystander", "' OR '1'='1"));
  EXPECT_FALSE(store_.CheckLogin("' OR '1'='1", "' OR '1'='1"));

  UserFields changed = tricky;
  changed.phone = "'; --";
  store_.UpdateUser(changed, std::nullopt);
  EXPECT_EQ(store_.ListUsers()[1].phone, "'; --");
  // The bystander's empty phone proves that the change was limited to the row with the tricky id.
  EXPECT_EQ(store_.ListUsers()[0].phone, "");
  store_.DeleteUser(tricky.user_id);
  EXPECT_EQ(Ids(store_.ListUsers()), std::vector<std::string>{"bystander"});
}

TEST_F(UserStoreTest, UserExistsNeedsTheExactId) {
  store_.OpenStore(path_);
  EXPECT_FALSE(store_.UserExists("kim"));
  store_.AddUser(Allowed("kim"), "pw");
  EXPECT_TRUE(store_.UserExists("kim"));
  // SQLite's plain comparison of text is byte by byte. A NOCASE column or a LIKE would accept some
  // of these ids.
  for (const char* other : {"Kim", "KIM", "kim ", " kim", "ki", "kimm", ""}) EXPECT_FALSE(store_.UserExists(other)) << other;
}

TEST_F(UserStoreTest, TwoRowsWithOneIdAreFoundChangedAndDeletedTogether) {
  store_.OpenStore(path_);
  store_.AddUser(Allowed("bystander"), "pw");
  store_.AddUser({.user_id = "dup", .allow_use = "0", .untildate = kFarFuture, .phone = "first"}, "a");
  // A second row as older versions could leave it (AddUser refuses one now).
  RawDb(path_).Exec("INSERT INTO remote(user_id, user_pwd, allow_use, untildate, phone) "
                    "VALUES('dup', 'b', '1', '" + std::string(kFarFuture) + "', 'second')");
  EXPECT_THROW(store_.AddUser(Allowed("dup"), "c"), EUserExists);
  EXPECT_TRUE(store_.UserExists("dup"));
  EXPECT_TRUE(store_.CheckLogin("dup", "b"));   // the second row qualifies
  EXPECT_FALSE(store_.CheckLogin("dup", "a"));  // the first is not allowed

  store_.UpdateUser({.user_id = "dup", .allow_use = "1", .untildate = kFarFuture, .phone = "both"}, std::nullopt);
  auto users = store_.ListUsers();
  ASSERT_EQ(users.size(), 3u);
  for (std::size_t i : {1u, 2u}) {
    EXPECT_EQ(users[i].allow_use, "1");
    EXPECT_EQ(users[i].phone, "both");
  }
  EXPECT_EQ(users[0].phone, "");
  EXPECT_TRUE(store_.CheckLogin("dup", "a"));  // now the first row qualifies too
  EXPECT_TRUE(store_.CheckLogin("dup", "b"));

  store_.UpdateUser(Allowed("dup"), "c");
  EXPECT_FALSE(store_.CheckLogin("dup", "a"));
  EXPECT_FALSE(store_.CheckLogin("dup", "b"));
  EXPECT_TRUE(store_.CheckLogin("dup", "c"));
  RawDb raw(path_);
  const auto stored = raw.Passwords("dup");
  ASSERT_EQ(stored.size(), 2u);
  for (const std::string& hash : stored) EXPECT_TRUE(VerifyPassword(hash, "c"));
  EXPECT_TRUE(store_.CheckLogin("bystander", "pw"));

  store_.DeleteUser("dup");
  EXPECT_FALSE(store_.UserExists("dup"));
  EXPECT_EQ(Ids(store_.ListUsers()), std::vector<std::string>{"bystander"});
}

TEST_F(UserStoreTest, ChangingOrDeletingAnUnknownIdChangesNothing) {
  store_.OpenStore(path_);
  store_.AddUser({.user_id = "kim", .allow_use = "1", .untildate = kFarFuture, .company_name = "K"}, "pw");
  RawDb raw(path_);
  // The snapshot covers all columns, the password hash included. Hashing again would use a fresh
  // salt and show as a difference even for the same password.
  const auto before = raw.Query("SELECT * FROM remote");

  for (const char* unknown : {"nobody", "Kim", "kim ", ""}) {
    // An update is not an insert: an unknown id must not create a row. The near misses "Kim" and
    // "kim " also show that changes match ids as exactly as UserExists does.
    store_.UpdateUser({.user_id = unknown, .allow_use = "0", .company_name = "X"}, "new");
    store_.UpdateUser({.user_id = unknown, .allow_use = "0", .company_name = "X"}, std::nullopt);
    store_.DeleteUser(unknown);
  }
  EXPECT_EQ(raw.Query("SELECT * FROM remote"), before);
  EXPECT_TRUE(store_.CheckLogin("kim", "pw"));
}

TEST_F(UserStoreTest, UpdateUserKeepsOrReplacesThePasswordAndWritesEveryField) {
  store_.OpenStore(path_);
  store_.AddUser({.user_id = "kim", .allow_use = "1", .untildate = kFarFuture, .company_name = "Old Co"}, "first");

  const UserFields changed = {.user_id = "kim",
                              .allow_use = "1",
                              .untildate = "29981130",
                              .phone = "02-555",
                              .email = "kim@new",
                              .company_name = "New Co",
                              .company_code = "999",
                              .company_address = "Busan"};
  // std::nullopt means that the password stays. The other fields are written as given, so a caller
  // must pass the complete record to keep the values it does not want to change.
  store_.UpdateUser(changed, std::nullopt);
  const auto users = store_.ListUsers();
  ASSERT_EQ(users.size(), 1u);
  const UserRecord& kim = users[0];
  EXPECT_EQ(kim.user_id, "kim");
  EXPECT_EQ(kim.untildate, "29981130");
  EXPECT_EQ(kim.phone, "02-555");
  EXPECT_EQ(kim.email, "kim@new");
  EXPECT_EQ(kim.company_name, "New Co");
  EXPECT_EQ(kim.company_code, "999");
  EXPECT_EQ(kim.company_address, "Busan");
  EXPECT_TRUE(store_.CheckLogin("kim", "first"));

  store_.UpdateUser(changed, "second");
  EXPECT_FALSE(store_.CheckLogin("kim", "first"));
  EXPECT_TRUE(store_.CheckLogin("kim", "second"));

  // An empty string is a real new password, unlike std::nullopt: the old one stops working and
  // only an empty one logs in.
  store_.UpdateUser(changed, "");
  EXPECT_FALSE(store_.CheckLogin("kim", "second"));
  EXPECT_TRUE(store_.CheckLogin("kim", ""));
}

// ---- Logging in ----

TEST_F(UserStoreTest, CheckLoginAnswers) {
  // The dates are taken relative to now because CheckLogin judges the row by the current UTC date,
  // which cannot be passed in.
  const std::string today = UtcDay(0);
  const std::string yesterday = UtcDay(-1);
  const auto dashed = [](const std::string& day) {
    // The pieces are four digits of year from position 0, two of month from 4 and two of day from
    // 6, so "20261231" becomes "2026-12-31".
    return day.substr(0, 4) + "-" + day.substr(4, 2) + "-" + day.substr(6, 2);
  };
  store_.OpenStore(path_);
  store_.AddUser({.user_id = "today", .allow_use = "1", .untildate = today}, "pw");
  store_.AddUser({.user_id = "yesterday", .allow_use = "1", .untildate = yesterday}, "pw");
  store_.AddUser({.user_id = "today dashed", .allow_use = "1", .untildate = dashed(today)}, "pw");
  store_.AddUser({.user_id = "yesterday dashed", .allow_use = "1", .untildate = dashed(yesterday)}, "pw");
  store_.AddUser({.user_id = "no date", .allow_use = "1", .untildate = ""}, "pw");
  store_.AddUser({.user_id = "denied", .allow_use = "0", .untildate = kFarFuture}, "pw");
  store_.AddUser({.user_id = "blank allow", .allow_use = "1 ", .untildate = kFarFuture}, "pw");
  store_.AddUser(Allowed("empty pw"), "");
  store_.AddUser(Allowed("김철수"), "암호");
  RawDb raw(path_);
  // These rows go in through the raw connection because the store hashes every password it writes.
  // They cover a NULL date, a NULL password, bytes that are not UTF-8, and an empty plain-text
  // password.
  raw.Exec("INSERT INTO remote(user_id, user_pwd, allow_use, untildate) VALUES"
           "('null date', 'pw', '1', NULL), ('null pw', NULL, '1', '29991231'), "
           "('ill-formed pw', CAST(X'FF' AS TEXT), '1', '29991231'), ('legacy empty', '', '1', '29991231')");

  // The order matters for "legacy empty": the blank is tried while the row is still plain text,
  // since the successful login after it replaces the stored value with a hash.
  const struct {
    std::string user_id, password;
    bool expected;
  } cases[] = {
      {"today", "pw", true},           // the last allowed day
      {"yesterday", "pw", false},      // a day too late
      {"today dashed", "pw", true},    // yyyy-mm-dd, as typed by hand
      {"yesterday dashed", "pw", false},
      {"no date", "pw", false},        //
      {"null date", "pw", false},      //
      {"denied", "pw", false},         // allow_use "0"
      {"blank allow", "pw", false},    // allow_use "1 "
      {"Today", "pw", false},          // IDs: case and blanks count
      {"today ", "pw", false},         //
      {" today", "pw", false},         //
      {"unknown", "pw", false},        //
      {"today", "PW", false},          // passwords: case and blanks count
      {"today", "pw ", false},         //
      {"today", " pw", false},         //
      {"today", "", false},            //
      {"empty pw", "", true},          // an empty password only for an empty one
      {"empty pw", " ", false},        //
      {"null pw", "", false},          // NULL is not empty
      {"ill-formed pw", "", false},    // neither are bytes that do not read as text
      {"legacy empty", " ", false},    //
      {"legacy empty", "", true},      //
      {"김철수", "암호", true},        //
      {"김철수", "암호 ", false},      //
  };
  for (const auto& c : cases)
    EXPECT_EQ(store_.CheckLogin(c.user_id, c.password), c.expected)
        << "'" << c.user_id << "' / '" << c.password << "'";
}

// The last day of use is read in either form and compared with the date in
// UTC, whatever the time zone the relay runs in.
TEST(ExpiryDateTest, EitherFormIsReadAndTodayIsTheUtcDate) {
  // Two shapes count as dates, eight digits or yyyy-mm-dd, and the last day itself is still
  // allowed. Whatever else is found refuses the login: an empty value, slashes, a one-digit month,
  // a ninth digit, or the letter O in place of a zero.
  const struct {
    const char* untildate;
    bool allowed;  // on 2026-12-31
  } dates[] = {
      {"20261231", true},  {"2026-12-31", true},  {"20270101", true},    {"29991231", true},
      {"20261230", false}, {"2026-12-30", false}, {"", false},           {"2026/12/31", false},
      {"2026-1-31", false}, {"2026-12-3x", false}, {"202612311", false}, {"2O261231", false},
  };
  for (const auto& date : dates) EXPECT_EQ(IsWithinUntilDate(date.untildate, "20261231"), date.allowed) << date.untildate;

  // 2026-12-31 23:30 and 2027-01-01 00:30 UTC, under zones 14 hours apart.
  const auto late = std::chrono::sys_days(std::chrono::year(2026) / 12 / 31) + std::chrono::minutes(23 * 60 + 30);
  const auto early = late + std::chrono::hours(1);
  const char* const saved = std::getenv("TZ");
  // The value is copied because the setenv calls below may invalidate the pointer from getenv. The
  // pointer itself is used later only to tell whether TZ was set at all.
  const std::string saved_tz = saved ? saved : "";
  // In TZ strings the sign is reversed: "XST-14" is 14 hours ahead of UTC and "YST10" is 10 hours
  // behind. A local date would give January 1 for the late time in the first zone and December 31
  // for the early time in the second, so both directions are caught.
  for (const char* zone : {"UTC0", "XST-14", "YST10", "KST-9"}) {
    ::setenv("TZ", zone, 1);
    ::tzset();
    EXPECT_EQ(UtcDate(late), "20261231") << zone;
    EXPECT_EQ(UtcDate(early), "20270101") << zone;
  }
  // TZ belongs to the whole process, so the former state is restored for the tests that follow. A
  // variable that was not set is removed again, as an empty value is not the same as none.
  if (saved) {
    ::setenv("TZ", saved_tz.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

TEST_F(UserStoreTest, TwoRelaysInZonesFarApartAgreeOnTheLastDay) {
  store_.OpenStore(path_);
  store_.AddUser({.user_id = "today", .allow_use = "1", .untildate = UtcDay(0)}, "pw");
  store_.AddUser({.user_id = "yesterday", .allow_use = "1", .untildate = UtcDay(-1)}, "pw");
  const char* const saved = std::getenv("TZ");
  const std::string saved_tz = saved ? saved : "";
  // These zones are UTC+14 and UTC-11. At 12:00 UTC on the 10th the first already has the 11th,
  // and a check by local date would refuse "today". At 05:00 UTC the second still has the 9th, and
  // such a check would admit "yesterday".
  for (const char* zone : {"XST-14", "YST11"}) {  // a day apart for most of each day
    ::setenv("TZ", zone, 1);
    ::tzset();
    EXPECT_TRUE(store_.CheckLogin("today", "pw")) << zone;
    EXPECT_FALSE(store_.CheckLogin("yesterday", "pw")) << zone;
  }
  // As above, the time zone is put back for the rest of the process.
  if (saved) {
    ::setenv("TZ", saved_tz.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

// Whatever the row (or its absence), a check costs one verification, so that
// the time of an answer tells nothing about the id.
TEST_F(UserStoreTest, EveryCheckCostsOneVerificationLikeAWrongPassword) {
  store_.OpenStore(path_);
  store_.AddUser(Allowed("kim"), "pw");
  store_.AddUser({.user_id = "blocked", .allow_use = "0", .untildate = kFarFuture}, "pw");
  store_.AddUser({.user_id = "expired", .allow_use = "1", .untildate = UtcDay(-1)}, "pw");
  RawDb raw(path_);
  raw.Exec("INSERT INTO remote(user_id, user_pwd, allow_use, untildate) VALUES('null pw', NULL, '1', '29991231'), "
           "('clear', 'clear pw', '1', '29991231')");

  // The four "clear" rows build on each other. Two wrong passwords leave the text plain, the first
  // right one turns it into a hash, and the last is checked against that hash.
  const struct {
    std::string user_id, password;
    bool expected;
  } cases[] = {
      {"kim", "pw", true},          //
      {"kim", "wrong", false},      //
      {"unknown", "pw", false},     // the dummy hash stands in for each of these
      {"blocked", "pw", false},     //
      {"expired", "pw", false},     //
      {"null pw", "", false},       //
      {"", "", false},              //
      {"clear", "wrong", false},    // a plain-text row: the dummy hash first, then the comparison
      {"clear", "clear", false},    //
      {"clear", "clear pw", true},  // (its rehash is a hash, not a verification)
      {"clear", "clear pw", true},  // now against the hash
  };
  for (const auto& c : cases) {
    const std::uint64_t before = PasswordVerificationCount();
    EXPECT_EQ(store_.CheckLogin(c.user_id, c.password), c.expected) << c.user_id;
    // Both a missing and a doubled verification fail here. None would make the answer faster than
    // a wrong password, and two would make it slower; either would let the timing reveal something
    // about the row.
    EXPECT_EQ(PasswordVerificationCount() - before, 1u) << c.user_id;
  }
}

TEST_F(UserStoreTest, ALegacyPlainTextPasswordIsRehashedAtItsFirstLogin) {
  const std::string clear = "Legacy-Secret-9431";
  store_.OpenStore(path_);
  {
    // The block closes this connection before the file is read, so that the search for the clear
    // text looks at a finished, committed insert.
    RawDb raw(path_);
    raw.Exec("INSERT INTO remote(user_id, user_pwd, allow_use, untildate) VALUES"
             "('first', 'First-Clear-1111', '1', '29991231'), ('old', '" + clear + "', '1', '29991231'), "
             "('last', 'Last-Clear-3333', '1', '29991231')");
  }
  ASSERT_TRUE(Contains(FileBytes(path_), clear));  // what the check below must no longer find

  RawDb raw(path_);
  // The wrong passwords differ from the right one in the last digit, in case, by a trailing blank,
  // or by being empty. None of them may set off the rehash.
  for (const char* wrong : {"Legacy-Secret-9430", "legacy-secret-9431", "Legacy-Secret-9431 ", ""})
    EXPECT_FALSE(store_.CheckLogin("old", wrong)) << wrong;
  EXPECT_EQ(raw.Passwords("old"), std::vector<std::string>{clear});  // a failed login changes nothing

  // The successful login is what replaces the stored text, because only then is the password known
  // to be right.
  EXPECT_TRUE(store_.CheckLogin("old", clear));
  const auto stored = raw.Passwords("old");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_TRUE(IsPasswordHash(stored[0]));
  EXPECT_TRUE(VerifyPassword(stored[0], clear));
  EXPECT_TRUE(store_.CheckLogin("old", clear));
  EXPECT_FALSE(store_.CheckLogin("old", "Legacy-Secret-9430"));
  // A second rehash would use a new salt and give a different string, so equality proves that the
  // row was not written again.
  EXPECT_EQ(raw.Passwords("old"), stored);  // a hashed row is left as it is
  EXPECT_EQ(raw.Passwords("first"), std::vector<std::string>{"First-Clear-1111"});  // no login, no change

  // The replaced text is gone from the file, not just unlinked from the row;
  // the neighbours that have not logged in yet are still there in clear.
  store_.CloseStore();
  // Deleted or replaced content can stay in a SQLite page until something overwrites it. The raw
  // bytes are searched because a query would show only the current value.
  const std::string bytes = FileBytes(path_);
  EXPECT_FALSE(Contains(bytes, clear));
  EXPECT_TRUE(Contains(bytes, "First-Clear-1111"));
  EXPECT_TRUE(Contains(bytes, "Last-Clear-3333"));
}

TEST_F(UserStoreTest, NoClearPasswordReachesTheFile) {
  store_.OpenStore(path_);
  store_.AddUser({.user_id = "kim", .allow_use = "1", .untildate = kFarFuture, .phone = "Phone-Marker-1234"},
                 "Add-Secret-5521");
  store_.AddUser(Allowed("lee"), "Lee-Secret-0001");
  store_.UpdateUser(Allowed("lee"), "Update-Secret-7730");
  // An update that keeps the password is included because it too writes the row anew.
  store_.UpdateUser(Allowed("lee"), std::nullopt);
  EXPECT_TRUE(store_.CheckLogin("kim", "Add-Secret-5521"));
  EXPECT_TRUE(store_.CheckLogin("lee", "Update-Secret-7730"));
  store_.CloseStore();

  const std::string bytes = FileBytes(path_);
  EXPECT_TRUE(Contains(bytes, "Phone-Marker-1234"));  // the search does find what is there
  for (const char* clear : {"Add-Secret-5521", "Lee-Secret-0001", "Update-Secret-7730"})
    EXPECT_FALSE(Contains(bytes, clear)) << clear;
  // A rollback journal holds copies of former pages, and a write-ahead log holds new ones, so a
  // leftover file could carry data that the search of Remote.db would miss.
  for (const auto& entry : std::filesystem::directory_iterator(dir_))
    EXPECT_EQ(entry.path().filename(), "Remote.db");  // no journal left behind
}

// ---- Failures and threads ----

TEST_F(UserStoreTest, ALockedFileRefusesChangesLoudlyAndLosesNothing) {
  store_.OpenStore(path_);
  store_.AddUser({.user_id = "kim", .allow_use = "1", .untildate = kFarFuture, .phone = "010"}, "pw");
  RawDb raw(path_);
  // This plain-text row makes a successful login want to write, which is the case that matters
  // while the file is locked.
  raw.Exec("INSERT INTO remote(user_id, user_pwd, allow_use, untildate) VALUES('old', 'plain', '1', '29991231')");
  const auto before = raw.Query("SELECT * FROM remote");

  // Another writer holds the file: readers may go on, writers wait 2 s and give up.
  RawDb other(path_);
  // BEGIN IMMEDIATE takes the write lock at once, without waiting for a first change. Other
  // connections can still read, so logins and queries go on while changes are refused.
  other.Exec("BEGIN IMMEDIATE");
  const std::string locked = "SQLite3 error: database is locked";
  EXPECT_EQ(ErrorOf([&] { store_.AddUser(Allowed("lee"), "pw"); }), locked);
  EXPECT_EQ(ErrorOf([&] { store_.UpdateUser({.user_id = "kim", .allow_use = "0"}, "new"); }), locked);
  EXPECT_EQ(ErrorOf([&] { store_.DeleteUser("kim"); }), locked);
  EXPECT_TRUE(store_.CheckLogin("kim", "pw"));
  // The password is verified before the rehash is tried, so a refused write must neither raise nor
  // turn the answer into false. The row stays plain text until a later login can write.
  EXPECT_TRUE(store_.CheckLogin("old", "plain"));  // its rehash is refused, the login stands
  // Compared while the lock is still held: none of the refused changes, nor the refused rehash,
  // has left a trace in the rows.
  EXPECT_EQ(raw.Query("SELECT * FROM remote"), before);
  other.Exec("ROLLBACK");

  // Still usable, and nothing was lost.
  EXPECT_EQ(raw.Query("SELECT * FROM remote"), before);
  EXPECT_EQ(store_.ListUsers().size(), 2u);
  // With the lock gone, the same login succeeds again and now completes the rehash, as the next
  // line confirms.
  EXPECT_TRUE(store_.CheckLogin("old", "plain"));
  EXPECT_TRUE(IsPasswordHash(raw.Passwords("old").at(0)));
  store_.AddUser(Allowed("lee"), "pw");
  EXPECT_TRUE(store_.CheckLogin("lee", "pw"));
}

TEST_F(UserStoreTest, ConcurrentLoginsWhileUsersAreAddedAllGetTheRightAnswer) {
  constexpr int kCheckers = 6;
  constexpr int kRounds = 2;
  constexpr int kAdded = 6;
  store_.OpenStore(path_);
  for (int i = 0; i < kCheckers; ++i) store_.AddUser(Allowed("u" + std::to_string(i)), "pw" + std::to_string(i));
  store_.AddUser({.user_id = "denied", .allow_use = "0", .untildate = kFarFuture}, "pw");
  {
    RawDb raw(path_);
    raw.Exec("INSERT INTO remote(user_id, user_pwd, allow_use, untildate) VALUES('old', 'plain', '1', '29991231')");
  }

  // The threads share these counters, so they are atomic. The workers only count, and the
  // expectations are checked on the main thread after all of them have ended.
  std::atomic<int> answers{0}, wrong_answers{0}, errors{0};
  std::vector<std::thread> threads;
  // One thread adds users while the others log in, all through the same UserStore object. An
  // exception leaving a thread would end the process, so each body catches it and counts an error
  // instead.
  threads.emplace_back([&] {
    try {
      for (int k = 0; k < kAdded; ++k) store_.AddUser(Allowed("n" + std::to_string(k)), "new" + std::to_string(k));
    } catch (const std::exception&) {
      ++errors;
    }
  });
  for (int i = 0; i < kCheckers; ++i) {
    // The index is captured by value because the loop changes it while the threads run. The rest
    // is captured by reference, which holds because everything is joined before this function
    // returns.
    threads.emplace_back([&, i] {
      const std::string id = "u" + std::to_string(i);
      const std::string password = "pw" + std::to_string(i);
      // Each thread has a user of its own, but all of them log in as "old". They race to replace
      // its plain text with a hash, and the answer must be the same whether a thread reads the row
      // before or after that.
      const struct {
        std::string user_id, password;
        bool expected;
      } cases[] = {{id, password, true}, {id, password + "x", false}, {"old", "plain", true},
                   {"old", "plaiN", false}, {"denied", "pw", false}};
      try {
        for (int round = 0; round < kRounds; ++round)
          for (const auto& c : cases) {
            if (store_.CheckLogin(c.user_id, c.password) != c.expected) ++wrong_answers;
            ++answers;
          }
      } catch (const std::exception&) {
        ++errors;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  EXPECT_EQ(errors, 0);
  EXPECT_EQ(wrong_answers, 0);
  // Six threads, two rounds and five cases make 60 answers. The count shows that no thread stopped
  // early, which a zero count of wrong answers alone would not.
  EXPECT_EQ(answers, kCheckers * kRounds * 5);
  // Six checkers, the two rows "denied" and "old", and six added users make 14.
  EXPECT_EQ(store_.ListUsers().size(), static_cast<std::size_t>(kCheckers + 2 + kAdded));
  for (int k = 0; k < kAdded; ++k)
    EXPECT_TRUE(store_.CheckLogin("n" + std::to_string(k), "new" + std::to_string(k))) << k;
  RawDb raw(path_);
  const auto old = raw.Passwords("old");
  ASSERT_EQ(old.size(), 1u);
  EXPECT_TRUE(IsPasswordHash(old[0]));  // rehashed by whichever login came first
  // The stored hash must fit the original password, however many logins tried to replace the text
  // at the same time.
  EXPECT_TRUE(VerifyPassword(old[0], "plain"));
}

}  // namespace
}  // namespace tarn
