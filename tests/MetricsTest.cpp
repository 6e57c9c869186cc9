// The Prometheus endpoint over real sockets: a relay on loopback with its
// exporter on 127.0.0.1 port 0, scraped with a plain HTTP/1.0 GET before and
// after a host and a viewer (or two file-relay parties) exchange frames; the
// text is read strictly, line by line. Then requests that are not scrapes,
// clients that never finish theirs (from one address and from many, each
// socket bound to its own source address of 127.0.0.0/8), addresses the
// exporter refuses, and both programs started headless with their metrics
// settings.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <csignal>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "audit/AuditTrail.h"
#include "CapturingLogSink.h"
#include "ChildProcess.h"
#include "ControlClient.h"
#include "ControlProtocol.h"
#include "ControlRelay.h"
#include "FileClient.h"
#include "FileProtocol.h"
#include "FileRelay.h"
#include "metrics/MetricsAddress.h"
#include "metrics/MetricsExporter.h"
#include "metrics/RelayMetrics.h"
#include "metrics/RequestHead.h"
#include "PollUntil.h"
#include "StoreHealth.h"
#include "TestClient.h"
#include "UserStore.h"

namespace tarn {
namespace {

using namespace std::chrono_literals;
using namespace test;
using Labels = std::map<std::string, std::string>;

// --- a plain HTTP/1.0 client -------------------------------------------------

// A TCP connection to 127.0.0.1:port from `source` (any address of
// 127.0.0.0/8: loopback takes them all) whose reads and writes wait at most
// `wait`; throws std::runtime_error when it cannot connect. Closed with the
// object.
class LoopbackSocket {
 public:
  LoopbackSocket(int port, std::chrono::milliseconds wait, const std::string& source = "127.0.0.1")
      : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    if (fd_ < 0) throw std::runtime_error("socket failed");
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(wait);
    timeval timeout{static_cast<time_t>(seconds.count()),
                    static_cast<suseconds_t>(std::chrono::microseconds(wait - seconds).count())};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::inet_pton(AF_INET, source.c_str(), &from.sin_addr) != 1 ||
        ::bind(fd_, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      const std::string reason = std::strerror(errno);
      ::close(fd_);
      throw std::runtime_error("cannot connect to 127.0.0.1:" + std::to_string(port) + " from " + source + ": " +
                               reason);
    }
  }
  ~LoopbackSocket() { ::close(fd_); }
  LoopbackSocket(const LoopbackSocket&) = delete;
  LoopbackSocket& operator=(const LoopbackSocket&) = delete;

  int fd() const { return fd_; }

 private:
  const int fd_;
};

// Sends `request` on a new connection from `source` to 127.0.0.1:port and
// returns all that comes back until the server closes the connection.
// Throws std::runtime_error when the connection fails, is reset, or a read
// waits more than `wait`.
std::string Exchange(int port, const std::string& request, std::chrono::milliseconds wait = 10s,
                     const std::string& source = "127.0.0.1") {
  const LoopbackSocket socket(port, wait, source);
  const int fd = socket.fd();
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    throw std::runtime_error("cannot send the request");
  }
  std::string answer;
  char buffer[16384];
  for (;;) {
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got == 0) break;
    if (got < 0) throw std::runtime_error(std::string("reading the answer: ") + std::strerror(errno));
    answer.append(buffer, static_cast<std::size_t>(got));
  }
  return answer;
}

// GETs `path` from 127.0.0.1:port, connecting from `source`, and returns the
// body of a 200 answer. Throws std::runtime_error when the connection fails,
// a read waits more than `wait`, or the status is not 200.
std::string HttpGet(int port, const std::string& path = "/metrics", std::chrono::milliseconds wait = 10s,
                    const std::string& source = "127.0.0.1") {
  const std::string answer = Exchange(port, "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n", wait, source);
  const auto head_end = answer.find("\r\n\r\n");
  if (head_end == std::string::npos) throw std::runtime_error("no end of the headers in: " + answer);
  const std::string status_line = answer.substr(0, answer.find("\r\n"));
  if (status_line.find(" 200 ") == std::string::npos) throw std::runtime_error("answered " + status_line);
  return answer.substr(head_end + 4);
}

// --- a strict reader of the text format ---------------------------------------

struct Sample {
  std::string name;
  Labels labels;
  double value = 0;
};

bool IsNameStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_' || c == ':'; }
bool IsNameChar(char c) { return IsNameStart(c) || std::isdigit(static_cast<unsigned char>(c)); }

// Reads a metric or label name at `at`, moving past it; empty when none.
std::string ReadName(const std::string& line, std::size_t& at) {
  const std::size_t start = at;
  if (at < line.size() && IsNameStart(line[at])) {
    while (at < line.size() && IsNameChar(line[at])) ++at;
  }
  return line.substr(start, at - start);
}

// `{name="value",...}` at `at` (at the brace), moving past it.
std::optional<Labels> ReadLabels(const std::string& line, std::size_t& at) {
  Labels labels;
  ++at;  // {
  while (at < line.size() && line[at] != '}') {
    const std::string name = ReadName(line, at);
    if (name.empty() || line.compare(at, 2, "=\"") != 0) return std::nullopt;
    at += 2;
    std::string value;
    while (at < line.size() && line[at] != '"') {
      if (line[at] == '\\') {
        if (++at >= line.size()) return std::nullopt;
        value += line[at] == 'n' ? '\n' : line[at];
      } else {
        value += line[at];
      }
      ++at;
    }
    if (at >= line.size() || !labels.emplace(name, value).second) return std::nullopt;
    ++at;  // closing quote
    if (at < line.size() && line[at] == ',') ++at;
  }
  if (at >= line.size()) return std::nullopt;
  ++at;  // }
  return labels;
}

// A whole token as a sample value: a number, or NaN, +Inf or -Inf in any
// case (prometheus-cpp writes "Nan" for a summary without observations).
std::optional<double> ReadNumber(const std::string& token) {
  if (token.empty() || std::isspace(static_cast<unsigned char>(token.front()))) return std::nullopt;
  char* end = nullptr;
  const double value = std::strtod(token.c_str(), &end);
  if (end != token.c_str() + token.size()) return std::nullopt;
  return value;
}

// The family that a sample named `name` belongs to, given the families
// declared so far: itself, or a summary or histogram it is a part of.
std::string FamilyOf(const std::string& name, const std::map<std::string, std::string>& types) {
  if (types.count(name)) return name;
  for (const char* suffix : {"_sum", "_count", "_bucket"}) {
    if (!name.ends_with(suffix)) continue;
    const std::string family = name.substr(0, name.size() - std::strlen(suffix));
    if (types.count(family) && (types.at(family) == "summary" || types.at(family) == "histogram")) return family;
  }
  return {};
}

// What a scrape answered, read strictly: every line is "# HELP name text",
// "# TYPE name counter|gauge|summary|histogram|untyped" or
// "name{labels} value" (or "name value"); every sample's family has its TYPE
// line first; the values of our own families (tarn_*) are finite numbers.
// Any other line is kept in `errors`.
class Exposition {
 public:
  explicit Exposition(const std::string& text) {
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) ReadLine(line);
  }

  const std::vector<std::string>& errors() const { return errors_; }
  const std::vector<Sample>& samples() const { return samples_; }
  bool HasFamily(const std::string& name) const { return types_.count(name) > 0; }
  std::string TypeOf(const std::string& name) const { return HasFamily(name) ? types_.at(name) : ""; }

  // The value of the one sample named `name` whose labels are `labels`
  // exactly; a test failure and NaN when there is no such sample.
  double Value(const std::string& name, const Labels& labels) const {
    for (const Sample& sample : samples_) {
      if (sample.name == name && sample.labels == labels) return sample.value;
    }
    ADD_FAILURE() << "no sample " << name << " with the labels asked for";
    return std::nan("");
  }

  // The values of label `label` over the samples named `name`.
  std::set<std::string> LabelValues(const std::string& name, const std::string& label) const {
    std::set<std::string> values;
    for (const Sample& sample : samples_) {
      if (sample.name == name && sample.labels.count(label)) values.insert(sample.labels.at(label));
    }
    return values;
  }

 private:
  void ReadLine(const std::string& line) {
    if (line.rfind("# HELP ", 0) == 0) {
      std::size_t at = 7;
      if (ReadName(line, at).empty() || (at < line.size() && line[at] != ' ')) errors_.push_back(line);
      return;
    }
    if (line.rfind("# TYPE ", 0) == 0) {
      static const std::set<std::string> kTypes{"counter", "gauge", "summary", "histogram", "untyped"};
      std::size_t at = 7;
      const std::string name = ReadName(line, at);
      const std::string type = at < line.size() && line[at] == ' ' ? line.substr(at + 1) : "";
      if (name.empty() || !kTypes.count(type) || !types_.emplace(name, type).second) errors_.push_back(line);
      return;
    }
    std::size_t at = 0;
    Sample sample;
    sample.name = ReadName(line, at);
    std::optional<Labels> labels = Labels{};
    if (at < line.size() && line[at] == '{') labels = ReadLabels(line, at);
    const std::optional<double> value =
        at < line.size() && line[at] == ' ' ? ReadNumber(line.substr(at + 1)) : std::nullopt;
    const bool ours = sample.name.starts_with("tarn_");
    if (sample.name.empty() || !labels || !value || FamilyOf(sample.name, types_).empty() ||
        (ours && !std::isfinite(*value))) {
      errors_.push_back(line);
      return;
    }
    sample.labels = *labels;
    sample.value = *value;
    samples_.push_back(sample);
  }

  std::map<std::string, std::string> types_;
  std::vector<Sample> samples_;
  std::vector<std::string> errors_;
};

// Scrapes `port` and reads the answer strictly; a test failure for every
// line that is not of the format.
Exposition Scrape(int port) {
  Exposition exposition(HttpGet(port));
  for (const std::string& line : exposition.errors()) ADD_FAILURE() << "not a line of the text format: " << line;
  return exposition;
}

// Scrapes until `ready` holds for a scrape, at most 500 times: a relay
// thread counts a message passed on just after its write, so a receiver may
// have the bytes a moment before the count moves. Returns the last scrape.
Exposition ScrapeUntil(int port, const std::function<bool(const Exposition&)>& ready) {
  for (int attempt = 1;; ++attempt) {
    Exposition exposition = Scrape(port);
    if (ready(exposition) || attempt == 500) return exposition;
    std::this_thread::sleep_for(10ms);
  }
}

Labels With(const std::string& program, Labels labels = {}) {
  labels["program"] = program;
  return labels;
}

// Every counter of `after` is at least its value in `before`.
void ExpectNoCounterWentDown(const Exposition& before, const Exposition& after) {
  for (const Sample& earlier : before.samples()) {
    if (before.TypeOf(earlier.name) != "counter") continue;
    EXPECT_GE(after.Value(earlier.name, earlier.labels), earlier.value) << earlier.name;
  }
}

// --- Tarn_Server's control relay ----------------------------------------------

TEST(Metrics, ControlRelayCountersMoveByWhatAPairSent) {
  test::CapturingLogSink log;
  ControlRelay relay(
      log, [](const std::string&, const std::string&) { return false; }, RelayLimits{});
  relay.FServer().AddBinding(0);
  relay.FServer().SetActive(true);
  const int port = relay.FServer().BindingPort();
  MetricsExporter exporter("127.0.0.1:0", RelayMetricsSource(relay, MetricsProgram::kServer));
  ASSERT_GT(exporter.Port(), 0);
  EXPECT_EQ(exporter.Url(), "http://127.0.0.1:" + std::to_string(exporter.Port()) + "/metrics");

  const Exposition before = Scrape(exporter.Port());
  const Labels host_data_in = With("server", {{"kind", "host_data"}, {"direction", "in"}});
  const Labels host_data_out = With("server", {{"kind", "host_data"}, {"direction", "out"}});
  EXPECT_EQ(before.Value("tarn_build_info", With("server", {{"version", TARN_VERSION}})), 1);
  EXPECT_EQ(before.Value("tarn_connections_open", With("server")), 0);
  EXPECT_EQ(before.Value("tarn_connections_accepted_total", With("server")), 0);
  EXPECT_EQ(before.Value("tarn_rooms_in_use", With("server")), 0);
  EXPECT_EQ(before.Value("tarn_messages_total", host_data_in), 0);
  EXPECT_EQ(before.Value("tarn_message_bytes_total", host_data_out), 0);
  EXPECT_EQ(before.LabelValues("tarn_messages_total", "kind"),
            (std::set<std::string>{"join", "room_list", "host_data", "control_event", "file_handshake", "login_check",
                                   "other"}));
  EXPECT_EQ(before.LabelValues("tarn_login_checks_total", "result"),
            (std::set<std::string>{"true", "false", "penalised", "queue_full", "success_bound", "deadline",
                                     "store_error"}));
  EXPECT_EQ(before.LabelValues("tarn_connections_refused_total", "limit"),
            (std::set<std::string>{"per_address", "per_block", "in_all", "thread"}));
  EXPECT_EQ(before.Value("tarn_connections_evicted_total", With("server")), 0);
  EXPECT_EQ(before.TypeOf("tarn_connections_open"), "gauge");
  EXPECT_EQ(before.TypeOf("tarn_messages_total"), "counter");

  ControlClient host(port), viewer(port);
  const std::string host_join = TextFrame(control::CMD_JOIN_ROOM, "4,1");
  const std::string viewer_join = TextFrame(control::CMD_JOIN_ROOM, "4,0");
  host.Send(host_join);
  ASSERT_TRUE(log.WaitForLine("4 번방 원격 대기 시작"));
  viewer.Send(viewer_join);
  ASSERT_TRUE(log.WaitForLine("4 번방 원격 제어 시작(1)"));
  std::size_t screen_bytes = 0;
  for (const std::size_t size : {1000u, 70000u, 3u}) {
    const std::string screen =
        Frame({control::CMD_HOST_BROADCAST_A, 1, static_cast<std::int32_t>(size)}, std::string(size, 's'));
    host.Send(screen);
    EXPECT_EQ(viewer.Receive(screen.size()), screen);
    screen_bytes += screen.size();
  }

  // A frame's charge is given back once its sendmsg has returned, which may
  // be after the viewer has read it: wait for that too.
  const Exposition after = ScrapeUntil(exporter.Port(), [&](const Exposition& scrape) {
    return scrape.Value("tarn_messages_total", host_data_out) == 3 &&
           scrape.Value("tarn_buffered_bytes", With("server")) == 0;
  });
  EXPECT_EQ(after.Value("tarn_messages_total", host_data_in), 3);
  EXPECT_EQ(after.Value("tarn_messages_total", host_data_out), 3);
  EXPECT_EQ(after.Value("tarn_message_bytes_total", host_data_in), screen_bytes);
  EXPECT_EQ(after.Value("tarn_message_bytes_total", host_data_out), screen_bytes);
  EXPECT_EQ(after.Value("tarn_messages_total", With("server", {{"kind", "join"}, {"direction", "in"}})), 2);
  EXPECT_EQ(after.Value("tarn_connections_open", With("server")), 2);
  EXPECT_EQ(after.Value("tarn_connections_accepted_total", With("server")), 2);
  EXPECT_EQ(after.Value("tarn_rooms_in_use", With("server")), 1);
  EXPECT_EQ(after.Value("tarn_viewers", With("server")), 1);
  EXPECT_EQ(after.Value("tarn_build_info", With("server", {{"version", TARN_VERSION}})), 1);
  // Every byte the two clients wrote has been read by the relay.
  EXPECT_EQ(after.Value("tarn_socket_received_bytes_total", With("server")),
            host_join.size() + viewer_join.size() + screen_bytes);
  EXPECT_GE(after.Value("tarn_socket_sent_bytes_total", With("server")), screen_bytes + 3 * 12);
  EXPECT_EQ(after.Value("tarn_login_checks_total", With("server", {{"result", "false"}})), 0);
  EXPECT_EQ(after.Value("tarn_receivers_ended_total", With("server")), 0);
  EXPECT_EQ(after.Value("tarn_buffered_bytes", With("server")), 0);
  ExpectNoCounterWentDown(before, after);
}

// --- Tarn_Relay's file relay ---------------------------------------------------

TEST(Metrics, FileRelayCountsItsOwnKindsAndNoLoginChecks) {
  test::CapturingLogSink log;
  FileRelay relay(log, RelayLimits{});
  relay.FServer().AddBinding(0);
  relay.FServer().SetActive(true);
  const int port = relay.FServer().BindingPort();
  MetricsExporter exporter("127.0.0.1:0", RelayMetricsSource(relay, MetricsProgram::kRelay));
  const Exposition before = Scrape(exporter.Port());
  EXPECT_EQ(before.LabelValues("tarn_messages_total", "kind"),
            (std::set<std::string>{"join", "text", "chunk", "other"}));
  EXPECT_FALSE(before.HasFamily("tarn_login_checks_total"));
  EXPECT_FALSE(before.HasFamily("tarn_audit_events_total"));  // no audit trail
  EXPECT_EQ(before.LabelValues("tarn_connections_open", "program"), (std::set<std::string>{"relay"}));

  const auto [sender, receiver] = test::OpenFilePair(port, 9, log);
  const std::string chunk = Frame({file::CMD_RELAY_CHUNK_A, 1, 5, 0, 0}, "chunk");
  sender->Send(chunk);
  EXPECT_EQ(receiver->Receive(chunk.size()), chunk);
  const std::string text = TextFrame(file::CMD_RELAY_TEXT_A, "hi");
  receiver->Send(text);
  EXPECT_EQ(sender->Receive(text.size()), text);

  const Labels text_out = With("relay", {{"kind", "text"}, {"direction", "out"}});
  const Exposition after = ScrapeUntil(
      exporter.Port(), [&](const Exposition& scrape) { return scrape.Value("tarn_messages_total", text_out) == 1; });
  EXPECT_EQ(after.Value("tarn_messages_total", With("relay", {{"kind", "chunk"}, {"direction", "in"}})), 1);
  EXPECT_EQ(after.Value("tarn_messages_total", With("relay", {{"kind", "chunk"}, {"direction", "out"}})), 1);
  EXPECT_EQ(after.Value("tarn_message_bytes_total", With("relay", {{"kind", "chunk"}, {"direction", "out"}})),
            chunk.size());
  EXPECT_EQ(after.Value("tarn_message_bytes_total", text_out), text.size());
  EXPECT_EQ(after.Value("tarn_connections_open", With("relay")), 2);
  EXPECT_EQ(after.Value("tarn_rooms_in_use", With("relay")), 1);
  EXPECT_EQ(after.Value("tarn_viewers", With("relay")), 1);
  ExpectNoCounterWentDown(before, after);

  // The endpoint's own families, under prometheus-cpp's names: every scrape
  // before this one is counted, with its bytes.
  EXPECT_EQ(after.TypeOf("exposer_scrapes_total"), "counter");
  EXPECT_EQ(after.TypeOf("exposer_transferred_bytes_total"), "counter");
  EXPECT_EQ(after.TypeOf("exposer_request_latencies"), "summary");
  EXPECT_GT(after.Value("exposer_scrapes_total", {}), before.Value("exposer_scrapes_total", {}));
  EXPECT_GT(after.Value("exposer_transferred_bytes_total", {}), before.Value("exposer_transferred_bytes_total", {}));
  EXPECT_EQ(after.Value("exposer_request_latencies_count", {}), after.Value("exposer_scrapes_total", {}));
}

TEST(Metrics, TheAuditTrailsEventsAndSpoolAreExported) {
  test::CapturingLogSink log;
  const std::string folder = test::MakeTempFolder();
  AuditOptions options;
  options.location = folder + "/Audit.db";
  options.instance = "metrics:1";
  {
    AuditTrail trail(options, &log);
    FileRelay relay(log, RelayLimits{}, &trail);
    relay.FServer().AddBinding(0);
    relay.FServer().SetActive(true);
    MetricsExporter exporter("127.0.0.1:0", RelayMetricsSource(relay, MetricsProgram::kRelay));
    const auto [sender, receiver] = test::OpenFilePair(relay.FServer().BindingPort(), 9, log);
    const Labels joins = With("relay", {{"kind", "join"}, {"outcome", "written"}});
    const Exposition scrape = ScrapeUntil(
        exporter.Port(), [&](const Exposition& s) { return s.Value("tarn_audit_events_total", joins) == 2; });
    EXPECT_EQ(scrape.Value("tarn_audit_events_total", With("relay", {{"kind", "start"}, {"outcome", "written"}})), 1);
    EXPECT_EQ(scrape.Value("tarn_audit_events_total", With("relay", {{"kind", "join"}, {"outcome", "dropped"}})), 0);
    EXPECT_EQ(scrape.Value("tarn_audit_database_up", With("relay")), 1);
    EXPECT_EQ(scrape.TypeOf("tarn_audit_writer_lag_seconds"), "gauge");
    EXPECT_EQ(scrape.TypeOf("tarn_audit_spool_events"), "gauge");
    EXPECT_EQ(scrape.TypeOf("tarn_audit_spool_bytes"), "gauge");
    EXPECT_EQ(scrape.TypeOf("tarn_audit_events_summarised_total"), "counter");
  }
  std::filesystem::remove_all(folder);
}

// --- addresses refused ---------------------------------------------------------

TEST(Metrics, AddressThatIsNotHostAndPortIsRefusedAndMetricsStayOff) {
  test::CapturingLogSink log;
  FileRelay relay(log, RelayLimits{});
  for (const std::string address :
       {"9107", "127.0.0.1", "localhost:9107", "127.0.0.1:", "127.0.0.1:65536", "127.0.0.1:-1", "127.0.0.1:91o7",
        "127.0.0.1:9107/metrics", "::1:9107", "[::1]:9107", "127.0.0:9107", "http://127.0.0.1:9107"}) {
    std::ostringstream notes;
    EXPECT_EQ(StartMetrics(address, RelayMetricsSource(relay, MetricsProgram::kRelay), notes), nullptr) << address;
    EXPECT_EQ(notes.str(),
              "metrics: '" + address + "' is not HOST:PORT with an IPv4 address (127.0.0.1:9107, say); metrics off\n");
  }
  std::ostringstream notes;
  EXPECT_EQ(StartMetrics("", RelayMetricsSource(relay, MetricsProgram::kRelay), notes), nullptr);
  EXPECT_EQ(notes.str(), "");  // not set: off without a word
}

TEST(Metrics, PortThatCannotBeBoundIsRefusedAndTheRelayRunsOn) {
  test::CapturingLogSink log;
  FileRelay relay(log, RelayLimits{});
  relay.FServer().AddBinding(0);
  relay.FServer().SetActive(true);
  // Something else already listens there.
  const std::string taken = "127.0.0.1:" + std::to_string(relay.FServer().BindingPort());
  std::ostringstream notes;
  EXPECT_EQ(StartMetrics(taken, RelayMetricsSource(relay, MetricsProgram::kRelay), notes), nullptr);
  EXPECT_EQ(notes.str().rfind("metrics: cannot listen on " + taken + ": ", 0), 0u) << notes.str();
  EXPECT_NE(notes.str().find("Address already in use"), std::string::npos) << notes.str();
  EXPECT_NE(notes.str().find("; metrics off\n"), std::string::npos) << notes.str();
  EXPECT_THROW(MetricsExporter(taken, RelayMetricsSource(relay, MetricsProgram::kRelay)), MetricsError);

  const auto [sender, receiver] = test::OpenFilePair(relay.FServer().BindingPort(), 2, log);
  const std::string chunk = Frame({file::CMD_RELAY_CHUNK_A, 1, 2, 0, 0}, "ok");
  sender->Send(chunk);
  EXPECT_EQ(receiver->Receive(chunk.size()), chunk);
}

TEST(Metrics, OnlyMetricsAndHealthAreServed) {
  test::CapturingLogSink log;
  FileRelay relay(log, RelayLimits{});
  relay.FServer().AddBinding(0);
  relay.FServer().SetActive(true);
  MetricsExporter exporter("127.0.0.1:0", RelayMetricsSource(relay, MetricsProgram::kRelay));
  for (const char* path : {"/", "/etc/passwd", "/healthz/x", "/healthzz", "/readyz/", "/metrics/../etc/passwd"}) {
    EXPECT_THROW(HttpGet(exporter.Port(), path), std::runtime_error) << path;
  }
  EXPECT_NO_THROW(HttpGet(exporter.Port(), "/metrics"));
  EXPECT_EQ(HttpGet(exporter.Port(), "/healthz"), "ok\n");
  EXPECT_EQ(HttpGet(exporter.Port(), "/readyz"), "ready\n");  // nothing keeps a file relay from its work
}

// /healthz follows the relay: 200 while it accepts connections, 503 while
// its server is stopped (a port change under the window), 200 again after.
TEST(Metrics, HealthAnswers200OnlyWhileTheRelayAccepts) {
  test::CapturingLogSink log;
  ControlRelay relay(
      log, [](const std::string&, const std::string&) { return false; }, RelayLimits{});
  MetricsExporter exporter("127.0.0.1:0", RelayMetricsSource(relay, MetricsProgram::kServer));
  const auto status = [&] {
    try {
      HttpGet(exporter.Port(), "/healthz");
      return std::string("200");
    } catch (const std::runtime_error& error) {
      return std::string(error.what());
    }
  };
  EXPECT_EQ(status(), "answered HTTP/1.1 503 Service Unavailable");
  relay.FServer().AddBinding(0);
  relay.FServer().SetActive(true);
  EXPECT_EQ(status(), "200");
  ControlClient client(relay.FServer().BindingPort());  // it does accept
  relay.FServer().SetActive(false);
  EXPECT_EQ(status(), "answered HTTP/1.1 503 Service Unavailable");
  relay.FServer().SetActive(true);
  EXPECT_EQ(status(), "200");
}

// /readyz says whether the server can do its work, the user store included;
// /healthz stays "alive" whatever the store does.
TEST(Metrics, ReadinessFollowsTheUserStoreWhileHealthStaysOk) {
  test::CapturingLogSink log;
  ControlRelay relay(
      log, [](const std::string&, const std::string&) { return false; }, RelayLimits{});
  relay.FServer().AddBinding(0);
  relay.FServer().SetActive(true);
  UserStore store;  // not open yet: every look-up fails
  const StoreReadiness readiness(store, 20ms);
  MetricsExporter exporter("127.0.0.1:0", WithStore(RelayMetricsSource(relay, MetricsProgram::kServer), store, readiness));
  const auto ready = [&] { return Exchange(exporter.Port(), "GET /readyz HTTP/1.0\r\n\r\n"); };
  const auto answers = [&](const std::string& status, const std::string& body) {
    return test::PollUntil([&] {
      const std::string answer = ready();
      return answer.starts_with("HTTP/1.1 " + status) && answer.ends_with("\r\n\r\n" + body);
    });
  };
  EXPECT_TRUE(answers("503", "user store: SQLite3 error: database is not connected.\n")) << ready();
  EXPECT_EQ(HttpGet(exporter.Port(), "/healthz"), "ok\n");
  const std::string folder = test::MakeTempFolder();
  store.OpenStore(folder + "/Remote.db");
  EXPECT_TRUE(answers("200", "ready\n")) << ready();
  store.CloseStore();
  EXPECT_TRUE(answers("503", "user store: SQLite3 error: database is not connected.\n")) << ready();
  relay.FServer().SetActive(false);
  EXPECT_TRUE(answers("503", "not accepting connections\n")) << ready();
  std::filesystem::remove_all(folder);
}

// The process's figures under the standard names, with plausible values,
// and the relay's limits as gauges with the values it was made with.
TEST(Metrics, ProcessFiguresAndLimitsInForceAreExported) {
  test::CapturingLogSink log;
  RelayLimits limits;
  limits.connections = {.max_connections = 900, .max_connections_per_address = 12};
  limits.max_message_bytes = 1 << 20;
  limits.max_text_bytes = 2048;
  limits.max_buffered_bytes = 1 << 26;
  limits.send_timeout = 7s;
  limits.join_grace = 11s;
  limits.log_lines_per_second = 5;
  limits.max_receiver_queue_bytes = 3 << 20;
  limits.max_receiver_lag = 4s;
  FileRelay relay(log, limits);
  MetricsExporter exporter("127.0.0.1:0", RelayMetricsSource(relay, MetricsProgram::kRelay));
  const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  const Exposition scrape = Scrape(exporter.Port());

  for (const auto& [name, type] : std::map<std::string, std::string>{{"process_start_time_seconds", "gauge"},
                                                                     {"process_cpu_seconds_total", "counter"},
                                                                     {"process_resident_memory_bytes", "gauge"},
                                                                     {"process_virtual_memory_bytes", "gauge"},
                                                                     {"process_open_fds", "gauge"},
                                                                     {"process_max_fds", "gauge"}}) {
    EXPECT_EQ(scrape.TypeOf(name), type) << name;
  }
  const double started = scrape.Value("process_start_time_seconds", With("relay"));
  EXPECT_LE(started, now + 2) << "a start in the future";
  EXPECT_GT(started, now - 3600) << "this test program started more than an hour ago";
  EXPECT_GE(scrape.Value("process_cpu_seconds_total", With("relay")), 0);
  const double resident = scrape.Value("process_resident_memory_bytes", With("relay"));
  EXPECT_GT(resident, 1 << 20);  // a program with Qt, Asio and gtest holds more than a MiB
  EXPECT_GE(scrape.Value("process_virtual_memory_bytes", With("relay")), resident);
  const double open_fds = scrape.Value("process_open_fds", With("relay"));
  EXPECT_GE(open_fds, 4);  // stdin, stdout, stderr and the exporter's listening socket
  rlimit descriptors{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &descriptors), 0);
  EXPECT_EQ(scrape.Value("process_max_fds", With("relay")), static_cast<double>(descriptors.rlim_cur));
  EXPECT_LT(open_fds, static_cast<double>(descriptors.rlim_cur));
  {
    // Ten more descriptors are seen by the next scrape.
    std::vector<std::unique_ptr<TestClient>> clients;
    relay.FServer().AddBinding(0);
    relay.FServer().SetActive(true);
    const double before = Scrape(exporter.Port()).Value("process_open_fds", With("relay"));
    for (int i = 0; i < 10; ++i) clients.push_back(std::make_unique<TestClient>(relay.FServer().BindingPort()));
    const Exposition more = ScrapeUntil(exporter.Port(), [&](const Exposition& later) {
      return later.Value("tarn_connections_open", With("relay")) == 10;
    });
    EXPECT_GE(more.Value("process_open_fds", With("relay")), before + 20);  // each client's end and the relay's
  }

  const std::map<std::string, double> expected{
      {"tarn_max_connections", 900},         {"tarn_max_connections_per_address", 12},
      {"tarn_max_message_bytes", 1 << 20},   {"tarn_max_text_bytes", 2048},
      {"tarn_max_buffered_bytes", 1 << 26},  {"tarn_send_timeout_seconds", 7},
      {"tarn_join_grace_seconds", 11},       {"tarn_log_lines_per_second", 5},
      {"tarn_max_receiver_queue_bytes", 3 << 20}, {"tarn_max_receiver_lag_seconds", 4},
      // Nothing waits for a receiver.
      {"tarn_receiver_lag_seconds", 0},      {"tarn_receiver_queued_bytes", 0}};
  for (const auto& [name, value] : expected) {
    EXPECT_EQ(scrape.TypeOf(name), "gauge") << name;
    EXPECT_EQ(scrape.Value(name, With("relay")), value) << name;
  }
}

// --- clients that never finish -------------------------------------------------

// A client that starts a request and never finishes it: it sends `start`
// and then, unless `trickle` is empty, `trickle` again every 100 ms for as
// long as it lives, so that a server waiting for more always gets some soon.
class UnfinishedRequest {
 public:
  UnfinishedRequest(int port, const std::string& start, const std::string& trickle) : socket_(port, 200ms) {
    if (::send(socket_.fd(), start.data(), start.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(start.size())) {
      throw std::runtime_error("cannot send the start of a request");
    }
    if (!trickle.empty()) {
      trickler_ = std::thread([this, trickle] {
        while (!stop_) {
          const ssize_t sent = ::send(socket_.fd(), trickle.data(), trickle.size(), MSG_NOSIGNAL);
          if (sent != static_cast<ssize_t>(trickle.size())) return;  // the server closed it
          std::this_thread::sleep_for(100ms);
        }
      });
    }
  }
  ~UnfinishedRequest() {
    stop_ = true;
    if (trickler_.joinable()) trickler_.join();
  }

  // Reads (and keeps) what the server sends until it closes the connection,
  // with an end of stream or a reset; false when it has not by `deadline`.
  bool WaitUntilClosedByServer(std::chrono::steady_clock::time_point deadline) {
    char buffer[4096];
    while (std::chrono::steady_clock::now() < deadline) {
      const ssize_t got = ::recv(socket_.fd(), buffer, sizeof buffer, 0);
      if (got > 0) {
        answer_.append(buffer, static_cast<std::size_t>(got));
      } else if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        return true;
      }
    }
    return false;
  }

  // What the server sent before closing.
  const std::string& answer() const { return answer_; }

 private:
  LoopbackSocket socket_;
  std::atomic<bool> stop_{false};
  std::thread trickler_;
  std::string answer_;
};

// Unfinished requests of each kind from one address, as many as it may
// hold beside a scrape of its own: with civetweb's defaults (a 30 s request
// time-out, two threads), two of these stopped every scrape for 30 s. The
// scrape, from the same address, must be answered, and each case's clients
// closed by the exporter, within a deadline far above kRequestTimeout.
TEST(Metrics, UnfinishedRequestsAreDroppedAndAScrapeIsAnswered) {
  const struct {
    const char* what;
    std::string start;
    std::string trickle;  // sent again every 100 ms; empty: nothing more
    const char* answer;  // how the exporter's answer starts, when it answers
  } cases[] = {
      {"half a request line", "GET /metr", "", nullptr},
      {"a head that never ends", "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ", "a", nullptr},
      {"a body announced and sent a byte at a time",
       "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000000\r\n\r\n", "1", "HTTP/1.1 400 "},
      {"a chunked body, a chunk at a time",
       "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n", "1\r\nx\r\n",
       "HTTP/1.1 400 "},
  };
  test::CapturingLogSink log;
  FileRelay relay(log, RelayLimits{});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MetricsExporter exporter("127.0.0.1:0", RelayMetricsSource(relay, MetricsProgram::kRelay));
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    std::vector<std::unique_ptr<UnfinishedRequest>> held;
    for (std::size_t i = 0; i + 1 < MetricsExporter::kMaxConnectionsPerAddress; ++i) {
      held.push_back(std::make_unique<UnfinishedRequest>(exporter.Port(), c.start, c.trickle));
    }
    std::string body;
    EXPECT_NO_THROW(body = HttpGet(exporter.Port(), "/metrics", 30s));
    EXPECT_NE(body.find("tarn_build_info{"), std::string::npos);
    for (const auto& request : held) {
      EXPECT_TRUE(request->WaitUntilClosedByServer(deadline)) << "still open";
      if (c.answer != nullptr) {
        EXPECT_EQ(request->answer().rfind(c.answer, 0), 0u) << request->answer();
      }
    }
  }
}

// How the server ended a connection.
enum class Ending { kOpen, kClosed, kReset };

// Connections from `source`, each of which has sent `start` of a request
// and nothing more.
class HeldRequests {
 public:
  HeldRequests(int port, const std::string& source, int count, const std::string& start) {
    for (int i = 0; i < count; ++i) {
      sockets_.push_back(std::make_unique<LoopbackSocket>(port, 200ms, source));
      // The exporter may have reset it already: what it does is looked at later.
      ::send(sockets_.back()->fd(), start.data(), start.size(), MSG_NOSIGNAL);
    }
  }

  // Waits until the server has ended each connection, or `deadline`, and
  // counts how: a reset, or an end of stream without a byte before it (a
  // byte would be an answer, which none of them may get).
  std::map<Ending, int> WaitForEndings(std::chrono::steady_clock::time_point deadline) const {
    std::map<Ending, int> endings;
    for (const auto& socket : sockets_) ++endings[WaitForEnding(socket->fd(), deadline)];
    return endings;
  }

  // Closes them all from our side.
  void Close() { sockets_.clear(); }

 private:
  static Ending WaitForEnding(int fd, std::chrono::steady_clock::time_point deadline) {
    char byte;
    while (std::chrono::steady_clock::now() < deadline) {
      const ssize_t got = ::recv(fd, &byte, 1, 0);
      if (got == 0) return Ending::kClosed;
      if (got > 0) ADD_FAILURE() << "an unfinished request was answered";
      if (got < 0 && errno == ECONNRESET) return Ending::kReset;
      if (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        ADD_FAILURE() << "reading a held request: " << std::strerror(errno);
        return Ending::kOpen;
      }
    }
    return Ending::kOpen;
  }

  std::vector<std::unique_ptr<LoopbackSocket>> sockets_;
};

// GETs /metrics from `source` until it is answered or `deadline` passes;
// the body of the answer, or nothing.
std::optional<std::string> ScrapeFromWithin(int port, const std::string& source,
                                            std::chrono::steady_clock::time_point deadline) {
  while (std::chrono::steady_clock::now() < deadline) {
    try {
      return HttpGet(port, "/metrics", 30s, source);
    } catch (const std::runtime_error&) {
      std::this_thread::sleep_for(20ms);
    }
  }
  return std::nullopt;
}

const std::string kHalfAHead = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";

// Fifty unfinished requests from one address, as a slow-request attack
// makes them, hold a few of the exporter's connections and none of its
// thread: a scrape from another address is answered while they are held.
// Beyond its bound, the exporter resets the address's connections as it
// accepts them; the others it closes unanswered at kRequestTimeout. Once
// they are gone, the address is served again, whether the exporter or the
// client closed them.
TEST(Metrics, UnfinishedRequestsFromOneAddressLeaveOthersServed) {
  test::CapturingLogSink log;
  FileRelay relay(log, RelayLimits{});
  MetricsExporter exporter("127.0.0.1:0", RelayMetricsSource(relay, MetricsProgram::kRelay));
  HeldRequests held(exporter.Port(), "127.0.0.1", 50, kHalfAHead);

  std::string body;
  ASSERT_NO_THROW(body = HttpGet(exporter.Port(), "/metrics", 30s, "127.0.0.2"));
  EXPECT_NE(body.find("tarn_build_info{"), std::string::npos);

  std::map<Ending, int> endings = held.WaitForEndings(std::chrono::steady_clock::now() + 30s);
  EXPECT_EQ(endings[Ending::kOpen], 0);
  EXPECT_GE(endings[Ending::kReset], 1) << "none turned away beyond the bound";
  EXPECT_GE(endings[Ending::kClosed], 1) << "none held until the time-out";
  EXPECT_EQ(endings[Ending::kReset] + endings[Ending::kClosed], 50);
  held.Close();
  EXPECT_TRUE(ScrapeFromWithin(exporter.Port(), "127.0.0.1", std::chrono::steady_clock::now() + 30s))
      << "127.0.0.1 not served again after the exporter closed its requests";

  // Held to the bound again, then closed by the client itself.
  HeldRequests again(exporter.Port(), "127.0.0.1", static_cast<int>(MetricsExporter::kMaxConnectionsPerAddress),
                     kHalfAHead);
  again.Close();
  const std::optional<std::string> served =
      ScrapeFromWithin(exporter.Port(), "127.0.0.1", std::chrono::steady_clock::now() + 30s);
  ASSERT_TRUE(served) << "127.0.0.1 not served again after closing its requests";
  EXPECT_NE(served->find("tarn_build_info{"), std::string::npos);
}

// Many addresses holding as many connections as each may, more than the
// exporter holds in all: unfinished requests (a new connection ends the one
// that has waited longest for its head) or whole requests whose answers the
// client never reads nor closes (once answered they only wait for their
// client's end, and a new connection ends one of them). Either way a scrape
// from yet another address is answered, and every unfinished request ends
// unanswered.
TEST(Metrics, ConnectionsFromManyAddressesLeaveAScrapeServed) {
  const struct {
    const char* what;
    std::string request;
    std::string block;  // the crowd's addresses: block + 1, 2, ...
    bool answered;
  } cases[] = {
      {"unfinished requests", kHalfAHead, "127.0.1.", false},
      {"answered, never closed", "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "127.0.2.", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::CapturingLogSink log;
    FileRelay relay(log, RelayLimits{});
    MetricsExporter exporter("127.0.0.1:0", RelayMetricsSource(relay, MetricsProgram::kRelay));
    const int per_address = static_cast<int>(MetricsExporter::kMaxConnectionsPerAddress);
    const int addresses = static_cast<int>(MetricsExporter::kMaxConnections) / per_address + 4;
    std::vector<std::unique_ptr<HeldRequests>> crowd;
    for (int i = 1; i <= addresses; ++i) {
      crowd.push_back(
          std::make_unique<HeldRequests>(exporter.Port(), c.block + std::to_string(i), per_address, c.request));
    }
    std::string body;
    ASSERT_NO_THROW(body = HttpGet(exporter.Port(), "/metrics", 30s, "127.0.0.2"));
    EXPECT_NE(body.find("tarn_build_info{"), std::string::npos);
    if (c.answered) continue;
    int ended = 0;
    for (const auto& held : crowd) {
      std::map<Ending, int> endings = held->WaitForEndings(std::chrono::steady_clock::now() + 30s);
      EXPECT_EQ(endings[Ending::kOpen], 0);
      ended += endings[Ending::kReset] + endings[Ending::kClosed];
    }
    EXPECT_EQ(ended, addresses * per_address);
  }
}

// Requests that are not scrapes get an answer that says so, and the
// connection is closed after it.
TEST(Metrics, RequestsThatAreNotScrapesAreRefused) {
  test::CapturingLogSink log;
  FileRelay relay(log, RelayLimits{});
  MetricsExporter exporter("127.0.0.1:0", RelayMetricsSource(relay, MetricsProgram::kRelay));
  const struct {
    const char* what;
    std::string request;
    const char* status;
  } cases[] = {
      {"a POST", "POST /metrics HTTP/1.0\r\nContent-Length: 0\r\n\r\n", "HTTP/1.1 405 "},
      {"a HEAD", "HEAD /healthz HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 405 "},
      {"not HTTP", "hello there\r\n\r\n", "HTTP/1.1 400 "},
      {"HTTP/2's preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", "HTTP/1.1 400 "},
      {"a folded header", "GET /metrics HTTP/1.1\r\nX-A: 1\r\n 2\r\n\r\n", "HTTP/1.1 400 "},
      {"a length that is no number", "GET /metrics HTTP/1.1\r\nContent-Length: -1\r\n\r\n", "HTTP/1.1 400 "},
      {"a head too long", "GET /metrics HTTP/1.1\r\nX-Long: " + std::string(MetricsExporter::kMaxRequestHeadBytes, 'a'),
       "HTTP/1.1 431 "},
      {"a path beside /metrics", "GET /metrics/x HTTP/1.1\r\n\r\n", "HTTP/1.1 404 "},
      {"a query", "GET /metrics?x=1 HTTP/1.1\r\n\r\n", "HTTP/1.1 200 "},
      {"bare line feeds", "GET /metrics HTTP/1.0\n\n", "HTTP/1.1 200 "},
      {"a length of zero", "GET /metrics HTTP/1.1\r\nContent-Length: 0\r\n\r\n", "HTTP/1.1 200 "},
  };
  for (const auto& c : cases) {
    std::string answer;
    ASSERT_NO_THROW(answer = Exchange(exporter.Port(), c.request)) << c.what;
    EXPECT_EQ(answer.rfind(c.status, 0), 0u) << c.what << ": " << answer.substr(0, 80);
    EXPECT_NE(answer.find("\r\nConnection: close\r\n"), std::string::npos) << c.what;
    const auto head_end = answer.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos) << c.what;
    const std::string length = "\r\nContent-Length: " + std::to_string(answer.size() - head_end - 4) + "\r\n";
    EXPECT_NE(answer.substr(0, head_end + 2).find(length), std::string::npos) << c.what << ": " << answer;
  }
  EXPECT_NE(Exchange(exporter.Port(), "DELETE /metrics HTTP/1.1\r\n\r\n").find("\r\nAllow: GET\r\n"),
            std::string::npos);
}

// The head of a request, read from the bytes that have come so far.
TEST(Metrics, RequestHeadIsReadOnlyWhenWhole) {
  const HeadReading whole = ReadRequestHead("GET /metrics?x=1 HTTP/1.1\r\nHost: a\r\n\r\nrest");
  EXPECT_EQ(whole.state, HeadState::kComplete);
  EXPECT_EQ(whole.head.method, "GET");
  EXPECT_EQ(whole.head.path, "/metrics");
  EXPECT_FALSE(whole.head.announces_body);
  EXPECT_EQ(ReadRequestHead("\r\nGET / HTTP/1.0\n\n").state, HeadState::kComplete);  // a blank line before it

  for (const char* incomplete : {"", "GET /metr", "GET /metrics HTTP/1.1\r\n", "GET /metrics HTTP/1.1\r\nHost: a",
                                 "GET /metrics HTTP/1.1\r\nHost: a\r\n", "GET /metrics HTTP/1.1\r\nHost: a\r\n\r"}) {
    EXPECT_EQ(ReadRequestHead(incomplete).state, HeadState::kIncomplete) << incomplete;
  }
  for (const char* malformed :
       {"GET\r\n", "GET /metrics\r\n", "GET /metrics HTTP/2.0\r\n", "GET  /metrics HTTP/1.1\r\n",
        "GE(T /metrics HTTP/1.1\r\n", "GET /a\x01b HTTP/1.1\r\n", "GET /metrics HTTP/1.1\r\nNo colon\r\n",
        "GET /metrics HTTP/1.1\r\n: no name\r\n", "GET /metrics HTTP/1.1\r\nName : space\r\n",
        "GET /metrics HTTP/1.1\r\nA: 1\r\n\tfolded\r\n", "GET /metrics HTTP/1.1\r\nContent-Length: 1x\r\n",
        "GET /metrics HTTP/1.1\r\nContent-Length:\r\n"}) {
    EXPECT_EQ(ReadRequestHead(malformed).state, HeadState::kMalformed) << malformed;
  }

  const struct {
    const char* header;
    bool body;
  } bodies[] = {{"Content-Length: 0", false},         {"content-length:  000 ", false},
                {"Content-Length: 1", true},          {"CONTENT-LENGTH: 0010", true},
                {"Transfer-Encoding: chunked", true}, {"transfer-encoding: identity", true},
                {"X-Content-Length: 5", false}};
  for (const auto& c : bodies) {
    const HeadReading reading = ReadRequestHead(std::string("GET /metrics HTTP/1.1\r\n") + c.header + "\r\n\r\n");
    ASSERT_EQ(reading.state, HeadState::kComplete) << c.header;
    EXPECT_EQ(reading.head.announces_body, c.body) << c.header;
  }
}

// --- addresses that others can reach ---------------------------------------------

TEST(Metrics, OnlyAddressesIn127Slash8AreLoopback) {
  const struct {
    const char* host;
    bool loopback;
  } cases[] = {
      {"127.0.0.1", true},        {"127.0.0.0", true},  {"127.255.255.255", true}, {"127.3.2.1", true},
      {"0.0.0.0", false},         {"10.0.0.1", false},  {"126.255.255.255", false}, {"128.0.0.1", false},
      {"192.168.1.20", false},    {"255.255.255.255", false},
  };
  for (const auto& c : cases) {
    const std::optional<MetricsAddress> address = ParseMetricsAddress(std::string(c.host) + ":9107");
    ASSERT_TRUE(address) << c.host;
    EXPECT_EQ(address->IsLoopback(), c.loopback) << c.host;
  }
}

// An address others can reach is the operator's choice: served, with a
// warning on the notes (stderr in the programs) after the usual line.
TEST(Metrics, NonLoopbackAddressIsServedWithAWarning) {
  test::CapturingLogSink log;
  ControlRelay control(
      log, [](const std::string&, const std::string&) { return false; }, RelayLimits{});
  FileRelay file(log, RelayLimits{});
  const struct {
    std::string address;
    MetricsSource source;
    std::string warning;  // after "metrics: HOST:PORT"; empty: none
  } cases[] = {
      {"0.0.0.0:0", RelayMetricsSource(control, MetricsProgram::kServer),
       " is not a loopback address: the counters (login results among them) are public to anyone who can reach it"},
      {"0.0.0.0:0", RelayMetricsSource(file, MetricsProgram::kRelay),
       " is not a loopback address: the counters are public to anyone who can reach it"},
      {"127.0.0.1:0", RelayMetricsSource(control, MetricsProgram::kServer), ""},
      {"127.0.0.2:0", RelayMetricsSource(control, MetricsProgram::kServer), ""},
  };
  for (const auto& c : cases) {
    std::ostringstream notes;
    const auto exporter = StartMetrics(c.address, c.source, notes);
    ASSERT_NE(exporter, nullptr) << c.address << ": " << notes.str();
    const std::string host = c.address.substr(0, c.address.find(':'));
    const std::string endpoint = host + ':' + std::to_string(exporter->Port());
    std::string expected = "metrics: http://" + endpoint + "/metrics\n";
    if (!c.warning.empty()) expected += "metrics: " + endpoint + c.warning + "\n";
    EXPECT_EQ(notes.str(), expected);
    EXPECT_EQ(exporter->IsLoopback(), c.warning.empty()) << c.address;
    if (host == "0.0.0.0") {
      EXPECT_NO_THROW(HttpGet(exporter->Port()));  // served on every address, 127.0.0.1 too
    }
  }
}

// --- the programs, headless ------------------------------------------------------

// A fresh folder holding config/Tarnwick.conf with `settings` in [General];
// removed at the end of the test.
struct SettingsFolder {
  explicit SettingsFolder(const std::string& settings) : path(test::MakeTempFolder()) {
    test::WriteFile(path + "/config/Tarnwick.conf", "[General]\n" + settings);
  }
  ~SettingsFolder() { std::filesystem::remove_all(path); }
  const std::string path;
};

// `program` --headless with the settings in `folder`, its stderr merged into
// the lines read; stopped with SIGTERM at the end of the test.
struct HeadlessProgram {
  HeadlessProgram(const std::string& program, const SettingsFolder& folder)
      : process("/bin/sh", {"-c", "exec \"$0\" --headless 2>&1", program},
                {{"XDG_CONFIG_HOME", folder.path + "/config"}}) {}
  ~HeadlessProgram() {
    process.Signal(SIGTERM);
    process.Wait();
  }

  test::ChildProcess process;
};

// The port of a "metrics: http://127.0.0.1:PORT/metrics" line; 0 for any
// other line.
int MetricsPortOf(const std::optional<std::string>& line) {
  const std::string prefix = "metrics: http://127.0.0.1:";
  if (!line || line->rfind(prefix, 0) != 0 || !line->ends_with("/metrics")) return 0;
  return std::atoi(line->c_str() + prefix.size());
}

// One settings file for both programs, as the installed services have:
// SERVER_METRICS_ADDRESS and FILE_METRICS_ADDRESS come before METRICS_ADDRESS.
TEST(Metrics, HeadlessProgramsServeMetricsOnThePortTheySay) {
  const int server_port = test::FreePort(), relay_port = test::FreePort();
  const SettingsFolder folder("SERVER_PORT=" + std::to_string(server_port) +
                              "\nFILE_PORT=" + std::to_string(relay_port) +
                              "\nMETRICS_ADDRESS=nowhere\nSERVER_METRICS_ADDRESS=127.0.0.1:0\n"
                              "FILE_METRICS_ADDRESS=127.0.0.1:0\n");
  HeadlessProgram server(TARN_SERVER_PROGRAM, folder);
  const int server_metrics = MetricsPortOf(server.process.ReadLine());
  ASSERT_GT(server_metrics, 0) << "lines: " << ::testing::PrintToString(server.process.lines());
  ASSERT_TRUE(server.process.WaitForLine(std::to_string(server_port) + " 포트 서비스 시작"));
  auto client = ControlClient::ConnectWhenListening(server_port);
  const Exposition from_server = ScrapeUntil(server_metrics, [](const Exposition& scrape) {
    return scrape.Value("tarn_connections_open", With("server")) == 1;
  });
  EXPECT_EQ(from_server.Value("tarn_connections_open", With("server")), 1);
  EXPECT_EQ(from_server.Value("tarn_build_info", With("server", {{"version", TARN_VERSION}})), 1);
  EXPECT_GT(from_server.Value("process_resident_memory_bytes", With("server")), 0);
  EXPECT_GT(from_server.Value("process_open_fds", With("server")), 0);
  EXPECT_EQ(HttpGet(server_metrics, "/healthz"), "ok\n");

  HeadlessProgram relay(TARN_RELAY_PROGRAM, folder);
  const int relay_metrics = MetricsPortOf(relay.process.ReadLine());
  ASSERT_GT(relay_metrics, 0) << "lines: " << ::testing::PrintToString(relay.process.lines());
  EXPECT_NE(relay_metrics, server_metrics);
  ASSERT_TRUE(relay.process.WaitForLine(std::to_string(relay_port) + " 포트 서비스 시작"));
  const Exposition from_relay = Scrape(relay_metrics);
  EXPECT_EQ(from_relay.Value("tarn_build_info", With("relay", {{"version", TARN_VERSION}})), 1);
  EXPECT_FALSE(from_relay.HasFamily("tarn_login_checks_total"));
}

// A metrics address that is not HOST:PORT is a value that cannot be used:
// the start stops (as for any such setting), rather than run without the
// metrics that the operator asked for.
TEST(Metrics, HeadlessRelayWithABadAddressDoesNotStart) {
  const int port = test::FreePort();
  const SettingsFolder folder("FILE_PORT=" + std::to_string(port) + "\nMETRICS_ADDRESS=nowhere\n");
  HeadlessProgram relay(TARN_RELAY_PROGRAM, folder);
  EXPECT_EQ(relay.process.ReadLine(), folder.path + "/config/Tarnwick.conf: setting METRICS_ADDRESS: 'nowhere' is not "
                                                    "HOST:PORT with an IPv4 address");
  EXPECT_EQ(relay.process.Wait(), 2);
}

}  // namespace
}  // namespace tarn
