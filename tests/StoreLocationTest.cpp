// Where the user store is made and how: the folder's owner for a file made
// as root, no store in a system folder or a folder the user cannot write,
// and every store error naming its store.
#include "StoreLocation.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "ChildProcess.h"
#include "UserCommands.h"

namespace tarn {
namespace {

namespace fs = std::filesystem;

struct CommandResult {
  int status;
  std::string out, err;
};

CommandResult Users(const std::vector<std::string>& args, const std::string& store, const std::string& input = "") {
  std::istringstream in(input);
  std::ostringstream out, err;
  const int status = RunUserCommand(args, store, in, out, err);
  return {status, out.str(), err.str()};
}

// A system user that the test makes and removes.
class TestUser {
 public:
  TestUser() : name_("tarnt" + std::to_string(::getpid() % 100000)) {
    made_ = std::system(("useradd --system --no-create-home --user-group " + name_ + " 2>/dev/null").c_str()) == 0;
  }
  ~TestUser() {
    if (made_) std::system(("userdel " + name_ + " 2>/dev/null").c_str());
  }
  bool made() const { return made_; }
  const passwd* entry() const { return ::getpwnam(name_.c_str()); }

 private:
  std::string name_;
  bool made_ = false;
};

TEST(StoreLocation, AStoreMadeByRootGetsTheFoldersOwnerAndGroup) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  if (std::system("command -v useradd >/dev/null 2>&1") != 0) GTEST_SKIP() << "no useradd";
  TestUser user;
  ASSERT_TRUE(user.made());
  const passwd* owner = user.entry();
  ASSERT_NE(owner, nullptr);
  const std::string folder = test::MakeTempFolder() + "/tarn";
  fs::create_directories(folder);
  ASSERT_EQ(::chown(folder.c_str(), owner->pw_uid, owner->pw_gid), 0);

  const mode_t old_mask = ::umask(077);  // root's strict umask
  const CommandResult added = Users({"add", "lee"}, folder + "/Remote.db", "pw\n");
  ::umask(old_mask);
  EXPECT_EQ(added.status, kCommandOk) << added.err;
  struct stat info {};
  ASSERT_EQ(::stat((folder + "/Remote.db").c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, owner->pw_uid);
  EXPECT_EQ(info.st_gid, owner->pw_gid);
  // An existing store is left as it is.
  ASSERT_EQ(::chown((folder + "/Remote.db").c_str(), 0, 0), 0);
  EXPECT_EQ(Users({"list"}, folder + "/Remote.db").status, kCommandOk);
  ASSERT_EQ(::stat((folder + "/Remote.db").c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, 0u);
  fs::remove_all(fs::path(folder).parent_path());
}

TEST(StoreLocation, ErrorsNameTheStoreAndNothingIsMadeWhereItMustNotBe) {
  const std::string folder = test::MakeTempFolder();
  const std::string locked = folder + "/locked";
  fs::create_directories(locked);
  ::chmod(locked.c_str(), 0555);
  test::WriteFile(folder + "/not-a-db", std::string(4096, 'x'));
  const std::string system_store = "/usr/lib/tarn-test-" + std::to_string(::getpid()) + "/Remote.db";
  const struct {
    std::string store;
    std::string said;  // the error line holds this
    bool root_can;     // root writes any folder: no refusal then
  } cases[] = {
      {system_store, "error: user store " + system_store + ": not created: /usr/lib/tarn-test-" +
                         std::to_string(::getpid()) +
           " is a system folder; set DATABASE in the settings file to the store's path, and name the file: "
           "Tarn_Server users --config /etc/tarn/Tarnwick.conf list",
       false},
      {"/usr/bin/Remote.db", "error: user store /usr/bin/Remote.db: not created: /usr/bin is a system folder", false},
      {locked + "/Remote.db",
       "error: user store " + locked + "/Remote.db: not created: this user cannot write the folder " + locked +
           "; set DATABASE",
       true},
      {folder + "/none/Remote.db", "error: user store " + folder + "/none/Remote.db: not created: there is no folder",
       false},
      {folder + "/not-a-db", "error: user store " + folder + "/not-a-db: SQLite3 error: ", false},
      {"postgresql://tarn:secret@127.0.0.1:1/reg?connect_timeout=1", "error: user store postgresql://tarn:***@", false},
  };
  for (const auto& c : cases) {
    if (c.root_can && ::geteuid() == 0) continue;
    const bool existed = fs::exists(c.store);
    const CommandResult result = Users({"list"}, c.store);
    EXPECT_EQ(result.status, kCommandFailed) << c.store;
    EXPECT_EQ(result.out, "") << c.store;  // no header before the error
    EXPECT_NE(result.err.find(c.said), std::string::npos) << result.err;
    EXPECT_EQ(result.err.find("secret"), std::string::npos) << result.err;
    if (!existed) EXPECT_FALSE(fs::exists(c.store)) << c.store;
  }
  ::chmod(locked.c_str(), 0755);
  fs::remove_all(folder);
}

TEST(StoreLocation, TheDefaultStoreIsBesideTheExecutableWhereThatFolderTakesIt) {
  const std::string folder = test::MakeTempFolder();
  const std::string data_home = folder + "/data";
  ::setenv("XDG_DATA_HOME", data_home.c_str(), 1);
  const std::string in_data_home = data_home + "/tarn/Remote.db";
  EXPECT_EQ(DataHomeStorePath(), in_data_home);
  const struct {
    std::string executable_folder;
    bool desktop;
    std::string expected;
  } cases[] = {
      {folder, true, folder + "/Remote.db"},
      {folder, false, folder + "/Remote.db"},
      {"/usr/bin", true, in_data_home},
      {"/usr/bin", false, "/usr/bin/Remote.db"},  // a command: refused when it would make it
  };
  for (const auto& c : cases) {
    if (c.executable_folder == "/usr/bin" && ::access("/usr/bin/Remote.db", W_OK) == 0) continue;
    EXPECT_EQ(DefaultStorePath(c.executable_folder, c.desktop), c.expected) << c.executable_folder << c.desktop;
  }
  // A desktop user's store, once made, is what the commands use too.
  CreateStoreFile(in_data_home);
  EXPECT_TRUE(fs::exists(in_data_home));
  if (::access("/usr/bin/Remote.db", W_OK) != 0) EXPECT_EQ(DefaultStorePath("/usr/bin", false), in_data_home);
  ::unsetenv("XDG_DATA_HOME");
  fs::remove_all(folder);
}

}  // namespace
}  // namespace tarn
