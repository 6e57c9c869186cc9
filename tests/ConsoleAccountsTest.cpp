// The console's accounts on both stores: a SQLite file and the PostgreSQL
// registry (a real server from initdb). One table of behaviour runs on each;
// the registry's table is made by `Tarn_Server users schema`; the consoles
// of Tarn_Server and of Tarn_Relay (given the same store) sign in with the
// accounts that Tarn_Server's command put into the registry; the registry's
// password reaches no output.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "console/ConsoleAccounts.h"
#include "console/ConsoleCommands.h"
#include "PostgresServer.h"
#include "store/PasswordHash.h"
#include "TestClient.h"
#include "UserCommands.h"
#include "UserStore.h"

namespace tarn {
namespace {

using namespace std::chrono_literals;

test::PostgresServer& Server() { return test::SharedPostgresServer(); }


struct Outcome {
  int status;
  std::string out, err;
};

// `Tarn_Server users ARGS` on `database`, as the command line runs it.
Outcome Users(const std::vector<std::string>& args, const std::string& database, const std::string& input = {}) {
  std::istringstream in(input);
  std::ostringstream out, err;
  const int status = RunUserCommand(args, database, in, out, err);
  return {status, out.str(), err.str()};
}

// An empty registry with its schema, made by the owner's command.
std::string FreshRegistry() {
  Server().ResetDatabase();
  const Outcome schema = Users({"schema"}, Server().Uri());
  EXPECT_EQ(schema.status, kCommandOk) << schema.err;
  return Server().Uri();
}

std::string Listed(ConsoleAccounts& accounts) {
  std::string text;
  for (const ConsoleAccount& account : accounts.List()) text += account.name + " " + std::string(RoleName(account.role)) + ";";
  return text;
}

// What the message of `operation`'s ConsoleAccountError says; "" when none.
template <class Operation>
std::string ErrorOf(Operation operation) {
  try {
    operation();
  } catch (const ConsoleAccountError& error) {
    return error.what();
  }
  return {};
}

enum class Store { kSqlite, kPostgres };

class ConsoleAccountStores : public ::testing::TestWithParam<Store> {
 protected:
  void SetUp() override {
    folder_ = test::MakeTempFolder();
    location_ = GetParam() == Store::kPostgres ? FreshRegistry() : folder_ + "/Remote.db";
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }
  std::string folder_, location_;
};

TEST_P(ConsoleAccountStores, AddRefuseVerifyListAndDeleteAlike) {
  ConsoleAccounts accounts(location_);
  accounts.Add("kim", ConsoleRole::kAdmin, "long-enough");
  accounts.Add("lee", ConsoleRole::kViewer, "lee-password");
  const std::string both = "kim admin;lee viewer;";
  EXPECT_EQ(Listed(accounts), both);

  const struct {
    std::string name, password, says;
  } refusals[] = {
      {"kim", "another-one", "console account 'kim': exists already"},
      {"", "long-enough", "printable"},
      {"two words", "long-enough", "printable"},
      {std::string(65, 'a'), "long-enough", "printable"},
      {"park", "short", "8 to 1024 bytes"},
      {"park", std::string(1025, 'p'), "8 to 1024 bytes"},
  };
  for (const auto& refusal : refusals) {
    const std::string error = ErrorOf([&] { accounts.Add(refusal.name, ConsoleRole::kViewer, refusal.password); });
    EXPECT_NE(error.find(refusal.says), std::string::npos) << refusal.name << ": " << error;
    EXPECT_EQ(Listed(accounts), both) << refusal.name;  // nothing changed, kim still an admin
  }

  const struct {
    std::string name, password;
    std::optional<ConsoleRole> role;
  } sign_ins[] = {
      {"kim", "long-enough", ConsoleRole::kAdmin},
      {"lee", "lee-password", ConsoleRole::kViewer},
      {"kim", "long-enougH", std::nullopt},
      {"kim", "lee-password", std::nullopt},
      {"nobody", "long-enough", std::nullopt},
      {"", "", std::nullopt},
      {"\xff\xfekim", "long-enough", std::nullopt},  // not UTF-8: PostgreSQL would refuse the text
      {"kim\nlee", "long-enough", std::nullopt},
  };
  for (const auto& sign_in : sign_ins) {
    const std::uint64_t before = PasswordVerificationCount();
    const std::optional<ConsoleAccount> account = accounts.Verify(sign_in.name, sign_in.password);
    ASSERT_EQ(account.has_value(), sign_in.role.has_value()) << sign_in.name << "/" << sign_in.password;
    if (account) {
      EXPECT_EQ(account->name, sign_in.name);
      EXPECT_EQ(account->role, *sign_in.role);
    }
    // Known or not, every answer costs one argon2id verification.
    EXPECT_EQ(PasswordVerificationCount() - before, 1u) << sign_in.name;
  }

  EXPECT_TRUE(accounts.Remove("kim"));
  EXPECT_FALSE(accounts.Remove("kim"));
  EXPECT_FALSE(accounts.Verify("kim", "long-enough"));
  EXPECT_EQ(Listed(accounts), "lee viewer;");

  // Another holder of the same store sees the same accounts.
  ConsoleAccounts again(location_);
  EXPECT_TRUE(again.Verify("lee", "lee-password"));
}

TEST_P(ConsoleAccountStores, TheCommandAddsListsAndDeletesWithoutShowingAPassword) {
  const auto run = [this](const std::vector<std::string>& args, const std::string& input = {}) {
    std::istringstream in(input);
    std::ostringstream out, err;
    const int status = RunConsoleCommand(args, location_, in, out, err);
    return Outcome{status, out.str(), err.str()};
  };
  const struct {
    std::vector<std::string> args;
    std::string input;
    int status;
    std::string says;
  } steps[] = {
      {{"add", "boss", "--role", "admin"}, "boss-password\n", 0, "console account 'boss' added (admin)"},
      {{"add", "boss", "--role", "viewer"}, "other-password\n", 1, "exists already"},
      {{"add", "eye", "--role", "viewer"}, "eye-password\r\n", 0, "added (viewer)"},
      {{"list"}, "", 0, "boss admin\neye viewer\n"},
      {{"delete", "eye"}, "", 0, "console account 'eye' deleted"},
      {{"delete", "eye"}, "", 1, "no console account 'eye'"},
      {{"list"}, "", 0, "boss admin\n"},
  };
  for (const auto& step : steps) {
    const Outcome outcome = run(step.args, step.input);
    EXPECT_EQ(outcome.status, step.status) << step.args[0] << ": " << outcome.err;
    EXPECT_NE((outcome.out + outcome.err).find(step.says), std::string::npos) << outcome.out << outcome.err;
    EXPECT_EQ((outcome.out + outcome.err).find("password"), std::string::npos) << outcome.out << outcome.err;
    EXPECT_EQ((outcome.out + outcome.err).find(test::PostgresServer::kPassword), std::string::npos);
  }
  ConsoleAccounts accounts(location_);
  EXPECT_TRUE(accounts.Verify("boss", "boss-password"));
}

INSTANTIATE_TEST_SUITE_P(BothStores, ConsoleAccountStores, ::testing::Values(Store::kSqlite, Store::kPostgres),
                         [](const auto& info) { return info.param == Store::kSqlite ? "Sqlite" : "Postgres"; });

std::string Count(const std::string& sql) { return Server().Query(sql)[0][0].value_or("NULL"); }

TEST(ConsoleAccountsInTheRegistry, TheSchemaCommandMakesTheTableAndRaisesTheVersion) {
  Server().ResetDatabase();
  // Before the schema: the accounts say what to run, and nothing of the URI's password.
  ConsoleAccounts early(Server().Uri());
  const std::string missing = ErrorOf([&] { early.List(); });
  EXPECT_NE(missing.find("run `Tarn_Server users schema`"), std::string::npos) << missing;
  EXPECT_EQ(missing.find(test::PostgresServer::kPassword), std::string::npos) << missing;

  const Outcome made = Users({"schema"}, Server().Uri());
  ASSERT_EQ(made.status, kCommandOk) << made.err;
  EXPECT_NE(made.out.find("created the table remote, created the table console_account"), std::string::npos)
      << made.out;
  EXPECT_EQ(Count("SELECT max(version)::text FROM tarn_schema_version"), "2");
  EXPECT_EQ(Count("SELECT count(*) FROM pg_tables WHERE tablename='console_account'"), "1");
  early.Add("kim", ConsoleRole::kViewer, "long-enough");  // the same holder, now that the table is there
  // A role the table does not know is refused by the database itself.
  EXPECT_THROW(Server().Exec("INSERT INTO console_account VALUES ('x', 'root', 'h')"), std::exception);

  // A registry of version 1 (before the console): its users are served, and
  // the command adds only the accounts' table.
  Server().Exec("DROP TABLE console_account");
  Server().Exec("UPDATE tarn_schema_version SET version=1");
  const Outcome added = Users({"add", "lee"}, Server().Uri(), "lee-pw\n");
  EXPECT_EQ(added.status, kCommandOk) << added.err;
  EXPECT_NE(Users({"list"}, Server().Uri()).out.find("\tlee\t"), std::string::npos);
  const Outcome upgraded = Users({"schema"}, Server().Uri());
  ASSERT_EQ(upgraded.status, kCommandOk) << upgraded.err;
  EXPECT_EQ(upgraded.out, "created the table console_account (the console's accounts); schema version 2\n");
  EXPECT_EQ(Count("SELECT max(version)::text FROM tarn_schema_version"), "2");
  EXPECT_NE(Users({"schema"}, Server().Uri()).out.find("nothing to do"), std::string::npos);
  EXPECT_NE(Users({"list"}, Server().Uri()).out.find("\tlee\t"), std::string::npos);
}

// --- the real programs ------------------------------------------------------

// Runs `command` through the shell with stderr joined to stdout.
std::string RunJoined(const std::string& command) {
  test::ChildProcess child("/bin/sh", {"-c", "exec " + command + " 2>&1"});
  std::string output;
  while (const auto line = child.ReadLine(30s)) output += *line + "\n";
  child.Wait(30s);
  return output;
}

// Sends one HTTP request to the console on `port` and returns the answer.
std::string Ask(int port, const std::string& request) {
  test::TestClient client(port);
  client.Send(request);
  std::string answer;
  try {
    for (;;) answer += client.Receive(1, 10s);
  } catch (const std::runtime_error&) {
    // the console closes after its answer
  }
  return answer;
}

std::string SignInRequest(const std::string& name, const std::string& password) {
  const std::string body = "name=" + name + "&password=" + password;
  return "POST /api/signin HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
         "Content-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Starts `program` headless with `config`, whose console is on `port`;
// signs in to it with a wrong and then the right password and reads 설정.
// Returns everything the program and its console said.
std::string SignInThroughTheConsole(const std::string& program, const std::string& config, int port,
                                    const std::string& store_setting) {
  test::ChildProcess child("/bin/sh", {"-c", "exec " + program + " --headless --config " + config + " 2>&1"});
  std::string said;
  if (!child.WaitForLine("console: http://127.0.0.1:" + std::to_string(port) + "/")) {
    ADD_FAILURE() << program << ": no console line";
  } else {
    const std::string refused = Ask(port, SignInRequest("boss", "wrong-password"));
    EXPECT_NE(refused.find("HTTP/1.1 401"), std::string::npos) << refused;
    const std::string signed_in = Ask(port, SignInRequest("boss", "shared-console-pw"));
    EXPECT_NE(signed_in.find("HTTP/1.1 200"), std::string::npos) << signed_in;
    EXPECT_NE(signed_in.find("\"role\":\"admin\""), std::string::npos) << signed_in;
    const std::size_t cookie = signed_in.find("tarn_console=");
    if (cookie != std::string::npos) {
      // 설정 names the store's setting but hides its value.
      said += Ask(port, "GET /api/settings HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " +
                            signed_in.substr(cookie, signed_in.find(';', cookie) - cookie) + "\r\n\r\n");
      const std::size_t shown = said.find("\"" + store_setting + "\"");
      EXPECT_NE(shown, std::string::npos) << said;
      EXPECT_NE(said.find("숨김", shown), std::string::npos) << said;
    }
  }
  child.Signal(SIGTERM);
  child.Wait();
  while (child.ReadLine(1s)) {
  }
  for (const std::string& line : child.lines()) said += line + "\n";
  EXPECT_NE(said.find("콘솔 로그인: boss (admin)"), std::string::npos) << said;
  return said;
}

TEST(ConsoleAccountsInTheRegistry, BothProgramsSignInWithTheAccountsTarnServerAddedThere) {
  const std::string uri = FreshRegistry();
  const std::string folder = test::MakeTempFolder();
  const std::string server_program = test::CopyProgram(TARN_SERVER_PROGRAM, folder + "/server");
  const std::string relay_program = test::CopyProgram(TARN_RELAY_PROGRAM, folder + "/relay");
  const std::string server_config = folder + "/server.conf", relay_config = folder + "/relay.conf";
  const int server_console = test::FreePort(), relay_console = test::FreePort();
  test::WriteFile(server_config, "[General]\nSERVER_PORT=" + std::to_string(test::FreePort()) +
                                     "\nSERVER_CONSOLE_ADDRESS=127.0.0.1:" + std::to_string(server_console) +
                                     "\nDATABASE=" + uri + "\n");
  std::string output;  // everything both programs said
  output += RunJoined("printf 'shared-console-pw\\n' | " + server_program + " console --config " + server_config +
                      " add boss --role admin");
  output += RunJoined(server_program + " console --config " + server_config + " list");
  EXPECT_NE(output.find("console account 'boss' added (admin)\nboss admin\n"), std::string::npos) << output;
  // Nothing was written beside the program: the accounts are the registry's.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder + "/server"), {}), 1);

  // Tarn_Relay given the same store.
  test::WriteFile(relay_config, "[General]\nFILE_PORT=" + std::to_string(test::FreePort()) +
                                    "\nFILE_CONSOLE_ADDRESS=127.0.0.1:" + std::to_string(relay_console) +
                                    "\nCONSOLE_ACCOUNTS=" + uri + "\n");
  const std::string relay_checked = RunJoined(relay_program + " --check-config --config " + relay_config);
  EXPECT_NE(relay_checked.find(": good"), std::string::npos) << relay_checked;
  const std::string relay_listed = RunJoined(relay_program + " console --config " + relay_config + " list");
  EXPECT_EQ(relay_listed, "boss admin\n");
  output += relay_checked + relay_listed;

  output += SignInThroughTheConsole(server_program, server_config, server_console, "DATABASE");
  output += SignInThroughTheConsole(relay_program, relay_config, relay_console, "CONSOLE_ACCOUNTS");
  EXPECT_EQ(output.find(test::PostgresServer::kPassword), std::string::npos) << output;
  EXPECT_EQ(output.find("shared-console-pw"), std::string::npos) << output;
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace tarn
