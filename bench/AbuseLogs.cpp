// The abuse scenario's attacks on the operator log:
//   12 log lines a second that one flooding address causes, for three floods:
//     control events to a room without a list (4 connections), file states
//     (2006) from a host, connect/close churn. Counted in the log file that
//     scripts/bench.sh gives the server (its standard output), after a
//     warm-up in which the address spends its burst;
//   13 the RSS of a server of our own whose standard output is a pipe that
//     nobody reads, during a 15 s flood of file states from many addresses,
//     on the defaults and with the per-address budget off (the log queue's
//     bound alone).
//
//   127.0.4.1 .. .3     the one-address floods
//   127.0.3.x           the many addresses of the stalled-output flood
#include "AbuseLogs.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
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

// The figures measured before the log had its bounds.
const std::string kBeforeEvents = "350,908 (4 connections)";
const std::string kBeforeStates = "3.36 million";
const std::string kBeforeChurn = "18,172";
const std::string kBeforeStalled = "25 -> 1,062 in 40 s, climbing";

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
}

}  // namespace tarn::bench
