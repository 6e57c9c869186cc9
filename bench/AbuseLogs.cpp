// The abuse scenario's attacks on the operator log:
//   12 log lines a second that one flooding address causes, for three floods:
//     control events to a room without a list (4 connections), file states
//     (2006) from a host, connect/close churn. Counted in the log file that
//     scripts/bench.sh gives the server (its standard output), after a
//     warm-up in which the address spends its burst;
//   13 the RSS of a server of our own whose standard output is a pipe that
//     nobody reads, during a 15 s flood of file states from many addresses,
//     on the defaults and with the per-address budget off (the log queue's
//     bound alone);
//   14 the log lines a second in all that 1,000 addresses cause, each a host
//     sending file states, on a Tarn_Server of our own (its log a file), and
//     which lines of an honest pair that meets meanwhile the log keeps.
//
//   127.0.4.1 .. .3     the one-address floods
//   127.0.3.x           the many addresses of the stalled-output flood
//   127.B.C.1           the 1,000 addresses of the flood in all: B from 2 to
//                       251, C from 1 to 4 (a /24 each; loopback has only
//                       256 blocks of /16)
//   127.1.0.100         the honest pair beside them
#include "AbuseLogs.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Abuse.h"
#include "ControlProtocol.h"
#include "OwnServer.h"
#include "ProcessProbe.h"
#include "Scenarios.h"
#include "ServerPeer.h"

namespace tarn::bench {
namespace {

using namespace tarn::control;
using Clock = std::chrono::steady_clock;

const std::string kScenario = "6 Abuse, default settings";
const std::string kPath = "Tarn_Server";

constexpr auto kWarmUp = std::chrono::seconds(3);
constexpr auto kCounted = std::chrono::seconds(10);
constexpr double kMaxLinesPerSecond = 50;
constexpr int kEmptyRoom = 98;   // nobody hosts it
constexpr int kFloodRoom = 97;   // the file-state host's own
constexpr int kEventBatch = 64;  // control events sent before their answers are read
constexpr int kStateBatch = 4096;

constexpr auto kStalledFlood = std::chrono::seconds(15);
constexpr int kStalledAddresses = 64;
constexpr long kMaxGrowthKib = 64 * 1024;

constexpr int kCrowdAddresses = 1000;
constexpr int kCrowdBlocks = 250;  // 127.2 to 127.251
constexpr int kCrowdStatesPerTurn = 8;
constexpr auto kCrowdTurn = std::chrono::milliseconds(100);  // 80 file states a second per address
constexpr auto kCrowdCounted = std::chrono::seconds(10);
constexpr auto kCrowdBurstWithin = std::chrono::seconds(60);  // for the ceiling's burst to be spent
constexpr auto kPairAfter = std::chrono::seconds(4);  // into the counted part
constexpr auto kViewerGone = std::chrono::seconds(1);
constexpr auto kLogFlush = std::chrono::seconds(2);
constexpr double kMaxLinesInAll = 250;
const std::string kPairAddress = "127.1.0.100";
const std::string kCeilingSummary = "전체 초당";  // in the ceiling's summary line
constexpr int kPairRoom = 99;
constexpr int kCrowdRooms = 90;  // rooms 1 to 90: none is the pair's

// The figures measured before the log had its bounds.
const std::string kBeforeEvents = "350,908 (4 connections)";
const std::string kBeforeStates = "3.36 million";
const std::string kBeforeChurn = "18,172";
const std::string kBeforeStalled = "25 -> 1,062 in 40 s, climbing";
const std::string kBeforeCeiling = "20,934 (3,939 from 200 addresses)";

void AppendInt(std::vector<std::uint8_t>& bytes, std::int32_t value) {
  const auto v = static_cast<std::uint32_t>(value);
  bytes.insert(bytes.end(), {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
                             static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)});
}

// `count` messages of four integers: code, three parameters.
std::vector<std::uint8_t> FourIntMessages(std::int32_t code, int count) {
  std::vector<std::uint8_t> bytes;
  for (int i = 0; i < count; ++i) {
    for (std::int32_t value : {code, i, 0, 0}) AppendInt(bytes, value);
  }
  return bytes;
}

// A host of `room` from `address` that sends file states until `stop`.
void SendFileStates(int port, const std::string& address, int room, const std::atomic<bool>& stop,
                    std::atomic<long>& sent) {
  ServerPeer host(port, 4096, address);
  host.ExpectWelcome();
  host.Join(room, true);
  host.WaitUntilHandled();
  const std::vector<std::uint8_t> states = FourIntMessages(CMD_FILE_STATE, kStateBatch);
  while (!stop.load()) {
    SendBytes(host.socket(), states);
    sent.fetch_add(kStateBatch);
  }
}

// A viewer of a room without a list from `address` that sends control
// events, reading the stop notice each one gets, until `stop`.
void SendEventsWithoutList(int port, const std::string& address, const std::atomic<bool>& stop,
                           std::atomic<long>& sent) {
  ServerPeer viewer(port, 64 * 1024, address);
  viewer.ExpectWelcome();
  viewer.Join(kEmptyRoom, false);
  viewer.WaitUntilHandled();
  const std::vector<std::uint8_t> events = FourIntMessages(CMD_CONTROL_EVENT_FIRST + 2, kEventBatch);
  while (!stop.load()) {
    SendBytes(viewer.socket(), events);
    viewer.reader().Consume(kEventBatch * 12, [](const std::uint8_t*, std::size_t) {});
    sent.fetch_add(kEventBatch);
  }
}

// Connections from `address` opened and closed at once until `stop`.
void ChurnConnections(int port, const std::string& address, const std::atomic<bool>& stop, std::atomic<long>& sent) {
  const linger reset{.l_onoff = 1, .l_linger = 0};  // no TIME_WAIT left behind: the ports last
  while (!stop.load()) {
    Socket socket = ConnectLoopback(port, address);
    ::setsockopt(socket.fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    socket.Close();
    sent.fetch_add(1);
  }
}

// Runs `threads` floods, each `flood(stop, sent)`, until `stop` is set by
// the caller's `measure`; returns what `measure` returns. A flood that fails
// ends quietly (the server may end its connection); its count stays.
template <class Measure>
auto RunFlood(int threads, const std::function<void(const std::atomic<bool>&, std::atomic<long>&)>& flood,
              std::atomic<long>& sent, Measure&& measure) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> running;
  struct Joiner {
    std::atomic<bool>& stop;
    std::vector<std::thread>& running;
    ~Joiner() {
      stop.store(true);
      for (auto& thread : running) thread.join();
    }
  } joiner{stop, running};
  for (int t = 0; t < threads; ++t) {
    running.emplace_back([&] {
      try {
        flood(stop, sent);
      } catch (const std::exception&) {
      }
    });
  }
  return measure();
}

// The lines of the file that process `pid` writes its standard output to.
class LogFile {
 public:
  explicit LogFile(int pid) {
    std::error_code error;
    path_ = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/fd/1", error);
    if (error || !std::filesystem::is_regular_file(path_)) {
      throw std::runtime_error("the server's standard output is not a file");
    }
  }
  // The lines written so far.
  long Lines() const {
    std::ifstream file(path_, std::ios::binary);
    long lines = 0;
    char buffer[64 * 1024];
    while (file.read(buffer, sizeof buffer) || file.gcount() > 0) {
      for (std::streamsize i = 0; i < file.gcount(); ++i) lines += buffer[i] == '\n' ? 1 : 0;
    }
    return lines;
  }

 private:
  std::filesystem::path path_;
};

struct FloodRate {
  long burst_lines = 0;    // in the warm-up
  long counted_lines = 0;  // after it
  long messages = 0;       // sent (connections for the churn) in all
  double per_second = 0;
};

FloodRate MeasureLogRate(const BenchOptions& options, int threads,
                         const std::function<void(const std::atomic<bool>&, std::atomic<long>&)>& flood) {
  const LogFile log(options.server_pid);
  std::atomic<long> sent{0};
  FloodRate rate;
  const long start_lines = log.Lines();
  RunFlood(threads, flood, sent, [&] {
    std::this_thread::sleep_for(kWarmUp);
    const long warm_lines = log.Lines();
    std::this_thread::sleep_for(kCounted);
    const long end_lines = log.Lines();
    rate.burst_lines = warm_lines - start_lines;
    rate.counted_lines = end_lines - warm_lines;
    return 0;
  });
  rate.messages = sent.load();
  rate.per_second = static_cast<double>(rate.counted_lines) / std::chrono::duration<double>(kCounted).count();
  return rate;
}

void ReportLogRate(const BenchOptions& options, Report& report, const std::string& what, const std::string& before,
                   int threads, const std::function<void(const std::atomic<bool>&, std::atomic<long>&)>& flood) {
  const std::string figure = "12 Log lines a second caused by one address: " + what + " (counted for " +
                             std::to_string(kCounted.count()) + " s after " + std::to_string(kWarmUp.count()) +
                             " s of flood)";
  const std::string goal = "<= " + Fixed(kMaxLinesPerSecond, 0);
  std::cerr << "bench: abuse, log flood: " << what << "\n";
  try {
    const FloodRate rate = MeasureLogRate(options, threads, flood);
    report.AddFigure(kScenario, kPath, "log flood, " + what + ": lines in the first " +
                                           std::to_string(kWarmUp.count()) + " s / then a second / messages sent",
                     std::to_string(rate.burst_lines) + " / " + Fixed(rate.per_second, 1) + " / " +
                         std::to_string(rate.messages));
    report.AddAbuse(figure, before, Fixed(rate.per_second, 1), goal, rate.per_second <= kMaxLinesPerSecond);
  } catch (const std::exception& error) {
    report.AddAbuse(figure, before, std::string("failed: ") + error.what(), goal, std::nullopt);
  }
}

// A Tarn_Server of our own whose standard output is a pipe that we hold
// open and never read. Stopped and its folder removed when it goes.
class StalledOutputServer {
 public:
  StalledOutputServer(const std::string& program, const std::vector<std::string>& settings) {
    std::string pattern = (std::filesystem::temp_directory_path() / "tarn-stalled-log.XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a folder for a server");
    folder_ = pattern;
    port_ = PickFreePort();
    const std::string config = folder_ + "/Tarnwick.conf";
    {
      std::ofstream file(config);
      file << "[General]\nSERVER_PORT=" << port_ << "\nDATABASE=" << folder_ << "/Remote.db\n";
      for (const auto& line : settings) file << line << "\n";
    }
    int ends[2];
    if (::pipe(ends) != 0) throw std::runtime_error("cannot make a pipe");
    read_end_ = ends[0];
    const std::string errors = folder_ + "/stderr.log";
    std::vector<std::string> args = {program, "--headless", "--config", config};
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);
      if (::chdir(folder_.c_str()) != 0) ::_exit(127);
      const int null_fd = ::open("/dev/null", O_RDONLY);
      const int error_fd = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(null_fd, STDIN_FILENO);
      ::dup2(ends[1], STDOUT_FILENO);
      ::dup2(error_fd, STDERR_FILENO);
      ::close(ends[0]);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(ends[1]);
    if (pid_ < 0 || !WaitForListener(port_, std::chrono::seconds(15))) {
      Stop();
      throw std::runtime_error("the server with an unread standard output did not start");
    }
  }
  ~StalledOutputServer() { Stop(); }
  StalledOutputServer(const StalledOutputServer&) = delete;
  StalledOutputServer& operator=(const StalledOutputServer&) = delete;

  int port() const { return port_; }
  int pid() const { return pid_; }
  // The bytes waiting unread in the pipe.
  long Unread() const {
    int bytes = 0;
    return ::ioctl(read_end_, FIONREAD, &bytes) == 0 ? bytes : -1;
  }

 private:
  void Stop() {
    if (read_end_ >= 0) ::close(read_end_);  // a writer blocked on the pipe gets an error now
    read_end_ = -1;
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    std::error_code ignored;
    if (!folder_.empty()) std::filesystem::remove_all(folder_, ignored);
  }

  std::string folder_;
  int port_ = 0;
  pid_t pid_ = -1;
  int read_end_ = -1;
};

void ReportStalledOutput(const BenchOptions& options, Report& report, const std::string& what,
                         const std::vector<std::string>& settings) {
  const std::string figure = "13 Server RSS, MiB, standard output not read, " + std::to_string(kStalledFlood.count()) +
                             " s of file states from " + std::to_string(kStalledAddresses) + " addresses, " + what;
  const std::string goal = "growth <= " + std::to_string(kMaxGrowthKib / 1024);
  std::cerr << "bench: abuse, log flood with standard output not read, " << what << "\n";
  try {
    StalledOutputServer server(ProgramOf(options.server_pid), settings);
    const std::optional<long> before = StatusField(server.pid(), "VmRSS");
    const bool peak_reset = ResetPeakRss(server.pid());
    std::atomic<long> sent{0};
    std::atomic<int> next_address{0};
    const auto flood = [&](const std::atomic<bool>& stop, std::atomic<long>& count) {
      const int index = next_address.fetch_add(1);
      const std::string address = "127.0.3." + std::to_string(index + 1);
      SendFileStates(server.port(), address, 1 + index, stop, count);
    };
    const auto [after, peak] = RunFlood(kStalledAddresses, flood, sent, [&] {
      std::this_thread::sleep_for(kStalledFlood);
      return std::pair{StatusField(server.pid(), "VmRSS"), StatusField(server.pid(), "VmHWM")};
    });
    const auto mib = [](const std::optional<long>& kib) {
      return kib ? Fixed(static_cast<double>(*kib) / 1024, 1) : std::string("unknown");
    };
    report.AddFigure(kScenario, kPath,
                     "unread output, " + what + ": RSS before / after / peak (VmHWM" +
                         (peak_reset ? "" : " since start") + "), MiB; file states sent; pipe unread, KiB",
                     mib(before) + " / " + mib(after) + " / " + mib(peak) + "; " + std::to_string(sent.load()) +
                         "; " + std::to_string(server.Unread() / 1024));
    std::optional<bool> met;
    std::optional<long> highest = peak_reset ? peak : after;
    if (before && highest) met = *highest - *before <= kMaxGrowthKib;
    report.AddAbuse(figure, kBeforeStalled, mib(before) + " -> " + mib(highest), goal, met);
  } catch (const std::exception& error) {
    report.AddAbuse(figure, kBeforeStalled, std::string("failed: ") + error.what(), goal, std::nullopt);
  }
}

// The lines in `text`.
long LinesIn(const std::string& text) { return static_cast<long>(std::count(text.begin(), text.end(), '\n')); }

// The lines of an honest pair's meeting that the log keeps whatever the
// ceiling: those about its seats (joins, leaves, the ends of seated
// connections). The room lines name the room and not the address, so the
// pair meets in a room that no flooding host names.
struct PairLines {
  int found = 0;
  int expected = 0;
  std::string missing;
  int connect_lines = 0;  // "A 접속 성공": not a seat's line, held to the ceiling
};

PairLines FindPairLines(const std::string& log, const std::string& address, int room) {
  const std::string r = std::to_string(room);
  const std::vector<std::string> wanted = {r + " 번방 원격 대기 시작",
                                           r + " 번방 원격 제어 시작(1)",
                                           r + " 번방 원격 제어 종료(0)",
                                           r + " 번방 원격 제어 쓰레드 하나 닫음",
                                           r + " 번방 원격 대기 종료",
                                           address + " 접속 종료",
                                           address + " 접속 종료"};
  std::vector<std::string> lines;
  std::size_t from = 0;
  while (from < log.size()) {
    const std::size_t end = std::min(log.find('\n', from), log.size());
    lines.push_back(log.substr(from, end - from));
    from = end + 1;
  }
  PairLines result;
  result.expected = static_cast<int>(wanted.size());
  for (const std::string& part : wanted) {
    const auto match = std::find_if(lines.begin(), lines.end(),
                                    [&](const std::string& line) { return line.find(part) != std::string::npos; });
    if (match == lines.end()) {
      result.missing += (result.missing.empty() ? "" : ", ") + part;
      continue;
    }
    ++result.found;
    lines.erase(match);  // the second "접속 종료" needs a line of its own
  }
  const std::string connect = address + " 접속 성공";
  result.connect_lines = static_cast<int>(std::count_if(
      lines.begin(), lines.end(), [&](const std::string& line) { return line.find(connect) != std::string::npos; }));
  return result;
}

// An honest host and viewer meet in `room`, the host is told, the viewer
// leaves, then the host. (The stop of the screen that the viewer's leave
// causes goes to the earliest connection that claimed the room as host,
// which may be a flooding one: the host does not wait for it.)
void MeetAndLeave(int port, int room) {
  ServerPeer host(port, 64 * 1024, kPairAddress);
  host.ExpectWelcome();
  host.Join(room, true);
  host.WaitUntilHandled();
  {
    ServerPeer viewer(port, 64 * 1024, kPairAddress);
    viewer.ExpectWelcome();
    viewer.Join(room, false);
    host.ExpectHeader(CMD_VIEWER_JOINED);
  }
  std::this_thread::sleep_for(kViewerGone);
}

struct CeilingOutcome {
  int hosts = 0;  // flooding hosts connected and joined
  std::optional<double> burst_spent_s;  // from the flood's start to the ceiling's first summary
  long warm_up_lines = 0;
  long counted_lines = 0;
  double per_second = 0;
  long states_sent = 0;
  std::string pair_error;
  PairLines pair;
  long summaries = 0;  // "전체 초당" summary lines in the counted part
};

CeilingOutcome FloodFromManyAddresses(const std::string& program) {
  OwnServer server(program, {});
  CeilingOutcome outcome;
  std::vector<std::unique_ptr<ServerPeer>> hosts;
  for (int i = 0; i < kCrowdAddresses; ++i) {
    const std::string address =
        "127." + std::to_string(2 + i % kCrowdBlocks) + "." + std::to_string(1 + i / kCrowdBlocks) + ".1";
    try {
      auto host = std::make_unique<ServerPeer>(server.port(), 4096, address);
      host->ExpectWelcome();
      host->Join(1 + i % kCrowdRooms, true);
      hosts.push_back(std::move(host));
    } catch (const std::exception&) {
      // Counted: fewer hosts.
    }
  }
  outcome.hosts = static_cast<int>(hosts.size());
  const std::vector<std::uint8_t> states = FourIntMessages(CMD_FILE_STATE, kCrowdStatesPerTurn);
  std::atomic<bool> stop{false};
  std::atomic<long> sent{0};
  std::thread flooding([&] {
    while (!stop.load()) {
      const auto turn_end = Clock::now() + kCrowdTurn;
      for (const auto& host : hosts) {
        // What the socket does not take now is left out: the flood only needs
        // to stay above every address's budget.
        if (::send(host->socket().fd(), states.data(), states.size(), MSG_DONTWAIT | MSG_NOSIGNAL) ==
            static_cast<ssize_t>(states.size())) {
          sent.fetch_add(kCrowdStatesPerTurn);
        }
      }
      std::this_thread::sleep_until(turn_end);
    }
  });
  struct Stopper {
    std::atomic<bool>& stop;
    std::thread& thread;
    ~Stopper() {
      stop.store(true);
      if (thread.joinable()) thread.join();
    }
  } stopper{stop, flooding};

  // Counted once the ceiling's burst is spent: from its first summary line.
  const long start_lines = LinesIn(server.Log());
  const auto flood_start = Clock::now();
  std::string warm_log = server.Log();
  while (warm_log.find(kCeilingSummary) == std::string::npos && Clock::now() < flood_start + kCrowdBurstWithin) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    warm_log = server.Log();
  }
  if (warm_log.find(kCeilingSummary) != std::string::npos) {
    outcome.burst_spent_s = std::chrono::duration<double>(Clock::now() - flood_start).count();
  }
  const long warm_lines = LinesIn(warm_log);
  const auto counted_end = Clock::now() + kCrowdCounted;
  std::this_thread::sleep_for(kPairAfter);
  try {
    MeetAndLeave(server.port(), kPairRoom);
  } catch (const std::exception& error) {
    outcome.pair_error = error.what();
  }
  std::this_thread::sleep_until(counted_end);
  const std::string end_log = server.Log();
  const long end_lines = LinesIn(end_log);
  stop.store(true);
  flooding.join();
  outcome.states_sent = sent.load();
  outcome.warm_up_lines = warm_lines - start_lines;
  outcome.counted_lines = end_lines - warm_lines;
  outcome.per_second =
      static_cast<double>(outcome.counted_lines) / std::chrono::duration<double>(kCrowdCounted).count();
  const std::string counted_part = end_log.substr(std::min(warm_log.size(), end_log.size()));
  for (std::size_t at = counted_part.find(kCeilingSummary); at != std::string::npos;
       at = counted_part.find(kCeilingSummary, at + 1)) {
    ++outcome.summaries;
  }
  hosts.clear();  // their ends are logged too; the pair's lines are all in by now
  std::this_thread::sleep_for(kLogFlush);
  outcome.pair = FindPairLines(server.Log(), kPairAddress, kPairRoom);
  return outcome;
}

void ReportLogCeiling(const BenchOptions& options, Report& report) {
  const std::string figure = "14 Log lines a second in all caused by " + std::to_string(kCrowdAddresses) +
                             " addresses (each a /24 of its own, spread over " + std::to_string(kCrowdBlocks) +
                             " /16 blocks), each a host sending file states (counted for " +
                             std::to_string(kCrowdCounted.count()) +
                             " s once the ceiling's burst is spent); the lines of an honest pair meeting meanwhile";
  // The pair's connect lines come before its seats and are held to the
  // ceiling like any other; the goal asks for the lines of its seats.
  const std::string goal =
      "<= " + Fixed(kMaxLinesInAll, 0) + ", the pair's seat lines (joins, leaves, ends) all logged";
  std::cerr << "bench: abuse, log flood from " << kCrowdAddresses << " addresses\n";
  try {
    const CeilingOutcome outcome = FloodFromManyAddresses(ProgramOf(options.server_pid));
    report.AddFigure(kScenario, kPath,
                     "log flood from many addresses: hosts / s until the ceiling's burst was spent / lines in them / "
                     "then a second / file states sent",
                     std::to_string(outcome.hosts) + " / " +
                         (outcome.burst_spent_s ? Fixed(*outcome.burst_spent_s, 1) : std::string("never")) + " / " +
                         std::to_string(outcome.warm_up_lines) + " / " + Fixed(outcome.per_second, 1) + " / " +
                         std::to_string(outcome.states_sent));
    report.AddFigure(kScenario, kPath, "log flood from many addresses: summary lines (전체 초당) counted",
                     std::to_string(outcome.summaries));
    const PairLines& pair = outcome.pair;
    std::string pair_text = std::to_string(pair.found) + " of " + std::to_string(pair.expected) +
                            " lines of its seats (connect lines " + std::to_string(pair.connect_lines) + " of 2)";
    if (!pair.missing.empty()) pair_text += ", missing: " + pair.missing;
    if (!outcome.pair_error.empty()) pair_text = "the pair failed: " + outcome.pair_error + "; " + pair_text;
    report.AddFigure(kScenario, kPath, "log flood from many addresses: the honest pair's lines", pair_text);
    const bool pair_whole = outcome.pair_error.empty() && pair.found == pair.expected;
    std::optional<bool> met;
    if (outcome.hosts == kCrowdAddresses) met = outcome.per_second <= kMaxLinesInAll && pair_whole;
    std::string now = Fixed(outcome.per_second, 1) + "; pair " + pair_text;
    if (outcome.hosts != kCrowdAddresses) now += " (only " + std::to_string(outcome.hosts) + " hosts)";
    report.AddAbuse(figure, kBeforeCeiling, now, goal, met);
  } catch (const std::exception& error) {
    report.AddAbuse(figure, kBeforeCeiling, std::string("failed: ") + error.what(), goal, std::nullopt);
  }
}

}  // namespace

void RunLogFloods(const BenchOptions& options, Report& report) {
  const int port = options.server_port;
  ReportLogRate(options, report, "control events to a room without a list", kBeforeEvents, 4,
                [port](const std::atomic<bool>& stop, std::atomic<long>& sent) {
                  SendEventsWithoutList(port, "127.0.4.1", stop, sent);
                });
  ReportLogRate(options, report, "file states (2006) from a host", kBeforeStates, 1,
                [port](const std::atomic<bool>& stop, std::atomic<long>& sent) {
                  SendFileStates(port, "127.0.4.2", kFloodRoom, stop, sent);
                });
  ReportLogRate(options, report, "connect/close churn", kBeforeChurn, 1,
                [port](const std::atomic<bool>& stop, std::atomic<long>& sent) {
                  ChurnConnections(port, "127.0.4.3", stop, sent);
                });
  ReportStalledOutput(options, report, "defaults", {});
  ReportStalledOutput(options, report, "LOG_LINES_PER_SECOND=0 (the queue's bound alone)",
                      {"LOG_LINES_PER_SECOND=0"});
  ReportLogCeiling(options, report);
}

}  // namespace tarn::bench
