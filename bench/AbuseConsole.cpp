// The attack on the browser console (AbuseConsole.h). Played on the program
// under test and, when the run has a baseline (--baseline), on the
// baseline's program too: its figures are the row's "before".
#include "AbuseConsole.h"

#include <dirent.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ControlProtocol.h"
#include "HostFrames.h"
#include "Latency.h"
#include "LoopbackSocket.h"
#include "OwnServer.h"
#include "Payloads.h"
#include "ProcessProbe.h"
#include "Reopener.h"
#include "ServerPeer.h"
#include "TimedTries.h"
#include "wire/Bytes.h"

namespace tarn::bench {
namespace {

const std::string kScenario = "6 Abuse, default settings";
const std::string kPath = "Tarn_Server";

constexpr int kBotAddresses = 400;  // 127.(20 + i % 200).(250 + i / 200).1
constexpr int kFlooders = 48;       // sign-ins under way at once
constexpr int kSlowHeads = 100;     // 127.(20 + i).252.1
const std::string kOperatorAddress = "127.0.0.1";
const std::string kRoomAddress = "127.0.0.2";
const std::string kAccount = "operator";
const std::string kPassword = "operator-bench-password";
constexpr int kTries = 5;
constexpr auto kBetweenTries = std::chrono::seconds(1);
constexpr auto kWarmUp = std::chrono::seconds(3);  // the flood fills the queue first
constexpr auto kAnswerWait = std::chrono::seconds(20);
constexpr int kSignInAttempts = 10;  // a 503 is tried again after its Retry-After
constexpr double kSignInGoalMs = 1000;
constexpr double kPageGoalMs = 100;
constexpr int kRelayFrames = 200;
constexpr std::size_t kFrameBytes = 1024;
constexpr std::size_t kRoomBufferBytes = 64 * 1024;
constexpr int kRoom = 9;
constexpr auto kListenWait = std::chrono::seconds(15);
const std::string kHalfAHead = "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";

std::string BotAddress(int index) {
  return "127." + std::to_string(20 + index % 200) + "." + std::to_string(250 + index / 200) + ".1";
}

// One request's answer: its status, its bytes and how long it took from the
// connect.
struct Answer {
  int status = 0;
  std::string bytes;
  double ms = 0;
};

// Sends `request` from `source` and reads the answer to the server's close
// or, with `first_event`, to the end of a stream's first event. Throws
// std::runtime_error on a reset, a time-out or a connect that fails.
Answer Exchange(int port, const std::string& source, const std::string& request, bool first_event = false) {
  const auto start = Clock::now();
  const Socket socket = ConnectLoopback(port, source);
  const timeval wait{static_cast<time_t>(kAnswerWait.count()), 0};
  ::setsockopt(socket.fd(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  SendBytes(socket, AsBytes(request));
  Answer answer;
  char buffer[16384];
  for (;;) {
    if (first_event) {
      const std::size_t body = answer.bytes.find("\r\n\r\n");
      if (body != std::string::npos && answer.bytes.find("\n\n", body + 4) != std::string::npos) break;
    }
    const ssize_t got = ::recv(socket.fd(), buffer, sizeof buffer, 0);
    if (got == 0) break;
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) throw std::runtime_error("no answer within 20 s");
    if (got < 0) throw std::runtime_error(std::string("reading the answer: ") + std::strerror(errno));
    answer.bytes.append(buffer, static_cast<std::size_t>(got));
  }
  answer.ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  if (answer.bytes.size() < 12 || !answer.bytes.starts_with("HTTP/1.1 ")) throw std::runtime_error("no HTTP answer");
  answer.status = std::stoi(answer.bytes.substr(9, 3));
  return answer;
}

std::string SignInRequest(const std::string& password) {
  const std::string body = "name=" + kAccount + "&password=" + password;
  return "POST /api/signin HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
         "Content-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The sign-in flood: kFlooders threads, each sending the next sign-in from
// the botnet's next address as soon as its last was answered.
class SignInFlood {
 public:
  explicit SignInFlood(int port) {
    for (int i = 0; i < kFlooders; ++i) {
      threads_.emplace_back([this, port, i] {
        for (int next = i; !stop_; next += kFlooders) {
          try {
            const Answer answer = Exchange(port, BotAddress(next % kBotAddresses), SignInRequest("wrong"));
            Count(answer.status);
          } catch (const std::exception&) {
            ++failed_;
          }
        }
      });
    }
  }
  ~SignInFlood() { Stop(); }
  void Stop() {
    stop_ = true;
    for (std::thread& thread : threads_) {
      if (thread.joinable()) thread.join();
    }
  }
  // "401: N, 429: N, 503: N, other: N, no answer: N".
  std::string Counts() const {
    return "401 " + std::to_string(refused_) + ", 429 " + std::to_string(penalised_) + ", 503 " +
           std::to_string(busy_) + ", other " + std::to_string(other_) + ", no answer " + std::to_string(failed_);
  }

 private:
  void Count(int status) {
    (status == 401 ? refused_ : status == 429 ? penalised_ : status == 503 ? busy_ : other_)++;
  }
  std::atomic<bool> stop_{false};
  std::atomic<long> refused_{0}, penalised_{0}, busy_{0}, other_{0}, failed_{0};
  std::vector<std::thread> threads_;
};

// The unfinished heads, each opened again when the console ends it.
class SlowHeads {
 public:
  explicit SlowHeads(int port) : port_(port) {
    for (int i = 0; i < kSlowHeads; ++i) sockets_.push_back(OpenOne(i));
    reopener_.Start();
  }
  ~SlowHeads() { reopener_.Stop(); }
  long reopened() const { return reopener_.reopened(); }

 private:
  Socket OpenOne(std::size_t i) {
    try {
      Socket socket = ConnectLoopback(port_, "127." + std::to_string(20 + i) + ".252.1");
      SendBytes(socket, AsBytes(kHalfAHead));
      return socket;
    } catch (const std::exception&) {
      return Socket();
    }
  }
  const int port_;
  std::vector<Socket> sockets_;
  Reopener reopener_{sockets_, [this](std::size_t i) { return OpenOne(i); }};
};

// CPU seconds of each thread of `pid` and its name.
struct ThreadCpu {
  std::string name;
  double seconds = 0;
};
std::map<int, ThreadCpu> ThreadsCpu(int pid) {
  std::map<int, ThreadCpu> threads;
  const std::string folder = "/proc/" + std::to_string(pid) + "/task";
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    std::ifstream file(entry.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const std::size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string field;
    double utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
      if (i == 14) utime = std::stod(field);
      if (i == 15) stime = std::stod(field);
    }
    threads[std::stoi(entry.path().filename().string())] = {stat.substr(open + 1, close - open - 1),
                                                            (utime + stime) / tick};
  }
  return threads;
}

// The console's thread's CPU between two looks ("tarn-http"; else the
// busiest thread, so named), and the sign-in threads' ("tarn-signin").
std::string ConsoleThreadsCpu(const std::map<int, ThreadCpu>& before, const std::map<int, ThreadCpu>& after) {
  double listener = -1, sign_ins = 0, busiest = 0;
  for (const auto& [tid, now] : after) {
    const auto found = before.find(tid);
    const double used = now.seconds - (found == before.end() ? 0 : found->second.seconds);
    if (now.name == "tarn-http") listener = std::max(listener, 0.0) + used;
    if (now.name == "tarn-signin") sign_ins += used;
    busiest = std::max(busiest, used);
  }
  if (listener < 0) return "busiest thread " + Fixed(busiest, 2) + " (no thread named tarn-http)";
  return "tarn-http " + Fixed(listener, 2) + ", tarn-signin " + Fixed(sign_ins, 2);
}

// A host's frames to its viewer through the relay, one at a time: each
// frame's time from its send to its last byte read, in microseconds.
LatencySummary RelayFrames(int port) {
  const PayloadSet payloads(1, kFrameBytes, 7);
  ServerRoom room(port, kRoom, 1, kRoomBufferBytes, kRoomBufferBytes, kRoomAddress);
  std::vector<double> samples;
  for (std::int32_t sequence = 0; sequence < kRelayFrames; ++sequence) {
    const auto start = Clock::now();
    room.host.Send(OutFrame({control::CMD_HOST_BROADCAST_B, sequence, static_cast<std::int32_t>(kFrameBytes)},
                            payloads.For(sequence)));
    ReceiveHostFrame(room.viewers[0], payloads, sequence);
    samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  return Summarize(std::move(samples));
}

struct Outcome {
  TimedTries sign_ins, status_pages, streams;
  int sign_in_attempts = 0;
  std::string flood;
  long reopened = 0;
  std::string console_cpu;
  std::optional<double> server_cpu;
  double attack_seconds = 0;
  LatencySummary relay_before, relay_during;
};

// The account, in an accounts file of the run's own.
void AddAccount(const std::string& program, const std::string& folder, const std::string& accounts) {
  const std::string config = folder + "/accounts.conf";
  std::ofstream(config) << "[General]\nCONSOLE_ACCOUNTS=" << accounts << "\n";
  const std::string command = "'" + program + "' console add " + kAccount + " --role admin --config '" + config +
                              "' >/dev/null 2>&1";
  FILE* pipe = ::popen(command.c_str(), "w");
  if (pipe == nullptr) throw std::runtime_error("cannot run " + program + " console add");
  std::fputs((kPassword + "\n").c_str(), pipe);
  if (::pclose(pipe) != 0) throw std::runtime_error(program + " console add failed");
}

// One operator's try: signs in (again after a 503's Retry-After), loads 상태
// and opens the rooms' stream.
void OperatorTry(int port, Outcome& outcome) {
  std::string cookie;
  outcome.sign_ins.Run(kSignInGoalMs, [&] {
    const auto start = Clock::now();
    for (int attempt = 1; attempt <= kSignInAttempts; ++attempt) {
      ++outcome.sign_in_attempts;
      const Answer answer = Exchange(port, kOperatorAddress, SignInRequest(kPassword));
      if (answer.status == 200) {
        const std::size_t at = answer.bytes.find("tarn_console=");
        cookie = answer.bytes.substr(at, answer.bytes.find(';', at) - at);
        return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      }
      if (answer.status != 503) throw std::runtime_error("answered " + std::to_string(answer.status));
      const std::size_t retry = answer.bytes.find("Retry-After: ");
      std::this_thread::sleep_for(std::chrono::seconds(retry == std::string::npos ? 1 : std::stoi(answer.bytes.substr(retry + 13))));
    }
    throw std::runtime_error("503 every time");
  });
  const auto page = [&](TimedTries& tries, const std::string& path, bool stream) {
    tries.Run(kPageGoalMs, [&] {
      if (cookie.empty()) throw std::runtime_error("not signed in");
      const Answer answer =
          Exchange(port, kOperatorAddress, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " + cookie + "\r\n\r\n", stream);
      if (answer.status != 200) throw std::runtime_error("answered " + std::to_string(answer.status));
      return answer.ms;
    });
  };
  page(outcome.status_pages, "/api/status", false);
  page(outcome.streams, "/api/rooms/stream", true);
}

Outcome Play(const std::string& program) {
  std::string pattern = (std::filesystem::temp_directory_path() / "tarn-console-bench.XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a folder");
  struct Folder {
    std::string path;
    ~Folder() {
      std::error_code ignored;
      std::filesystem::remove_all(path, ignored);
    }
  } folder{pattern};
  const std::string accounts = folder.path + "/Console.db";
  AddAccount(program, folder.path, accounts);
  const int console_port = PickFreePort();
  OwnServer server(program, {"CONSOLE_ADDRESS=127.0.0.1:" + std::to_string(console_port),
                             "CONSOLE_ACCOUNTS=" + accounts});
  if (!WaitForListener(console_port, kListenWait)) throw std::runtime_error("the console did not listen: " + server.Log());
  Outcome outcome;
  outcome.relay_before = RelayFrames(server.port());
  const auto threads_before = ThreadsCpu(server.pid());
  const std::optional<double> cpu_before = CpuSeconds(server.pid());
  const auto start = Clock::now();
  {
    SignInFlood flood(console_port);
    SlowHeads heads(console_port);
    std::this_thread::sleep_for(kWarmUp);
    for (int trial = 0; trial < kTries; ++trial) {
      if (trial > 0) std::this_thread::sleep_for(kBetweenTries);
      OperatorTry(console_port, outcome);
    }
    outcome.relay_during = RelayFrames(server.port());
    outcome.reopened = heads.reopened();
    flood.Stop();
    outcome.flood = flood.Counts();
  }
  outcome.attack_seconds = SecondsBetween(start, Clock::now());
  const std::optional<double> cpu_after = CpuSeconds(server.pid());
  if (cpu_before && cpu_after) outcome.server_cpu = *cpu_after - *cpu_before;
  outcome.console_cpu = ConsoleThreadsCpu(threads_before, ThreadsCpu(server.pid()));
  return outcome;
}

std::string Micros(const LatencySummary& summary) {
  return Fixed(summary.p50, 0) + " / " + Fixed(summary.p99, 0) + " / " + Fixed(summary.max, 0);
}

// The figures of one play, named after `who` ("" or " (baseline REV)").
void ReportFigures(const Outcome& outcome, const std::string& who, Report& report) {
  const std::string row = "console under a botnet" + who + ": ";
  report.AddFigure(kScenario, kPath, row + "operator sign-in, ms (" + std::to_string(outcome.sign_in_attempts) +
                                         " attempts in " + std::to_string(kTries) + " tries)",
                   outcome.sign_ins.tries);
  report.AddFigure(kScenario, kPath, row + "상태 (/api/status), ms", outcome.status_pages.tries);
  report.AddFigure(kScenario, kPath, row + "rooms stream, first event, ms", outcome.streams.tries);
  report.AddFigure(kScenario, kPath, row + "flood's sign-ins answered", outcome.flood);
  report.AddFigure(kScenario, kPath, row + "unfinished heads opened again", std::to_string(outcome.reopened));
  report.AddFigure(kScenario, kPath, row + "console threads' CPU, s in " + Fixed(outcome.attack_seconds, 1) + " s",
                   outcome.console_cpu);
  report.AddFigure(kScenario, kPath, row + "server CPU, s",
                   outcome.server_cpu ? Fixed(*outcome.server_cpu, 2) : std::string("unknown"));
  report.AddFigure(kScenario, kPath, row + "relay frame p50 / p99 / max, us, before / during",
                   Micros(outcome.relay_before) + "  /  " + Micros(outcome.relay_during));
}

std::string Summary(const Outcome& outcome) {
  return "sign-in " + outcome.sign_ins.Summary(kTries, "signed in") + "; 상태 " +
         outcome.status_pages.Summary(kTries, "answered") + "; stream " + outcome.streams.Summary(kTries, "answered");
}

}  // namespace

void RunConsoleAttacks(const BenchOptions& options, Report& report) {
  const std::string figure = "C1 The operator (127.0.0.1) signs in and loads 상태 and the rooms stream, " +
                             std::to_string(kTries) + " tries, while " + std::to_string(kBotAddresses) +
                             " addresses over 200 /16s flood sign-ins with wrong passwords (" +
                             std::to_string(kFlooders) + " at once) and " + std::to_string(kSlowHeads) +
                             " more hold unfinished heads";
  const std::string goal = std::to_string(kTries) + " of " + std::to_string(kTries) + ": sign-in within " +
                           Fixed(kSignInGoalMs / 1000, 0) + " s, pages within " + Fixed(kPageGoalMs, 0) + " ms";
  std::cerr << "bench: abuse, the console under a botnet of sign-ins\n";
  std::string before = "-";
  if (options.baseline_server_pid > 0) {
    try {
      const Outcome baseline = Play(ProgramOf(options.baseline_server_pid));
      ReportFigures(baseline, " (baseline " + options.baseline_name + ")", report);
      before = Summary(baseline);
    } catch (const std::exception& error) {
      before = std::string("failed: ") + error.what();
    }
  }
  try {
    const Outcome outcome = Play(ProgramOf(options.server_pid));
    ReportFigures(outcome, "", report);
    const bool met = outcome.sign_ins.within_goal == kTries && outcome.status_pages.within_goal == kTries &&
                     outcome.streams.within_goal == kTries;
    report.AddAbuse(figure, before, Summary(outcome), goal, met);
  } catch (const std::exception& error) {
    report.AddAbuse(figure, before, std::string("failed: ") + error.what(), goal, std::nullopt);
  }
}

}  // namespace tarn::bench
