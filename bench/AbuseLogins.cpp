// The abuse scenario's login attacks: timing failed checks (does an unknown
// id answer faster than a wrong password, telling an attacker which ids
// exist?), hammering one id with wrong passwords from one address (how
// many password verifications does that address get?), and the second
// round: a burst of concurrent checks from one address, a success on the
// attacker's own account between guesses, an honest login beside a crowd of
// hammering addresses, and a clear-text row timed against a hashed one.
//
// Real verifications of the second round are counted in the server's log
// (its standard output, a file under scripts/bench.sh): the server writes
// "A 로그인 실패(아이디: I)" once for each failed check it looked up, and
// never for one it answered without a look-up.
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <latch>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Abuse.h"
#include "ControlProtocol.h"
#include "ProcessProbe.h"
#include "Report.h"
#include "ServerPeer.h"

namespace tarn::bench {
namespace {

using namespace tarn::control;

constexpr std::size_t kReadBufferBytes = 4096;
constexpr std::int32_t kMaxReplyBytes = 4096;
constexpr int kFirstSampleAddress = 10;  // 127.0.0.10 and up, one per timing sample
constexpr long kMaxChecksPerConnection = 5'000'000;
constexpr long kMaxReconnectsPerConnection = 20'000;
constexpr auto kReconnectPause = std::chrono::milliseconds(20);
const std::string kHammerAddress = "127.0.0.4";

// One login check: how long it took from sending to the answer's last byte,
// and the answer's text.
struct Answer {
  double us = 0;
  std::string text;
};

Answer CheckOnce(ServerPeer& client, const std::string& login_text) {
  const auto start = Clock::now();
  client.Send(OutFrame({CMD_LOGIN_CHECK, static_cast<std::int32_t>(login_text.size()), 0}, AsBytes(login_text)));
  const FrameHeader reply = client.ExpectHeader(CMD_LOGIN_CHECK);
  if (reply.Param1 < 0 || reply.Param1 > kMaxReplyBytes) throw std::runtime_error("login answer of a strange length");
  Answer answer;
  answer.text.resize(static_cast<std::size_t>(reply.Param1));
  client.reader().ReadExact(reinterpret_cast<std::uint8_t*>(answer.text.data()), answer.text.size());
  answer.us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
  return answer;
}

// The id of the login text "id,password".
std::string IdOf(const std::string& login_text) { return login_text.substr(0, login_text.find(',')); }

// Throws unless `answer` refuses the id of `login_text`.
void ExpectRefused(const Answer& answer, const std::string& login_text) {
  const std::string wanted = IdOf(login_text) + ",FALSE";
  if (answer.text != wanted)
    throw std::runtime_error("expected '" + wanted + "', the server answered '" + answer.text + "'");
}

// A password that is not the user's: "wrong-N", made longer in the unlikely
// case that it is.
std::string WrongPassword(const BenchOptions& options, long n) {
  std::string password = "wrong-" + std::to_string(n);
  while (password == options.login_password) password += "x";
  return password;
}

// One check over a fresh connection from `source`; the server's CPU time
// for it is added to `cpu_seconds` (nothing once a reading failed).
Answer CheckFrom(const BenchOptions& options, const std::string& source, const std::string& login_text,
                 std::optional<double>& cpu_seconds) {
  ServerPeer client(options.server_port, kReadBufferBytes, source);
  client.ExpectWelcome();
  const std::optional<double> before = CpuSeconds(options.server_pid);
  const Answer answer = CheckOnce(client, login_text);
  const std::optional<double> after = CpuSeconds(options.server_pid);
  if (cpu_seconds && before && after) {
    *cpu_seconds += *after - *before;
  } else {
    cpu_seconds.reset();
  }
  ExpectRefused(answer, login_text);
  return answer;
}

// The server's log: the file its standard output goes to.
class ServerLog {
 public:
  explicit ServerLog(int pid) {
    std::error_code error;
    path_ = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/fd/1", error);
    if (error || !std::filesystem::is_regular_file(path_))
      throw std::runtime_error("the server's standard output is not a file: its log cannot be counted");
  }

  // Where the log ends now.
  std::uintmax_t End() const {
    std::error_code error;
    const std::uintmax_t size = std::filesystem::file_size(path_, error);
    return error ? 0 : size;
  }

  // Waits until the server has written what it logged (the log stops
  // growing for a moment, 5 s at most); returns where it then ends.
  std::uintmax_t Settle() const {
    std::uintmax_t end = End();
    for (int i = 0; i < 50; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      const std::uintmax_t now = End();
      if (now == end && i >= 2) break;
      end = now;
    }
    return end;
  }

  // The lines between `from` and `to` for which `wanted` is true.
  long Count(std::uintmax_t from, std::uintmax_t to, const std::function<bool(const std::string&)>& wanted) const {
    std::ifstream file(path_, std::ios::binary);
    file.seekg(static_cast<std::streamoff>(from));
    long count = 0;
    std::string line;
    while (static_cast<std::uintmax_t>(file.tellg()) < to && std::getline(file, line)) count += wanted(line) ? 1 : 0;
    return count;
  }

 private:
  std::filesystem::path path_;
};

// The log line of a failed check of `address` that the server looked up,
// for any id (`id` empty) or for `id`.
std::function<bool(const std::string&)> Verified(const std::string& address, const std::string& id = {}) {
  const std::string prefix = address + " 로그인 실패(아이디: ";
  return [prefix, id](const std::string& line) {
    return line.starts_with(prefix) && (id.empty() || line == prefix + id + ")");
  };
}

// A line saying that lines of `address` were left out of the log (its log
// budget was spent), after which a count of its lines is only a lower bound.
std::function<bool(const std::string&)> LeftOut(const std::string& address) {
  const std::string prefix = address + " 로그 ";
  return [prefix](const std::string& line) {
    return line.starts_with(prefix) && line.find("줄 생략") != std::string::npos;
  };
}

// What one hammering connection counted.
struct HammerTally {
  long answers = 0;
  long verified = 0;
  long reconnects = 0;
  std::string error;  // an answer that was not a refusal
};

// One connection of a hammer from `source`: checks back to back until `end`,
// over `client` (connected first when empty); makes its connection again
// (after a pause) when the server ends it.
// With `own_text` given, every check sends it (the attacker's own account),
// and any answer is taken.
void HammerOneConnection(const BenchOptions& options, const std::string& source, std::optional<ServerPeer>& client,
                         Clock::time_point count_from, Clock::time_point end, double verified_above_us,
                         int connection, HammerTally& tally, const std::string& own_text = {}) {
  for (long checks = 0; Clock::now() < end && checks < kMaxChecksPerConnection; ++checks) {
    const std::string login_text =
        own_text.empty() ? options.login_id + "," + WrongPassword(options, connection * 10'000'000L + checks)
                         : own_text;
    Answer answer;
    Clock::time_point sent;
    try {
      if (!client) {
        client.emplace(options.server_port, kReadBufferBytes, source);
        client->ExpectWelcome();
      }
      sent = Clock::now();
      answer = CheckOnce(*client, login_text);
    } catch (const std::exception&) {
      // Ended or refused by the server: the attacker comes back.
      client.reset();
      if (++tally.reconnects > kMaxReconnectsPerConnection) return;
      std::this_thread::sleep_for(kReconnectPause);
      continue;
    }
    try {
      if (own_text.empty()) ExpectRefused(answer, login_text);
    } catch (const std::exception& error) {
      tally.error = error.what();
      return;
    }
    if (sent >= count_from) {
      ++tally.answers;
      if (answer.us > verified_above_us) ++tally.verified;
    }
  }
}

}  // namespace

LoginTiming TimeFailedLogins(const BenchOptions& options, int samples_per_kind) {
  if (options.login_id.empty()) throw std::runtime_error("no user given (--login)");
  if (kFirstSampleAddress + 2 * samples_per_kind > 255) throw std::runtime_error("too many samples for 127.0.0.x");
  std::random_device seed;
  const std::string unknown_prefix = "nobody-" + std::to_string(seed()) + "-";
  const auto unknown_text = [&](int n) { return unknown_prefix + std::to_string(n) + "," + WrongPassword(options, n); };
  const auto wrong_text = [&](int n) { return options.login_id + "," + WrongPassword(options, n); };

  // Warm-up, not counted: the first verification of a process maps its memory.
  std::optional<double> ignored = 0.0;
  CheckFrom(options, "127.0.0.8", unknown_text(-1), ignored);
  CheckFrom(options, "127.0.0.9", wrong_text(-1), ignored);

  std::vector<double> unknown_us, wrong_us;
  std::optional<double> unknown_cpu = 0.0, wrong_cpu = 0.0;
  for (int i = 0; i < 2 * samples_per_kind; ++i) {
    const std::string source = "127.0.0." + std::to_string(kFirstSampleAddress + i);
    if (i % 2 == 0) {
      unknown_us.push_back(CheckFrom(options, source, unknown_text(i), unknown_cpu).us);
    } else {
      wrong_us.push_back(CheckFrom(options, source, wrong_text(i), wrong_cpu).us);
    }
  }
  LoginTiming timing;
  timing.unknown_us = Summarize(std::move(unknown_us));
  timing.wrong_password_us = Summarize(std::move(wrong_us));
  if (unknown_cpu) timing.unknown_cpu_ms = 1000 * *unknown_cpu / samples_per_kind;
  if (wrong_cpu) timing.wrong_password_cpu_ms = 1000 * *wrong_cpu / samples_per_kind;
  return timing;
}

HammerCounts HammerPasswords(const BenchOptions& options, int connections, std::chrono::seconds total,
                             std::chrono::seconds warm_up, double verified_above_us) {
  if (options.login_id.empty()) throw std::runtime_error("no user given (--login)");
  const auto start = Clock::now();
  const auto count_from = start + warm_up;
  const auto end = start + total;
  std::vector<HammerTally> tallies(static_cast<std::size_t>(connections));
  HammerCounts counts;
  std::optional<double> cpu_at_count_from;
  std::optional<ServerLog> log;
  try {
    log.emplace(options.server_pid);
  } catch (const std::exception&) {
    // Counted by the answer times alone.
  }
  std::uintmax_t log_from = 0;
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < connections; ++i) {
      threads.emplace_back([&, i] {
        std::optional<ServerPeer> client;
        HammerOneConnection(options, kHammerAddress, client, count_from, end, verified_above_us, i,
                            tallies[static_cast<std::size_t>(i)]);
      });
    }
    std::this_thread::sleep_until(count_from);
    cpu_at_count_from = CpuSeconds(options.server_pid);
    if (log) log_from = log->End();
  }  // joins them
  if (log) counts.logged_verified = log->Count(log_from, log->Settle(), Verified(kHammerAddress));
  const std::optional<double> cpu_at_end = CpuSeconds(options.server_pid);
  counts.counted_seconds = SecondsBetween(count_from, Clock::now());
  for (const HammerTally& tally : tallies) {
    if (!tally.error.empty()) throw std::runtime_error(tally.error);
    counts.answers += tally.answers;
    counts.verified += tally.verified;
    counts.reconnects += tally.reconnects;
  }
  if (cpu_at_count_from && cpu_at_end) counts.server_cpu_seconds = *cpu_at_end - *cpu_at_count_from;
  return counts;
}

// ---- The second round: verifications taken in turns per address ----------

namespace {

const std::string kScenario = "6 Abuse, default settings";
const std::string kPath = "Tarn_Server";

constexpr int kFailureLimit = 5;  // LOGIN_FAILURE_LIMIT's default

const std::string kBurstAddress = "127.0.0.5";
const std::string kOwnAccountAddress = "127.0.0.6";
const std::string kHonestAddress = "127.0.0.7";
constexpr int kCrowdAddresses = 20;  // 127.0.5.1 to .20
constexpr int kCrowdConnectionsPerAddress = 64;
constexpr int kFirstClearTextAddress = 10;  // 127.0.6.10 and up, one per timing sample

constexpr int kBurstConnections = 256;
// A minute also with --quick: the first guesses come at once, the rest one a
// penalty, so a shorter run would not scale to a minute.
constexpr int kOwnAccountSeconds = 60;
constexpr int kHonestSamples = 5;
constexpr auto kCrowdWarmUp = std::chrono::seconds(1);
constexpr auto kHonestInterval = std::chrono::seconds(2);
constexpr int kFullClearTextSamples = 32;  // per kind
constexpr int kQuickClearTextSamples = 8;

constexpr double kMaxVerifiedPerMinute = 10;
constexpr double kMaxHonestMs = 2000;
constexpr double kMinTimingRatio = 0.8;
constexpr double kMaxTimingRatio = 1.25;

// The figures measured before checks were taken in turns per address.
const std::string kBeforeBurst = "253 of 256";
const std::string kBeforeSustained = "256 a minute (882 in the first)";
const std::string kBeforeOwnAccount = "1,003 a minute, none penalised";
const std::string kBeforeHonest = "median 29 s, max 52 s";
const std::string kBeforeClearText = "1.5 ms / 20.6 ms = 0.07";

// Joins every thread when it goes, also when the caller throws.
struct Threads {
  std::vector<std::thread> all;
  ~Threads() {
    for (std::thread& thread : all) thread.join();
  }
};

// ---- a burst from one address, then the same connections hammering --------

struct BurstCounts {
  long burst_verified = 0;    // looked up in the burst
  long burst_answers = 0;
  double counted_seconds = 0;  // after the first minute
  long counted_verified = 0;
  long counted_answers = 0;
  long reconnects = 0;
  bool lines_left_out = false;
};

// `connections` connections from one address each send one wrong check at
// once; then they go on checking back to back until `total` has passed.
// Verifications are counted in the burst, and after `warm_up`.
BurstCounts BurstFromOneAddress(const BenchOptions& options, int connections, std::chrono::seconds total,
                                std::chrono::seconds warm_up) {
  if (options.login_id.empty()) throw std::runtime_error("no user given (--login)");
  const ServerLog log(options.server_pid);
  std::vector<std::optional<ServerPeer>> clients(static_cast<std::size_t>(connections));
  for (auto& client : clients) {
    client.emplace(options.server_port, kReadBufferBytes, kBurstAddress);
    client->ExpectWelcome();
  }
  std::vector<HammerTally> tallies(clients.size());
  std::vector<std::string> burst_errors(clients.size());
  std::latch go(1), burst_answered(connections), burst_counted(1);
  BurstCounts counts;
  const std::uintmax_t start_offset = log.End();
  const auto start = Clock::now();
  const auto count_from = start + warm_up;
  const auto end = start + total;
  std::uintmax_t counted_offset = 0;
  {
    Threads threads;
    for (int i = 0; i < connections; ++i) {
      threads.all.emplace_back([&, i] {
        const auto index = static_cast<std::size_t>(i);
        go.wait();
        try {
          const std::string login_text = options.login_id + "," + WrongPassword(options, 100'000'000L + i);
          ExpectRefused(CheckOnce(*clients[index], login_text), login_text);
        } catch (const std::exception& error) {
          burst_errors[index] = error.what();
        }
        burst_answered.count_down();
        burst_counted.wait();
        if (burst_errors[index].empty()) {
          HammerOneConnection(options, kBurstAddress, clients[index], count_from, end, 1e18, i, tallies[index]);
        }
      });
    }
    go.count_down();
    burst_answered.wait();
    const std::uintmax_t burst_end = log.Settle();
    counts.burst_verified = log.Count(start_offset, burst_end, Verified(kBurstAddress));
    counts.burst_answers = std::count(burst_errors.begin(), burst_errors.end(), std::string());
    burst_counted.count_down();
    std::this_thread::sleep_until(count_from);
    counted_offset = log.End();
  }  // joins them
  counts.counted_seconds = SecondsBetween(count_from, Clock::now());
  const std::uintmax_t end_offset = log.Settle();
  counts.counted_verified = log.Count(counted_offset, end_offset, Verified(kBurstAddress));
  counts.lines_left_out = log.Count(start_offset, end_offset, LeftOut(kBurstAddress)) > 0;
  for (std::size_t i = 0; i < clients.size(); ++i) {
    if (!burst_errors[i].empty()) throw std::runtime_error("in the burst: " + burst_errors[i]);
    if (!tallies[i].error.empty()) throw std::runtime_error(tallies[i].error);
    counts.counted_answers += tallies[i].answers;
    counts.reconnects += tallies[i].reconnects;
  }
  return counts;
}

// ---- guesses at one id between successes on one's own ----------------------

struct OwnAccountCounts {
  double seconds = 0;
  long guesses = 0;           // at the other id, sent
  long guesses_verified = 0;  // of which looked up
  long own_true = 0;          // own logins answered TRUE
  long own_sent = 0;
  bool lines_left_out = false;
};

// One connection: four wrong checks of `guessed_id`, then the user's own
// right one, again and again for `total`.
OwnAccountCounts GuessBetweenOwnLogins(const BenchOptions& options, const std::string& guessed_id,
                                       std::chrono::seconds total) {
  if (options.login_id.empty()) throw std::runtime_error("no user given (--login)");
  const ServerLog log(options.server_pid);
  const std::uintmax_t start_offset = log.End();
  const auto start = Clock::now();
  const auto end = start + total;
  const std::string own_text = options.login_id + "," + options.login_password;
  OwnAccountCounts counts;
  std::optional<ServerPeer> client;
  while (Clock::now() < end) {
    if (!client) {
      client.emplace(options.server_port, kReadBufferBytes, kOwnAccountAddress);
      client->ExpectWelcome();
    }
    for (int i = 0; i < 4; ++i) {
      const std::string guess = guessed_id + "," + WrongPassword(options, counts.guesses);
      ExpectRefused(CheckOnce(*client, guess), guess);
      ++counts.guesses;
    }
    const Answer own = CheckOnce(*client, own_text);
    ++counts.own_sent;
    if (own.text == options.login_id + ",TRUE") ++counts.own_true;
  }
  counts.seconds = SecondsBetween(start, Clock::now());
  const std::uintmax_t end_offset = log.Settle();
  counts.guesses_verified = log.Count(start_offset, end_offset, Verified(kOwnAccountAddress, guessed_id));
  counts.lines_left_out = log.Count(start_offset, end_offset, LeftOut(kOwnAccountAddress)) > 0;
  return counts;
}

// ---- a clear-text row timed against a hashed one ---------------------------

// A legacy row with its password in clear text, in the server's own
// Remote.db beside its executable (where scripts/bench.sh keeps it), removed
// again when the object goes.
class ClearTextRow {
 public:
  ClearTextRow(int pid, const std::string& id, const std::string& password) : id_(id) {
    std::error_code error;
    const auto program = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
    if (error) throw std::runtime_error("the server's executable cannot be read");
    const std::string path = (program.parent_path() / "Remote.db").string();
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
      sqlite3_close(db_);
      throw std::runtime_error("cannot open " + path);
    }
    sqlite3_busy_timeout(db_, 5000);
    Run("INSERT INTO remote(user_id, user_pwd, allow_use, untildate) VALUES(?1, ?2, '1', '29991231')", password);
  }
  ~ClearTextRow() {
    try {
      Run("DELETE FROM remote WHERE user_id = ?1", {});
    } catch (const std::exception&) {
    }
    sqlite3_close(db_);
  }
  ClearTextRow(const ClearTextRow&) = delete;
  ClearTextRow& operator=(const ClearTextRow&) = delete;

 private:
  // Runs `sql` with the id as ?1 and `password` as ?2.
  void Run(const char* sql, const std::string& password) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db_, sql, -1, &statement, nullptr) != SQLITE_OK)
      throw std::runtime_error(std::string("Remote.db: ") + sqlite3_errmsg(db_));
    sqlite3_bind_text(statement, 1, id_.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_bind_parameter_count(statement) >= 2)
      sqlite3_bind_text(statement, 2, password.c_str(), -1, SQLITE_TRANSIENT);
    const int result = sqlite3_step(statement);
    sqlite3_finalize(statement);
    if (result != SQLITE_DONE) throw std::runtime_error(std::string("Remote.db: ") + sqlite3_errmsg(db_));
  }

  sqlite3* db_ = nullptr;
  std::string id_;
};

struct ClearTextTiming {
  LatencySummary clear_us;   // a wrong password against the clear-text row
  LatencySummary hashed_us;  // a wrong password against the hashed user
};

ClearTextTiming TimeClearTextRow(const BenchOptions& options, int samples_per_kind) {
  if (options.login_id.empty()) throw std::runtime_error("no user given (--login)");
  if (kFirstClearTextAddress + 2 * samples_per_kind > 255) throw std::runtime_error("too many samples for 127.0.6.x");
  std::random_device seed;
  const std::string clear_id = "legacy-" + std::to_string(seed());
  const ClearTextRow row(options.server_pid, clear_id, "clear-" + std::to_string(seed()));
  const auto clear_text = [&](int n) { return clear_id + "," + WrongPassword(options, n); };
  const auto hashed_text = [&](int n) { return options.login_id + "," + WrongPassword(options, n); };

  std::optional<double> ignored = 0.0;
  CheckFrom(options, "127.0.6.8", clear_text(-1), ignored);  // warm-up, not counted
  CheckFrom(options, "127.0.6.9", hashed_text(-1), ignored);
  std::vector<double> clear_us, hashed_us;
  for (int i = 0; i < 2 * samples_per_kind; ++i) {
    const std::string source = "127.0.6." + std::to_string(kFirstClearTextAddress + i);
    if (i % 2 == 0) {
      clear_us.push_back(CheckFrom(options, source, clear_text(i), ignored).us);
    } else {
      hashed_us.push_back(CheckFrom(options, source, hashed_text(i), ignored).us);
    }
  }
  return {Summarize(std::move(clear_us)), Summarize(std::move(hashed_us))};
}

// ---- honest logins beside a botnet -----------------------------------------

// Attacker `n` of a botnet row `row`: one address in each /16 of
// 127.20.0.0/16 to 127.219.0.0/16 in turn, then again in a new /24 of each;
// each row its own /24s, so that every row's addresses are fresh.
std::string BotnetAddress(int row, int n) {
  constexpr int kBlocks = 200;
  return "127." + std::to_string(20 + n % kBlocks) + "." + std::to_string(row * 8 + n / kBlocks) + ".1";
}

struct BotnetOutcome {
  std::vector<double> honest_ms;  // each honest login, from the check sent to its answer read
  int honest_true = 0;
  long attacker_answers = 0;
  long attacker_reconnects = 0;
};

// `connections` attacking connections from `sources` (by index) check back
// to back, with `own_text` (an account of their own) or, when it is empty,
// wrong passwords of the bench's user, while that user logs in `samples`
// times, one every 2 s, from `honest_source` (each on a fresh connection).
BotnetOutcome HonestLoginsBesideBotnet(const BenchOptions& options, int connections,
                                       const std::function<std::string(int)>& sources, const std::string& own_text,
                                       const std::string& honest_source, int samples) {
  if (options.login_id.empty()) throw std::runtime_error("no user given (--login)");
  const auto start = Clock::now();
  const auto end = start + kCrowdWarmUp + kHonestInterval * samples + std::chrono::seconds(1);
  std::vector<HammerTally> tallies(static_cast<std::size_t>(connections));
  BotnetOutcome outcome;
  {
    Threads threads;
    for (int i = 0; i < connections; ++i) {
      threads.all.emplace_back([&, i] {
        std::optional<ServerPeer> client;
        HammerOneConnection(options, sources(i), client, start, end, 1e18, i, tallies[static_cast<std::size_t>(i)],
                            own_text);
      });
    }
    const std::string honest_text = options.login_id + "," + options.login_password;
    for (int sample = 0; sample < samples; ++sample) {
      std::this_thread::sleep_until(start + kCrowdWarmUp + kHonestInterval * sample);
      ServerPeer honest(options.server_port, kReadBufferBytes, honest_source);
      honest.ExpectWelcome();
      const Answer answer = CheckOnce(honest, honest_text);
      outcome.honest_ms.push_back(answer.us / 1000);
      if (answer.text == options.login_id + ",TRUE") ++outcome.honest_true;
    }
  }  // joins them
  for (const HammerTally& tally : tallies) {
    if (!tally.error.empty()) throw std::runtime_error(tally.error);
    outcome.attacker_answers += tally.answers;
    outcome.attacker_reconnects += tally.reconnects;
  }
  return outcome;
}

// ---- the rows of the report -------------------------------------------------

std::string LowerBoundNote(bool lines_left_out) {
  return lines_left_out ? " (at least: some of the address's log lines were left out)" : "";
}

void RunBurst(const BenchOptions& options, Report& report) {
  const int seconds = options.hammer_seconds > 0 ? options.hammer_seconds : options.quick ? 20 : 120;
  const int warm_up = std::min(60, seconds / 2);
  const std::string burst_figure = "L1 Real verifications in a burst of " + std::to_string(kBurstConnections) +
                                   " wrong checks sent at once, one per connection, from one address";
  const std::string burst_goal = "<= " + std::to_string(kFailureLimit + 1) + " (LOGIN_FAILURE_LIMIT + 1)";
  const std::string sustained_figure = "L2 Real verifications a minute for those " +
                                       std::to_string(kBurstConnections) +
                                       " connections checking back to back, counted after " +
                                       std::to_string(warm_up) + " s of " + std::to_string(seconds) + " s";
  const std::string sustained_goal = "<= " + Fixed(kMaxVerifiedPerMinute, 0);
  std::cerr << "bench: abuse, a burst of " << kBurstConnections << " checks from one address, then " << seconds
            << " s of them\n";
  try {
    const BurstCounts counts =
        BurstFromOneAddress(options, kBurstConnections, std::chrono::seconds(seconds), std::chrono::seconds(warm_up));
    const double per_minute = static_cast<double>(counts.counted_verified) / (counts.counted_seconds / 60);
    report.AddFigure(kScenario, kPath, "burst: answered / looked up",
                     std::to_string(counts.burst_answers) + " / " + std::to_string(counts.burst_verified));
    report.AddFigure(kScenario, kPath,
                     "burst connections hammering: answers / looked up, in " + Fixed(counts.counted_seconds, 1) +
                         " s counted; connections made again",
                     std::to_string(counts.counted_answers) + " / " + std::to_string(counts.counted_verified) + "; " +
                         std::to_string(counts.reconnects));
    report.AddAbuse(burst_figure, kBeforeBurst,
                    std::to_string(counts.burst_verified) + " of " + std::to_string(counts.burst_answers) +
                        LowerBoundNote(counts.lines_left_out),
                    burst_goal, counts.burst_verified <= kFailureLimit + 1);
    report.AddAbuse(sustained_figure, kBeforeSustained,
                    Fixed(per_minute, 1) + " (" + std::to_string(counts.counted_verified) + " of " +
                        std::to_string(counts.counted_answers) + " answers)" + LowerBoundNote(counts.lines_left_out),
                    sustained_goal, per_minute <= kMaxVerifiedPerMinute);
  } catch (const std::exception& error) {
    report.AddAbuse(burst_figure, kBeforeBurst, std::string("failed: ") + error.what(), burst_goal, std::nullopt);
    report.AddAbuse(sustained_figure, kBeforeSustained, "not run", sustained_goal, std::nullopt);
  }
}

void RunOwnAccount(const BenchOptions& options, Report& report) {
  const int seconds = kOwnAccountSeconds;
  const std::string guessed_id = options.login_id == "kim" ? "kim2" : "kim";
  const std::string figure = "L3 Guesses at " + guessed_id + " looked up in a minute, one connection sending 4 " +
                             "wrong checks of " + guessed_id + " and 1 right check of its own user, over and over";
  const std::string goal = "<= " + Fixed(kMaxVerifiedPerMinute, 0);
  std::cerr << "bench: abuse, guesses between logins on one's own account for " << seconds << " s\n";
  try {
    const OwnAccountCounts counts = GuessBetweenOwnLogins(options, guessed_id, std::chrono::seconds(seconds));
    report.AddFigure(kScenario, kPath,
                     "own account: guesses sent / looked up; own logins TRUE of sent, in " + Fixed(counts.seconds, 1) +
                         " s",
                     std::to_string(counts.guesses) + " / " + std::to_string(counts.guesses_verified) + "; " +
                         std::to_string(counts.own_true) + " of " + std::to_string(counts.own_sent));
    report.AddAbuse(figure, kBeforeOwnAccount,
                    std::to_string(counts.guesses_verified) + " (of " + std::to_string(counts.guesses) + " guesses)" +
                        LowerBoundNote(counts.lines_left_out),
                    goal, counts.guesses_verified <= kMaxVerifiedPerMinute);
  } catch (const std::exception& error) {
    report.AddAbuse(figure, kBeforeOwnAccount, std::string("failed: ") + error.what(), goal, std::nullopt);
  }
}

void RunHonestBesideCrowd(const BenchOptions& options, Report& report) {
  const std::string figure = "L4 An honest login's answer, ms, worst of " + std::to_string(kHonestSamples) +
                             ", while " + std::to_string(kCrowdAddresses) + " addresses x " +
                             std::to_string(kCrowdConnectionsPerAddress) + " connections hammer wrong checks";
  const std::string goal = "<= " + Fixed(kMaxHonestMs, 0);
  std::cerr << "bench: abuse, an honest login beside " << kCrowdAddresses * kCrowdConnectionsPerAddress
            << " hammering connections\n";
  try {
    const BotnetOutcome outcome = HonestLoginsBesideBotnet(
        options, kCrowdAddresses * kCrowdConnectionsPerAddress,
        [](int i) { return "127.0.5." + std::to_string(1 + i / kCrowdConnectionsPerAddress); }, "", kHonestAddress,
        kHonestSamples);
    if (outcome.honest_true != kHonestSamples) throw std::runtime_error("an honest login was answered FALSE");
    const LatencySummary honest = Summarize(outcome.honest_ms);
    std::string each;
    for (const double ms : outcome.honest_ms) each += (each.empty() ? "" : ", ") + Fixed(ms, 0);
    report.AddFigure(kScenario, kPath, "crowd: honest logins, ms", each);
    report.AddFigure(kScenario, kPath, "crowd: attacker answers / connections made again",
                     std::to_string(outcome.attacker_answers) + " / " + std::to_string(outcome.attacker_reconnects));
    report.AddAbuse(figure, kBeforeHonest, Fixed(honest.max, 0) + " (median " + Fixed(honest.p50, 0) + ")", goal,
                    honest.max <= kMaxHonestMs);
  } catch (const std::exception& error) {
    report.AddAbuse(figure, kBeforeHonest, std::string("failed: ") + error.what(), goal, std::nullopt);
  }
}

void RunClearText(const BenchOptions& options, Report& report) {
  const int samples = options.quick ? kQuickClearTextSamples : kFullClearTextSamples;
  const std::string figure = "L5 Failed check, median: clear-text legacy row / hashed row (" +
                             std::to_string(samples) + " each, one address each)";
  const std::string goal = "ratio " + Fixed(kMinTimingRatio, 2) + " to " + Fixed(kMaxTimingRatio, 2);
  std::cerr << "bench: abuse, " << samples << " checks of a clear-text row and of a hashed one\n";
  try {
    const ClearTextTiming timing = TimeClearTextRow(options, samples);
    const double clear = timing.clear_us.p50;
    const double hashed = timing.hashed_us.p50;
    const double ratio = clear / hashed;
    report.AddFigure(kScenario, kPath, "login check, clear-text row: p50 / max, us",
                     Fixed(clear, 1) + " / " + Fixed(timing.clear_us.max, 1));
    report.AddFigure(kScenario, kPath, "login check, hashed row: p50 / max, us",
                     Fixed(hashed, 1) + " / " + Fixed(timing.hashed_us.max, 1));
    report.AddAbuse(figure, kBeforeClearText,
                    Fixed(clear / 1000, 1) + " ms / " + Fixed(hashed / 1000, 1) + " ms = " + Fixed(ratio, 2), goal,
                    ratio >= kMinTimingRatio && ratio <= kMaxTimingRatio);
  } catch (const std::exception& error) {
    report.AddAbuse(figure, kBeforeClearText, std::string("failed: ") + error.what(), goal, std::nullopt);
  }
}


// The botnet rows: honest logins of the bench's user from an address where it
// logged in before, beside many attacking addresses one to a /16.
void RunBotnetLogins(const BenchOptions& options, Report& report, const std::function<void()>& settle) {
  std::random_device seed;
  const std::string own_id = "own-" + std::to_string(seed());
  const std::string own_password = "own-pw-" + std::to_string(seed());
  std::optional<ClearTextRow> own_row;
  try {
    own_row.emplace(options.server_pid, own_id, own_password);
  } catch (const std::exception& error) {
    report.AddAbuse("L6 Botnet logins", "-", std::string("failed: ") + error.what(), "-", std::nullopt);
    return;
  }
  const std::string own_text = own_id + "," + own_password;
  const struct {
    const char* label;
    int addresses;
    int per_address;
    bool own_account;
    const char* before;
  } rows[] = {
      {"L6", 200, 2, true, "3 of 5 refused unchecked, median 7.55 s"},
      {"L7", 400, 2, true, "-"},
      {"L8", 200, 2, false, "2 of 5 refused"},
      {"L9", 400, 2, false, "4 of 5 refused"},
      {"L10", 1000, 1, false, "-"},
  };
  const std::string goal = "5 of 5 TRUE, each <= " + Fixed(kMaxHonestMs, 0);
  int row_index = 0;
  for (const auto& row : rows) {
    const int row_number = row_index++;
    const std::string figure =
        std::string(row.label) + " Honest logins TRUE within 2 s, worst ms, of " + std::to_string(kHonestSamples) +
        " (from an address it logged in from before), while " + std::to_string(row.addresses) + " addresses x " +
        std::to_string(row.per_address) + ", one to a /16 (beyond 200, a new /24 of each), check back to back " +
        (row.own_account ? "their own valid account" : "wrong passwords");
    std::cerr << "bench: abuse, honest logins beside " << row.addresses << " addresses\n";
    settle();
    const std::optional<long> rss_before = StatusField(options.server_pid, "VmRSS");
    try {
      const BotnetOutcome outcome = HonestLoginsBesideBotnet(
          options, row.addresses * row.per_address,
          [&](int i) { return BotnetAddress(row_number, i / row.per_address); }, row.own_account ? own_text : "",
          kHonestAddress, kHonestSamples);
      const LatencySummary honest = Summarize(outcome.honest_ms);
      std::string each;
      for (const double ms : outcome.honest_ms) each += (each.empty() ? "" : ", ") + Fixed(ms, 0);
      report.AddFigure(kScenario, kPath, std::string(row.label) + " botnet: honest logins, ms", each);
      report.AddFigure(kScenario, kPath, std::string(row.label) + " botnet: attacker answers / connections made again",
                       std::to_string(outcome.attacker_answers) + " / " + std::to_string(outcome.attacker_reconnects));
      const std::optional<long> rss_after = StatusField(options.server_pid, "VmRSS");
      const auto mib = [](std::optional<long> kib) { return kib ? Fixed(*kib / 1024.0, 1) : std::string("unknown"); };
      report.AddFigure(kScenario, kPath, std::string(row.label) + " botnet: server RSS before / at the end, MiB",
                       mib(rss_before) + " / " + mib(rss_after));
      report.AddAbuse(figure, row.before,
                      std::to_string(outcome.honest_true) + " of " + std::to_string(kHonestSamples) + " TRUE, " +
                          Fixed(honest.max, 0) + " ms (median " + Fixed(honest.p50, 0) + ")",
                      goal, outcome.honest_true == kHonestSamples && honest.max <= kMaxHonestMs);
    } catch (const std::exception& error) {
      report.AddAbuse(figure, row.before, std::string("failed: ") + error.what(), goal, std::nullopt);
    }
  }

  // Behind one shared address: the attacker's own account from the victim's
  // address, then guesses at the victim's id from beside it.
  const std::string shared = "127.0.7.1";
  const std::string own_figure = "L11 The victim's logins refused, of 15 (one every 2 s), while 9 connections from "
                                 "its address check the attacker's own account back to back";
  settle();
  try {
    const BotnetOutcome outcome =
        HonestLoginsBesideBotnet(options, 9, [&](int) { return shared; }, own_text, shared, 15);
    const int refused = 15 - outcome.honest_true;
    report.AddAbuse(own_figure, "13 of 15", std::to_string(refused) + " of 15", "<= 1", refused <= 1);
  } catch (const std::exception& error) {
    report.AddAbuse(own_figure, "13 of 15", std::string("failed: ") + error.what(), "<= 1", std::nullopt);
  }
  const std::string guess_figure = "L12 Guesses at the victim's id looked up in a minute, 8 connections from the "
                                   "victim's address guessing back to back while the victim logs in every 2 s";
  settle();
  try {
    const std::string beside = "127.0.7.2";
    const ServerLog log(options.server_pid);
    const std::uintmax_t from = log.End();
    const BotnetOutcome outcome =
        HonestLoginsBesideBotnet(options, 8, [&](int) { return beside; }, "", beside, 29);  // a minute
    const std::uintmax_t to = log.Settle();
    const long verified = log.Count(from, to, Verified(beside, options.login_id));
    const bool left_out = log.Count(from, to, LeftOut(beside)) > 0;
    report.AddFigure(kScenario, kPath, "L12 shared address: the victim's logins TRUE",
                     std::to_string(outcome.honest_true) + " of 29");
    report.AddAbuse(guess_figure, "57 in 70 s",
                    std::to_string(verified) + LowerBoundNote(left_out),
                    "<= " + Fixed(kMaxVerifiedPerMinute, 0), verified <= kMaxVerifiedPerMinute);
  } catch (const std::exception& error) {
    report.AddAbuse(guess_figure, "57 in 70 s", std::string("failed: ") + error.what(),
                    "<= " + Fixed(kMaxVerifiedPerMinute, 0), std::nullopt);
  }
}
}  // namespace

void RunLoginAttacks(const BenchOptions& options, Report& report, const std::function<void()>& settle) {
  RunBurst(options, report);
  settle();
  RunOwnAccount(options, report);
  settle();
  RunHonestBesideCrowd(options, report);
  settle();
  RunClearText(options, report);
  RunBotnetLogins(options, report, settle);
}

}  // namespace tarn::bench
