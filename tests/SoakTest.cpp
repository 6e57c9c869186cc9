// Soak and fault injection against the real programs, both at once, on
// 127.0.0.1: well-behaved rooms join, stream, leave and rejoin while other
// peers reset, send random bytes, stop in the middle of a message, announce
// huge lengths, stop reading or sit idle. Afterwards every well-behaved
// receiver must have got exactly what was sent to it, in order; the
// programs must still serve; their threads and memory must be back near
// where they started.
//
// TARN_SOAK_SECONDS (default 8) and TARN_SOAK_SCALE (default 0.3; 1.0 is
// about 200 peers at once) size the run; scripts/soak.sh runs the full one.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "ChildProcess.h"
#include "ControlClient.h"
#include "ControlProtocol.h"
#include "FileClient.h"
#include "FileProtocol.h"
#include "TestClient.h"

namespace tarn {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using namespace test;

constexpr int kGoodRoomPairs = 15;  // rooms 1..30, each group alternating between two
constexpr int kVictimRoom = 31;     // a host streams to a viewer that stops reading
constexpr int kFaultRoomFirst = 32;  // rooms 32..40 for misbehaving peers
constexpr int kRooms = 40;

double EnvNumber(const char* name, double fallback) {
  const char* text = std::getenv(name);
  return text && *text ? std::atof(text) : fallback;
}

// What the run did, for the report and the assertions.
struct Tally {
  std::atomic<std::uint64_t> messages{0};
  std::atomic<std::uint64_t> bytes{0};
  std::atomic<std::uint64_t> rounds{0};
  std::atomic<std::uint64_t> faults{0};
  std::atomic<std::uint64_t> connections{0};
  std::atomic<int> peers_now{0};
  std::atomic<int> peers_peak{0};
  std::mutex mutex;
  std::vector<std::string> failures;

  void Fail(const std::string& what) {
    std::lock_guard lock(mutex);
    if (failures.size() < 20) failures.push_back(what);
  }
  void Counted(std::size_t payload) {
    messages.fetch_add(1);
    bytes.fetch_add(payload);
  }
};

// A connection counted in the tally while it lives: a Client (TestClient,
// ControlClient, FileClient) of `port`.
template <class Client>
class SoakPeer {
 public:
  SoakPeer(int port, Tally& tally) : client_(port), tally_(tally) {
    tally_.connections.fetch_add(1);
    const int now = tally_.peers_now.fetch_add(1) + 1;
    int peak = tally_.peers_peak.load();
    while (now > peak && !tally_.peers_peak.compare_exchange_weak(peak, now)) {
    }
  }
  ~SoakPeer() { tally_.peers_now.fetch_sub(1); }
  Client* operator->() { return &client_; }
  Client& operator*() { return client_; }

 private:
  Client client_;
  Tally& tally_;
};

std::string Payload(std::mt19937& random, std::size_t size) {
  std::string bytes(size, '\0');
  for (auto& byte : bytes) byte = static_cast<char>(random());
  return bytes;
}

// ---- one of our programs ----------------------------------------------------

class Program {
 public:
  Program(const std::string& executable, const std::string& folder, const std::string& port_setting)
      : port_(test::FreePort()) {
    const std::string config = folder + "/config-" + port_setting;
    test::WriteFile(config + "/Tarnwick.conf",
                    "[General]\n" + port_setting + "=" + std::to_string(port_) +
                        "\nSEND_TIMEOUT=3\n"
                        // Every soak peer comes from 127.0.0.1: the soak is the flood itself.
                        "MAX_CONNECTIONS_PER_ADDRESS=0\n");
    const std::string copy = test::CopyProgram(executable, folder + "/bin-" + port_setting);
    process_ = std::make_unique<test::ChildProcess>(copy, std::vector<std::string>{"--headless"},
                                                    std::map<std::string, std::string>{{"XDG_CONFIG_HOME", config}});
    first_line_ = process_->ReadLine().value_or("");
    TestClient::ConnectWhenListening(port_);
    drainer_ = std::thread([this] {
      while (process_->ReadLine(1h)) lines_.fetch_add(1);
    });
  }
  ~Program() {
    if (drainer_.joinable()) {
      process_->Signal(SIGKILL);  // ends its output, and so the drainer
      drainer_.join();
    }
  }

  int port() const { return port_; }
  const std::string& first_line() const { return first_line_; }
  std::uint64_t log_lines() const { return lines_.load(); }
  int pid() const { return process_->pid(); }
  // A field of /proc/PID/status as a number ("Threads", "VmRSS" in KiB).
  long Status(const std::string& field) const {
    std::ifstream status("/proc/" + std::to_string(pid()) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
    }
    return -1;
  }
  std::optional<int> Stop() {
    process_->Signal(SIGTERM);
    drainer_.join();  // its output ends when it does
    return process_->Wait();
  }

 private:
  int port_;
  std::unique_ptr<test::ChildProcess> process_;
  std::string first_line_;
  std::atomic<std::uint64_t> lines_{0};
  std::thread drainer_;
};

// ---- well-behaved peers ----------------------------------------------------

// Tarn_Server: a host and three viewers per round. The host streams frames
// to the viewers, each viewer sends control events to the host; then all
// leave and the group comes back in its other room.
void ControlGroup(int port, int group, Clock::time_point deadline, Tally& tally) {
  std::mt19937 random(static_cast<unsigned>(group * 7919 + 1));
  for (int round = 0; Clock::now() < deadline; ++round) {
    const int room = 2 * group + 1 + round % 2;
    try {
      SoakPeer<ControlClient> host(port, tally);
      host->Join(std::to_string(room) + ",1");
      std::vector<std::unique_ptr<SoakPeer<ControlClient>>> viewers;
      for (int v = 0; v < 3; ++v) {
        viewers.push_back(std::make_unique<SoakPeer<ControlClient>>(port, tally));
        (*viewers.back())->SendJoin(std::to_string(room) + ",0");
        if (host->ReceiveInts(3) != Ints{control::CMD_VIEWER_JOINED, 0, 0}) {
          throw std::runtime_error("no viewer-joined notice");
        }
      }
      const int frames = 5 + static_cast<int>(random() % 20);
      for (int k = 0; k < frames; ++k) {
        const std::int32_t code = k % 2 ? control::CMD_HOST_BROADCAST_A : control::CMD_HOST_BROADCAST_B;
        const std::string payload = Payload(random, random() % 32768);
        const auto size = static_cast<std::int32_t>(payload.size());
        host->Send(Frame({code, k, size}, payload));
        const std::string expected = payload.empty() ? Frame({code, 0, 0}) : Frame({code, k, size}, payload);
        for (auto& viewer : viewers) {
          if ((*viewer)->Receive(expected.size()) != expected) {
            tally.Fail("room " + std::to_string(room) + ": host frame " + std::to_string(k) + " differs");
          }
          tally.Counted(payload.size());
        }
        auto& sender = *viewers[static_cast<std::size_t>(k) % viewers.size()];
        const std::string event =
            Frame({control::CMD_CONTROL_EVENT_FIRST + k % 6, k, room, static_cast<std::int32_t>(random())});
        sender->Send(event);
        if (host->Receive(event.size()) != event) tally.Fail("room " + std::to_string(room) + ": event differs");
        tally.Counted(0);
      }
      tally.rounds.fetch_add(1);
    } catch (const std::exception& error) {
      tally.Fail("control room " + std::to_string(room) + ": " + error.what());
    }
    std::this_thread::sleep_for(30ms);  // let the leaves be handled before the room comes round again
  }
}

// Sends `probe` from `from` until something reaches `to`: on the file port,
// the only sign that both have joined. False when nothing does within the
// tests' patience.
bool Met(TestClient& from, TestClient& to, const std::string& probe) {
  const auto give_up = Clock::now() + test::kPatience;
  bool met = false;
  while (!met && Clock::now() < give_up) {
    from.Send(probe);
    met = !to.Silent(50ms);
  }
  return met;
}

// Tarn_Relay: two parties per round. Once a probe shows that both joins are
// done, the host sends chunks and texts and the viewer answers with texts.
void FilePair(int port, int pair, Clock::time_point deadline, Tally& tally) {
  std::mt19937 random(static_cast<unsigned>(pair * 104729 + 3));
  const std::string probe = TextFrame(file::CMD_RELAY_TEXT_C, "probe");
  for (int round = 0; Clock::now() < deadline; ++round) {
    const int room = 2 * pair + 1 + round % 2;
    try {
      SoakPeer<FileClient> host(port, tally);
      SoakPeer<FileClient> viewer(port, tally);
      host->SendJoin(std::to_string(room) + ",1");
      viewer->SendJoin(std::to_string(room) + ",0");
      if (!Met(*host, *viewer, probe)) throw std::runtime_error("the pair never met");
      // Probes still on their way come first; skip them.
      auto next_frame = [&] {
        for (;;) {
          test::FileFrame frame = viewer->ReadFrame();
          if (frame.ints[0] != file::CMD_RELAY_TEXT_C) return frame;
        }
      };
      const int chunks = 5 + static_cast<int>(random() % 20);
      for (int k = 0; k < chunks; ++k) {
        const std::string data = Payload(random, 1 + random() % 49152);
        const auto size = static_cast<std::int32_t>(data.size());
        host->Send(Frame({file::CMD_RELAY_CHUNK_A, k, size, room, -k}, data));
        const test::FileFrame chunk = next_frame();
        if (chunk.ints != Ints{file::CMD_RELAY_CHUNK_A, k, size, room, -k} || chunk.body != data) {
          tally.Fail("file room " + std::to_string(room) + ": chunk " + std::to_string(k) + " differs");
        }
        tally.Counted(data.size());
        const std::string text = "ack " + std::to_string(k);
        const std::string reply = Frame({file::CMD_RELAY_TEXT_PARAM, static_cast<std::int32_t>(text.size()), k}, text);
        viewer->Send(reply);
        if (host->Receive(reply.size()) != reply) tally.Fail("file room " + std::to_string(room) + ": reply differs");
        tally.Counted(text.size());
      }
      tally.rounds.fetch_add(1);
    } catch (const std::exception& error) {
      tally.Fail("file room " + std::to_string(room) + ": " + error.what());
    }
    std::this_thread::sleep_for(30ms);
  }
}

// Whether the server has ended the connection of `fd` (a reset or its
// close), seen without reading what waits in it: a read would make a sleeper
// a reader.
bool EndedByServer(int fd) {
  tcp_info info{};
  socklen_t size = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return true;
  return info.tcpi_state == TCP_CLOSE || info.tcpi_state == TCP_CLOSE_WAIT;
}

// Tarn_Server: a host streams to two viewers, one of which stops reading.
// The one that reads must get every frame; the sleeper is cut off once what
// the server may hold for it (the sockets' buffers, then its send queue) is
// full and a frame has waited the send time-out. On a slow machine (a
// sanitizer build) that can come after the soak's time: the host goes on
// until then.
void VictimRoom(int port, Clock::time_point deadline, Tally& tally) {
  try {
    SoakPeer<ControlClient> host(port, tally);
    host->Join(std::to_string(kVictimRoom) + ",1");
    SoakPeer<ControlClient> reader(port, tally);
    SoakPeer<ControlClient> sleeper(port, tally);
    for (auto* viewer : {&reader, &sleeper}) {
      (*viewer)->SendJoin(std::to_string(kVictimRoom) + ",0");
      host->ReceiveInts(3);  // the viewer-joined notice
    }
    tally.faults.fetch_add(1);
    const std::string payload(128 * 1024, 'v');
    const auto give_up = deadline + 120s;
    bool cut_off = false;
    for (int k = 0; Clock::now() < deadline || (!cut_off && Clock::now() < give_up); ++k) {
      const std::string frame = Frame({control::CMD_HOST_BROADCAST_B, k, static_cast<std::int32_t>(payload.size())}, payload);
      host->Send(frame);
      if (reader->Receive(frame.size()) != frame) tally.Fail("victim room: frame " + std::to_string(k) + " differs");
      tally.Counted(payload.size());
      cut_off = cut_off || EndedByServer(sleeper->fd());
    }
    if (!cut_off) tally.Fail("victim room: the sleeping viewer was never cut off");
  } catch (const std::exception& error) {
    tally.Fail(std::string("victim room: ") + error.what());
  }
}

// ---- misbehaving and idle peers -----------------------------------------------

// Connects again and again, each time misbehaving in another way.
void Misbehave(int port, bool control_port, int seed, Clock::time_point deadline, Tally& tally) {
  std::mt19937 random(static_cast<unsigned>(seed));
  while (Clock::now() < deadline) {
    try {
      SoakPeer<TestClient> peer(port, tally);
      const int room = kFaultRoomFirst + static_cast<int>(random() % (kRooms - kFaultRoomFirst + 1));
      peer->Send(TextFrame(control_port ? control::CMD_JOIN_ROOM : file::CMD_JOIN_ROOM,
                           std::to_string(room) + "," + std::to_string(random() % 2)));
      // Host data on Tarn_Server, a chunk on Tarn_Relay: a message with a payload.
      const std::int32_t data_code = control_port ? control::CMD_HOST_BROADCAST_A : file::CMD_RELAY_CHUNK_A;
      switch (random() % 5) {
        case 0:  // reset in the middle of traffic
          peer->Send(Frame({data_code, 1, 4, 0, 0}, "abcd"));
          peer->Reset();
          break;
        case 1:  // random bytes, then gone
          peer->Send(Payload(random, 1 + random() % 4096));
          peer->Close();
          break;
        case 2:  // stops in the middle of a message
          peer->Send(Frame({control_port ? control::CMD_HOST_BROADCAST_B : file::CMD_RELAY_TEXT_A,
                            control_port ? 5 : 1000, control_port ? 1000 : 0},
                           "partial"));
          std::this_thread::sleep_for(std::chrono::milliseconds(random() % 200));
          peer->Close();
          break;
        case 3:  // announces a huge length (above the bound)
          peer->Send(Frame({control_port ? control::CMD_HOST_BROADCAST_A : file::CMD_RELAY_TEXT_A, 2'000'000'000,
                            2'000'000'000},
                           "xyz"));
          peer->WaitClosed(5s);
          break;
        case 4:  // announces a large length below the bound, sends little, stalls
          peer->Send(Frame({data_code, 0, 32 << 20, 1, 2}, "only this"));
          std::this_thread::sleep_for(std::chrono::milliseconds(200 + random() % 300));
          peer->Close();
          break;
      }
      tally.faults.fetch_add(1);
    } catch (const std::exception&) {
      // A misbehaving peer may well be refused; that is the point.
    }
    // Tens of thousands of connections a minute from one address would run
    // the loopback out of port numbers (TIME_WAIT), which is not the test.
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + random() % 30));
  }
}

// Connects, asks for the room list now and then, holds the connection a
// while, leaves; again and again.
void Idle(int port, bool control_port, int seed, Clock::time_point deadline, Tally& tally) {
  std::mt19937 random(static_cast<unsigned>(seed));
  while (Clock::now() < deadline) {
    try {
      const auto hold = std::chrono::milliseconds(300 + random() % 1500);
      if (control_port) {
        SoakPeer<ControlClient> peer(port, tally);  // greeted, however long the server takes
        peer->Barrier();
        std::this_thread::sleep_for(hold);
      } else {
        SoakPeer<TestClient> peer(port, tally);
        std::this_thread::sleep_for(hold);
      }
    } catch (const std::exception& error) {
      tally.Fail(std::string("idle peer: ") + error.what());
    }
  }
}

// ---- the run --------------------------------------------------------------------

TEST(Soak, BothProgramsSurviveFaultsAndLoseNothing) {
  const double seconds = EnvNumber("TARN_SOAK_SECONDS", 8);
  const double scale = EnvNumber("TARN_SOAK_SCALE", 0.3);
  const std::string folder = test::MakeTempFolder();
  Program server(TARN_SERVER_PROGRAM, folder, "SERVER_PORT");
  Program relay(TARN_RELAY_PROGRAM, folder, "FILE_PORT");
  ASSERT_EQ(server.first_line(), std::to_string(server.port()) + " 포트 서비스 시작");
  ASSERT_EQ(relay.first_line(), std::to_string(relay.port()) + " 포트 서비스 시작");
  std::this_thread::sleep_for(300ms);
  const long server_threads = server.Status("Threads"), relay_threads = relay.Status("Threads");
  const long server_rss = server.Status("VmRSS"), relay_rss = relay.Status("VmRSS");

  Tally tally;
  const auto deadline = Clock::now() + std::chrono::milliseconds(static_cast<long>(seconds * 1000));
  const int groups = std::max(1, static_cast<int>(kGoodRoomPairs * std::min(1.0, scale * 2)));
  const int misbehaving = std::max(2, static_cast<int>(20 * scale));
  const int idle = std::max(2, static_cast<int>(30 * scale));
  std::vector<std::thread> workers;
  for (int g = 0; g < groups; ++g) {
    workers.emplace_back(ControlGroup, server.port(), g, deadline, std::ref(tally));
    workers.emplace_back(FilePair, relay.port(), g, deadline, std::ref(tally));
  }
  workers.emplace_back(VictimRoom, server.port(), deadline, std::ref(tally));
  for (int i = 0; i < misbehaving; ++i) {
    workers.emplace_back(Misbehave, server.port(), true, 1000 + i, deadline, std::ref(tally));
    workers.emplace_back(Misbehave, relay.port(), false, 2000 + i, deadline, std::ref(tally));
  }
  for (int i = 0; i < idle; ++i) {
    workers.emplace_back(Idle, server.port(), true, 3000 + i, deadline, std::ref(tally));
    workers.emplace_back(Idle, relay.port(), false, 4000 + i, deadline, std::ref(tally));
  }
  for (auto& worker : workers) worker.join();

  // Every peer has left: the programs come back to their accept thread alone.
  for (int tries = 0; tries < 300; ++tries) {
    if (server.Status("Threads") <= server_threads && relay.Status("Threads") <= relay_threads) break;
    std::this_thread::sleep_for(100ms);
  }
  const long server_threads_after = server.Status("Threads"), relay_threads_after = relay.Status("Threads");
  const long server_rss_after = server.Status("VmRSS"), relay_rss_after = relay.Status("VmRSS");

  // Both still serve.
  {
    ControlClient host(server.port()), viewer(server.port());
    host.Join("1,1");
    viewer.SendJoin("1,0");
    EXPECT_EQ(host.ReceiveInts(3), (Ints{control::CMD_VIEWER_JOINED, 0, 0}));
    FileClient a(relay.port()), b(relay.port());
    a.SendJoin("1,1");
    b.SendJoin("1,0");
    EXPECT_TRUE(Met(a, b, TextFrame(file::CMD_RELAY_TEXT_A, "ok")));
  }

  std::ostringstream report;
  report << "soak: " << seconds << " s, peak " << tally.peers_peak.load() << " peers at once, "
         << tally.connections.load() << " connections, " << tally.rounds.load() << " rounds, "
         << tally.messages.load() << " messages checked, " << tally.bytes.load() << " bytes checked, "
         << tally.faults.load() << " faults injected\n"
         << "  Tarn_Server: threads " << server_threads << " -> " << server_threads_after << ", RSS " << server_rss
         << " -> " << server_rss_after << " KiB, " << server.log_lines() << " log lines\n"
         << "  Tarn_Relay:  threads " << relay_threads << " -> " << relay_threads_after << ", RSS " << relay_rss
         << " -> " << relay_rss_after << " KiB, " << relay.log_lines() << " log lines\n";
  std::printf("%s", report.str().c_str());
  RecordProperty("report", report.str());

  for (const auto& failure : tally.failures) ADD_FAILURE() << failure;
  EXPECT_GT(tally.rounds.load(), 0u);
  EXPECT_LE(server_threads_after, server_threads);
  EXPECT_LE(relay_threads_after, relay_threads);
#ifndef TARN_SANITIZED
  // (A sanitizer keeps freed memory in quarantine; there LeakSanitizer's
  // report at exit takes the place of this check.)
  EXPECT_LT(server_rss_after, server_rss + 64 * 1024) << "Tarn_Server kept its memory";
  EXPECT_LT(relay_rss_after, relay_rss + 64 * 1024) << "Tarn_Relay kept its memory";
#endif
  EXPECT_EQ(server.Stop(), 0);
  EXPECT_EQ(relay.Stop(), 0);
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace tarn
