/*
 * Runs a throwaway PostgreSQL cluster by spawning the installed programs and talking to the server
 * through libpq. The constructor makes the folder, runs initdb, starts the server and creates the
 * test database, in that order, since each step builds on the one before. Output of the spawned
 * programs is appended to one log in the folder, which the start errors quote. postmaster_ holds
 * the spawned server's pid, or -1 when there is none to wait for; Start and Stop decide by it.
 */
#include "PostgresServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace tarn::test {
namespace {

// The bin folder of the newest PostgreSQL installed.
std::string FindBinFolder() {
  std::string best;
  // Versions are compared as numbers, since as text "9" would sort after "16".
  int best_version = -1;
  std::error_code error;
  // With the error_code a missing folder gives an empty loop, so the error below is the one
  // thrown.
  for (const auto& entry : std::filesystem::directory_iterator("/usr/lib/postgresql", error)) {
    const std::string name = entry.path().filename().string();
    int version = -1;
    try {
      // stoi throws on a name that does not begin with a number, and that entry is skipped.
      version = std::stoi(name);
    } catch (const std::exception&) {
      continue;
    }
    if (version > best_version && std::filesystem::exists(entry.path() / "bin" / "postgres")) {
      best_version = version;
      best = (entry.path() / "bin").string();
    }
  }
  if (best.empty()) throw std::runtime_error("no PostgreSQL in /usr/lib/postgresql (scripts/setup.sh installs it)");
  return best;
}

// Binds port 0 so that the system picks a port, then reads the choice back. The socket is closed
// again, so nothing reserves the port until postgres binds it.
int FreeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd);
    throw std::runtime_error("no free port");
  }
  ::close(fd);
  return ntohs(address.sin_port);
}

// Spawns `args` with stdout and stderr appended to `log`; its pid.
int Spawn(const std::vector<std::string>& args, const std::string& log) {
  // The child carries these out in the order added: stdout must be the log before stderr is
  // duplicated from it. They come before the exec, so the log is opened before runuser changes the
  // user.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  std::vector<char*> argv;
  // argv only points into `args`, whose strings must stay put until posix_spawnp returns.
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  // The result is an error number, not -1 with errno. A name without a slash, such as runuser, is
  // looked up in PATH.
  const int failed = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (failed != 0) throw std::runtime_error("cannot start " + args[0]);
  return pid;
}

// Reaps the child and returns its exit status, or -1 when a signal ended it.
int WaitFor(int pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

PostgresServer::PostgresServer() : bin_(FindBinFolder()) {
  std::string pattern = "/tmp/tarn-pg-XXXXXX";  // short: the socket path has a limit
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  folder_ = pattern;
  // PostgreSQL refuses to run as root, and mkdtemp opens the folder to its owner alone, so the
  // folder must belong to the user the server runs as.
  if (::geteuid() == 0) {
    const passwd* server_user = ::getpwnam("postgres");
    if (server_user == nullptr) throw std::runtime_error("no user postgres to run the server as");
    if (::chown(folder_.c_str(), server_user->pw_uid, server_user->pw_gid) != 0)
      throw std::runtime_error("cannot hand " + folder_ + " to postgres");
  }
  const std::string password_file = folder_ + "/password";
  // The temporary stream closes at the end of the statement, so the password is in the file before
  // initdb reads it.
  std::ofstream(password_file) << kPassword << '\n';
  ::chmod(password_file.c_str(), 0644);
  port_ = FreeLoopbackPort();
  // Logins over TCP need the password; the socket in the folder trusts.
  if (RunTool({"initdb", "-D", folder_ + "/data", "-U", kUser, "--pwfile=" + password_file, "-E", "UTF8",
               "--locale=C", "--auth-host=scram-sha-256", "--auth-local=trust"}) != 0) {
    throw std::runtime_error("initdb failed:\n" + Log());
  }
  Start();
  // kDatabase does not exist yet, so this connects to the database "postgres" that initdb makes.
  Exec(std::string("CREATE DATABASE ") + kDatabase, {}, "postgres");
}

PostgresServer::~PostgresServer() {
  // The server must have ended before its data folder is removed.
  Stop();
  std::error_code error;
  std::filesystem::remove_all(folder_, error);
}

// `args` must hold at least the program's name. As root, {"initdb", "-D", "x"} becomes runuser -u
// postgres -- <bin_>/initdb -D x; the "--" keeps runuser from taking -D as its own option.
std::vector<std::string> PostgresServer::AsServerUser(const std::vector<std::string>& args) const {
  std::vector<std::string> full;
  if (::geteuid() == 0) full = {"runuser", "-u", "postgres", "--"};
  full.push_back(bin_ + "/" + args[0]);
  full.insert(full.end(), args.begin() + 1, args.end());
  return full;
}

int PostgresServer::RunTool(const std::vector<std::string>& args) {
  return WaitFor(Spawn(AsServerUser(args), folder_ + "/log"));
}

std::string PostgresServer::Log() const {
  std::ifstream log(folder_ + "/log");
  return std::string(std::istreambuf_iterator<char>(log), {});
}

void PostgresServer::Start() {
  if (postmaster_ > 0) return;
  postmaster_ = Spawn(AsServerUser({"postgres", "-D", folder_ + "/data", "-k", folder_, "-h", "127.0.0.1", "-p",
                                    std::to_string(port_), "-c", "fsync=off"}),
                      folder_ + "/log");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    PGconn* connection = nullptr;
    try {
      // Connect throws while the server is still coming up; that only means another round, until
      // the child ends or the deadline passes.
      connection = Connect("postgres");
    } catch (const std::runtime_error&) {
    }
    if (connection != nullptr) {
      PQfinish(connection);
      return;
    }
    int status = 0;
    if (::waitpid(postmaster_, &status, WNOHANG) == postmaster_) {
      // waitpid has just reaped the child, so its pid must not be waited for again by Stop.
      postmaster_ = -1;
      throw std::runtime_error("postgres ended at start:\n" + Log());
    }
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("postgres did not start:\n" + Log());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

void PostgresServer::Stop() {
  if (postmaster_ <= 0) return;
  // pg_ctl finds the server through the data folder, because postmaster_ may be the pid of
  // runuser. The wait after it reaps the spawned child; port_ stays, so Start can use the same
  // port.
  RunTool({"pg_ctl", "stop", "-D", folder_ + "/data", "-m", "fast", "-w", "-t", "60"});
  WaitFor(postmaster_);
  postmaster_ = -1;
}

std::string PostgresServer::Uri(const std::string& database) const {
  // User and password go in unescaped, so they must not hold characters with a meaning in a URI.
  return std::string("postgresql://") + kUser + ":" + kPassword + "@127.0.0.1:" + std::to_string(port_) + "/" +
         database;
}

// libpq takes a host that begins with a slash as the socket's folder, and the port is part of the
// socket's file name. The caller owns the connection and must PQfinish it.
PGconn* PostgresServer::Connect(const std::string& database) {
  const std::string port = std::to_string(port_);
  const char* const keywords[] = {"host", "port", "user", "dbname", "connect_timeout", nullptr};
  const char* const values[] = {folder_.c_str(), port.c_str(), kUser, database.c_str(), "10", nullptr};
  PGconn* connection = PQconnectdbParams(keywords, values, 0);
  if (PQstatus(connection) != CONNECTION_OK) {
    // The message belongs to the connection, so it is copied before PQfinish.
    const std::string message = PQerrorMessage(connection);
    PQfinish(connection);
    throw std::runtime_error("cannot connect: " + message);
  }
  return connection;
}

std::vector<PostgresServer::Row> PostgresServer::Query(const std::string& sql,
                                                       const std::vector<std::string>& parameters,
                                                       const std::string& database) {
  // Every call has its own session: a SET, a temporary table or an open transaction does not reach
  // the next call.
  PGconn* connection = Connect(database);
  std::vector<const char*> values;
  for (const std::string& parameter : parameters) values.push_back(parameter.c_str());
  // The parameters fill $1, $2 and so on as text, and the final 0 asks for text results.
  // PQexecParams accepts a single statement per call.
  PGresult* result = PQexecParams(connection, sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(),
                                  nullptr, nullptr, 0);
  const ExecStatusType status = PQresultStatus(result);
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
    const std::string message = PQresultErrorMessage(result);
    PQclear(result);
    PQfinish(connection);
    throw std::runtime_error(sql + ": " + message);
  }
  std::vector<Row> rows;
  for (int row = 0; row < PQntuples(result); ++row) {
    Row values_of_row;
    for (int column = 0; column < PQnfields(result); ++column) {
      // PQgetvalue gives an empty string for NULL too, so only this check tells the two apart.
      if (PQgetisnull(result, row, column)) {
        values_of_row.push_back(std::nullopt);
      } else {
        values_of_row.push_back(std::string(PQgetvalue(result, row, column),
                                             static_cast<std::size_t>(PQgetlength(result, row, column))));
      }
    }
    rows.push_back(std::move(values_of_row));
  }
  PQclear(result);
  PQfinish(connection);
  return rows;
}

// A database's name cannot be a parameter, so it is joined into the SQL unquoted and must be a
// plain identifier. Both statements run from "postgres", as a session cannot drop its own
// database; FORCE ends the others.
void PostgresServer::ResetDatabase(const std::string& database) {
  Exec("DROP DATABASE IF EXISTS " + database + " WITH (FORCE)", {}, "postgres");
  Exec("CREATE DATABASE " + database, {}, "postgres");
}

}  // namespace tarn::test
