// Remote.db under faults: a read-only file, a file locked by another
// process, a corrupt file, a missing folder. Each gives its error where it
// happens; a login check answers or ends only the asking connection; nothing
// already stored is lost.
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "CapturingLogSink.h"
#include "ChildProcess.h"
#include "ControlClient.h"
#include "ControlProtocol.h"
#include "ControlRelay.h"
#include "UserStore.h"

namespace tarn {
namespace {

using namespace control;
using test::ControlClient;

// Root writes to read-only files anyway. This drops the capabilities that
// allow it from the calling thread for as long as it lives (the store runs
// its statements on the caller's thread).
class WithoutFileOverride {
 public:
  WithoutFileOverride() {
    header_.version = _LINUX_CAPABILITY_VERSION_3;
    ::syscall(SYS_capget, &header_, saved_);
    __user_cap_data_struct lowered[2] = {saved_[0], saved_[1]};
    lowered[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH) | (1u << CAP_FOWNER));
    ::syscall(SYS_capset, &header_, lowered);
  }
  ~WithoutFileOverride() { ::syscall(SYS_capset, &header_, saved_); }

 private:
  __user_cap_header_struct header_{};
  __user_cap_data_struct saved_[2]{};
};

class StoreFaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = test::MakeTempFolder();
    path_ = folder_ + "/Remote.db";
    UserStore setup;
    setup.OpenStore(path_);
    setup.AddUser({.user_id = "kim", .allow_use = "1", .untildate = "29991231"}, "pw");
  }
  void TearDown() override {
    ::chmod(path_.c_str(), 0644);
    std::filesystem::remove_all(folder_);
  }

  // A relay whose login checks go to `store`, and a greeted client.
  void StartRelay(UserStore& store) {
    relay_ = std::make_unique<ControlRelay>(
        log_, [&store](const std::string& id, const std::string& password) { return store.CheckLogin(id, password); },
        RelayLimits{});
    relay_->FServer().AddBinding(0);
    relay_->FServer().SetActive(true);
  }
  std::unique_ptr<ControlClient> Client() {
    return std::make_unique<ControlClient>(relay_->FServer().BindingPort());
  }

  std::string folder_;
  std::string path_;
  test::CapturingLogSink log_;
  std::unique_ptr<ControlRelay> relay_;
};

TEST_F(StoreFaultTest, AReadOnlyFileRefusesChangesAndStillAnswersLogins) {
  ASSERT_EQ(::chmod(path_.c_str(), 0444), 0);
  WithoutFileOverride no_override;
  UserStore store;
  try {
    store.OpenStore(path_);  // the table cannot be made: said at once
    FAIL() << "a read-only file took the schema script";
  } catch (const ESQLite3Error& error) {
    EXPECT_STREQ(error.what(), "SQLite3 error: attempt to write a readonly database");
  }
  try {
    store.AddUser({.user_id = "lee", .allow_use = "1", .untildate = "29991231"}, "x");
    FAIL() << "a read-only file took a change";
  } catch (const ESQLite3Error& error) {
    EXPECT_STREQ(error.what(), "SQLite3 error: attempt to write a readonly database");
  }
  EXPECT_THROW(store.DeleteUser("kim"), ESQLite3Error);
  EXPECT_TRUE(store.CheckLogin("kim", "pw"));
  ASSERT_EQ(store.ListUsers().size(), 1u);
  EXPECT_EQ(store.ListUsers()[0].user_id, "kim");
}

TEST_F(StoreFaultTest, ALockedFileEndsOnlyTheAskingConnection) {
  UserStore store;
  store.OpenStore(path_);
  StartRelay(store);
  auto asking = Client();
  auto bystander = Client();

  // Another process holds the file: not even reads get through.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(path_.c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE; DELETE FROM remote;", nullptr, nullptr, nullptr), SQLITE_OK);
  asking->SendLogin("kim,pw");
  EXPECT_TRUE(asking->WaitClosed());
  EXPECT_TRUE(log_.WaitForLine("127.0.0.1 사용자 저장소 오류(1건): SQLite3 error: database is locked"));
  EXPECT_EQ(bystander->Barrier(), "");

  // The other process gives up its change: the user is still there.
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  EXPECT_EQ(bystander->Login("kim,pw"), "kim,TRUE");
}

TEST_F(StoreFaultTest, ACorruptFileIsRefusedAndLeftAsItWas) {
  const std::string garbage(4096, 'x');
  test::WriteFile(path_, garbage);
  UserStore store;
  try {
    store.OpenStore(path_);
    FAIL() << "a corrupt file opened";
  } catch (const ESQLite3Error& error) {
    EXPECT_STREQ(error.what(), "SQLite3 error: file is not a database");
  }
  StartRelay(store);
  auto client = Client();
  client->SendLogin("kim,pw");
  EXPECT_TRUE(client->WaitClosed());
  EXPECT_TRUE(log_.WaitForLine("127.0.0.1 사용자 저장소 오류(1건): SQLite3 error: file is not a database"));
  std::ifstream file(path_, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(file), {}), garbage);
}

TEST_F(StoreFaultTest, AMissingFolderIsAnErrorAtOpen) {
  UserStore store;
  try {
    store.OpenStore(folder_ + "/no-such-folder/Remote.db");
    FAIL() << "opened a file in a missing folder";
  } catch (const ESQLite3Error& error) {
    EXPECT_STREQ(error.what(), "SQLite3 error: unable to open database file");
  }
  EXPECT_FALSE(store.IsOpen());
  EXPECT_FALSE(std::filesystem::exists(folder_ + "/no-such-folder"));
}

}  // namespace
}  // namespace tarn
