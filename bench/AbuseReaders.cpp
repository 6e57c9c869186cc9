// The attacks of peers that do not read: slow viewers that hold a host's
// frames back, and requesters that leave their replies in the server's
// socket buffers.
//
// Figures before the server bounded a frame's write and the replies a peer
// leaves unread (measured on the same kind of machine, see BENCHMARKS.md).
#include "AbuseReaders.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <iostream>
#include <memory>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ControlProtocol.h"
#include "Latency.h"
#include "OwnServer.h"
#include "ProcessProbe.h"
#include "ServerPeer.h"

namespace tarn::bench {
namespace {

using namespace tarn::control;

const std::string kScenario = "6 Abuse, default settings";
const std::string kPath = "Tarn_Server";

const std::string kSlowAddress = "127.0.7.1";
constexpr int kSlowRoom = 77;
// At 64 KiB every 2 s the trickling reader would need 32 reads, 64 s, for one such frame, more
// than twice the 30 s run.
constexpr std::size_t kSlowFrameBytes = 2 * 1024 * 1024;
constexpr std::size_t kTrickleBytes = 64 * 1024;
constexpr auto kTricklePause = std::chrono::seconds(2);
constexpr int kSlowSendTimeout = 5;
constexpr auto kSlowRun = std::chrono::seconds(30);
// Once both slow viewers are gone the run goes on this long, so that the honest viewer's rate
// without them can be measured.
constexpr auto kRunOnAfterEnds = std::chrono::seconds(5);
constexpr double kSlowGoalSeconds = 8;

constexpr int kRoomBlock = 70;  // 127.70.0.1 and up: each peer of these rooms from a /16 of its own
constexpr int kHonestRoom = 78;
constexpr std::size_t kRoomFrameBytes = 256 * 1024;
constexpr int kLateReaders = 5;
// Each frame costs such a reader at least 90 ms, so it takes at most about 11 frames of 256 KiB a
// second, some 2.8 MiB/s.
constexpr auto kLateBy = std::chrono::milliseconds(90);
constexpr auto kAloneRun = std::chrono::seconds(10);
constexpr auto kBesideRun = std::chrono::seconds(30);
constexpr auto kNeverRun = std::chrono::seconds(15);
constexpr double kHonestGoalRatio = 0.8;
constexpr double kDefaultHoldbackSeconds = 2;  // MAX_VIEWER_HOLDBACK_SECONDS's default
constexpr double kFreezeGoalSeconds = kDefaultHoldbackSeconds + 0.5;  // the check's step and the loaded machine
// Nearly one room frame a second: slow, but steady.
constexpr double kLoneBytesPerSecond = 256 * 1024;
constexpr auto kLoneRun = std::chrono::seconds(15);

constexpr int kAskBlock = 31;  // 127.31.x.1
constexpr int kAskAddresses = 4;
constexpr int kAskPerAddress = 256;
// A whole number of requests, 65,532 bytes in all, so that the buffer can be sent over and over as
// one unbroken run of requests.
constexpr std::size_t kRequestsPerSend = 5461;  // 12 bytes each: 64 KiB
constexpr auto kAskDeadline = std::chrono::seconds(20);
constexpr auto kStalledFor = std::chrono::seconds(2);  // no request went out for this long
constexpr double kAskGoalMib = 128;
constexpr int kAskerReceiveBufferBytes = 4 * 1024;
constexpr auto kBetweenAskRounds = std::chrono::seconds(2);

const std::string kBeforeSlow =
    "SEND_TIMEOUT=30: never-reader ended after ~95 s; a reader of 64 KiB every 10 s never; "
    "the honest viewer got 0.75 MiB in 80 s";
const std::string kBeforeAsk = "890 MiB (Send-Q 640 MiB)";
const std::string kBeforeLate = "3.03 MiB/s against 655 alone (0.005 x); the late readers never ended";
const std::string kBeforeNever = "29.9 s (SEND_TIMEOUT)";
const std::string kBeforeLone = "not ended";

double Mib(double bytes) { return bytes / (1024 * 1024); }

// Whether the server has closed or reset `fd`, without reading from it.
bool Ended(int fd) {
  // POLLRDHUP has to be asked for, while POLLHUP and POLLERR are reported unasked. The time-out of
  // 0 makes this a glance that never blocks; a poll that fails counts as not ended. A recv would
  // show an orderly close only after the unread bytes before it, which the never-reader must leave
  // alone.
  pollfd state{fd, static_cast<short>(POLLRDHUP), 0};
  return ::poll(&state, 1, 0) > 0 && (state.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// The seconds from `start` to now.
double Since(Clock::time_point start) { return SecondsBetween(start, Clock::now()); }

}  // namespace

// Plays R1's room: one thread sends frames without a pause, one reads as the honest viewer, and
// the calling thread trickles and watches for the two slow viewers' ends. Host and viewers share
// one address. Returns after `duration`, or earlier once both slow viewers have ended and
// kRunOnAfterEnds has passed. A peer that cannot be set up throws to the caller.
SlowViewers PlaySlowViewers(int port, std::chrono::seconds duration) {
  ServerPeer host(port, 64 * 1024, kSlowAddress);
  host.ExpectWelcome();
  host.Join(kSlowRoom, true);
  host.WaitUntilHandled();
  std::vector<std::unique_ptr<ServerPeer>> viewers;  // honest, never reads, trickles
  for (int i = 0; i < 3; ++i) {
    viewers.push_back(std::make_unique<ServerPeer>(port, 1024 * 1024, kSlowAddress));
    viewers.back()->ExpectWelcome();
    viewers.back()->Join(kSlowRoom, false);
    // The host's notice is awaited after each join, so that all three viewers are in the room
    // before the first frame goes out.
    host.ExpectHeader(CMD_VIEWER_JOINED);
  }
  ServerPeer& honest = *viewers[0];
  // The slow viewers are watched through their bare descriptors, which stay open as long as
  // `viewers` holds their peers.
  const int never_fd = viewers[1]->socket().fd();
  const int trickle_fd = viewers[2]->socket().fd();

  SlowViewers result;
  std::atomic<std::uint64_t> honest_bytes{0};
  std::atomic<bool> stop{false};
  const std::vector<std::uint8_t> payload(kSlowFrameBytes, 0x3C);
  const auto start = Clock::now();
  const auto end_by = start + duration;
  {
    // Both threads use locals by reference and are joined at the end of this block, so those
    // locals are declared outside it. The threads look at `stop`, not at the jthread's own stop
    // token, and a blocked send or read is woken only by the shutdowns at the end of the block.
    std::jthread sending([&] {
      for (std::int32_t sequence = 0; !stop.load() && Clock::now() < end_by; ++sequence) {
        try {
          // Nothing paces the host but this call: it blocks when the server stops taking bytes,
          // which is how a slow viewer's hold on the room reaches the host.
          host.Send(OutFrame({CMD_HOST_BROADCAST_A, sequence, static_cast<std::int32_t>(payload.size())}, payload));
        } catch (const std::exception&) {
          return;  // held longer than the socket's time-out: the run shows it
        }
      }
    });
    std::jthread honest_reading([&] {
      try {
        while (!stop.load()) {
          const FrameHeader header = honest.ExpectHeader(CMD_HOST_BROADCAST_A);
          honest.reader().Consume(static_cast<std::size_t>(header.Param2), [](const std::uint8_t*, std::size_t) {});
          // Counted once the frame has been read whole: 12 bytes of header and the payload, here
          // 2,097,164 bytes. A frame cut off midway adds nothing.
          honest_bytes.fetch_add(12 + static_cast<std::uint64_t>(header.Param2));
        }
      } catch (const std::exception&) {
        // Silent past the socket's time-out, or ended: the figures show it.
      }
    });
    std::vector<std::uint8_t> piece(kTrickleBytes);
    auto next_trickle = start + kTricklePause;
    std::optional<Clock::time_point> both_ended;
    std::uint64_t honest_at_ends = 0;
    // Two ways out: the time is up, or both slow viewers ended kRunOnAfterEnds ago. If the later
    // one ends at 6 s, the run stops at about 11 s instead of 30.
    while (Clock::now() < end_by && !(both_ended && Clock::now() >= *both_ended + kRunOnAfterEnds)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      // Only the first sighting is kept. The loop looks about every 20 ms, so the time noted can
      // be late by about that much.
      if (!result.never_reader_ended_s && Ended(never_fd)) result.never_reader_ended_s = Since(start);
      if (!result.trickle_reader_ended_s) {
        if (Ended(trickle_fd)) {
          result.trickle_reader_ended_s = Since(start);
        } else if (Clock::now() >= next_trickle) {
          // Counted on from the planned time and not from now, so that late turns of the loop do
          // not add up: the reads fall due at 2, 4, 6 s and so on.
          next_trickle += kTricklePause;
          // Must not block, since this same loop also watches the never-reader and the clock.
          // Finding nothing to read (EAGAIN) is no end; 0 bytes or another error, such as a reset,
          // is.
          const ssize_t got = ::recv(trickle_fd, piece.data(), piece.size(), MSG_DONTWAIT);
          if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
            result.trickle_reader_ended_s = Since(start);
          }
        }
      }
      // Runs once, when the second of the two ends is seen. The honest viewer's count at that
      // moment is the base that is subtracted below to get what it received afterwards.
      if (!both_ended && result.never_reader_ended_s && result.trickle_reader_ended_s) {
        both_ended = Clock::now();
        honest_at_ends = honest_bytes.load();
      }
    }
    // The figures are taken before the shutdowns, while the honest viewer is still connected, so
    // that the teardown is not part of them.
    stop.store(true);
    result.seconds = Since(start);
    result.honest_mib = Mib(static_cast<double>(honest_bytes.load()));
    if (both_ended) {
      result.honest_mib_after = Mib(static_cast<double>(honest_bytes.load() - honest_at_ends));
      result.seconds_after = SecondsBetween(*both_ended, Clock::now());
    }
    // Wake both threads: the honest viewer's read and the host's send end.
    honest.socket().Shutdown();
    host.socket().Shutdown();
  }
  return result;
}

namespace {

// "127.<kRoomBlock + index>.0.1": a /16 of its own for each peer.
std::string RoomPeerAddress(int index) { return "127." + std::to_string(kRoomBlock + index) + ".0.1"; }

// A viewer that reads each frame whole, `kLateBy` after it began to arrive,
// until `stop`; notes when the server ended it.
void ReadLate(ServerPeer& viewer, Clock::time_point start, const std::atomic<bool>& stop,
              std::optional<double>& ended_s) {
  try {
    while (!stop.load()) {
      pollfd readable{viewer.socket().fd(), static_cast<short>(POLLIN), 0};
      // The 100 ms limit brings the loop back to `stop` even when no frame comes.
      if (::poll(&readable, 1, 100) <= 0) continue;
      std::this_thread::sleep_for(kLateBy);
      if (stop.load()) return;
      const FrameHeader header = viewer.ExpectHeader(CMD_HOST_BROADCAST_A);
      viewer.reader().Consume(static_cast<std::size_t>(header.Param2), [](const std::uint8_t*, std::size_t) {});
    }
  } catch (const std::exception&) {
    // Once `stop` is set, an exception comes from the run's own shutdown of this socket and must
    // not be noted as an end by the server.
    if (!stop.load()) ended_s = Since(start);
  }
}

}  // namespace

// Measures the honest viewer of one room while `late_readers` and `never_readers` sit beside it;
// with 0 of both it gives the rate alone. The host, the honest viewer and each late reader have a
// thread, and the calling thread watches the never-readers. `others_ended_s` lists the late
// readers first, then the never-readers.
HonestBeside PlayHonestBeside(int port, int room, int late_readers, int never_readers, std::chrono::seconds duration) {
  int next_address = 0;
  ServerPeer host(port, 64 * 1024, RoomPeerAddress(next_address++));
  host.ExpectWelcome();
  host.Join(room, true);
  host.WaitUntilHandled();
  // Returns only after the host has been told of the viewer, so the joins follow one another and
  // the room is complete before the first frame.
  const auto join_viewer = [&](std::size_t read_buffer) {
    auto viewer = std::make_unique<ServerPeer>(port, read_buffer, RoomPeerAddress(next_address++));
    viewer->ExpectWelcome();
    viewer->Join(room, false);
    host.ExpectHeader(CMD_VIEWER_JOINED);
    return viewer;
  };
  const auto honest = join_viewer(1024 * 1024);
  std::vector<std::unique_ptr<ServerPeer>> late;
  for (int i = 0; i < late_readers; ++i) late.push_back(join_viewer(16 * 1024));
  std::vector<std::unique_ptr<ServerPeer>> never;
  for (int i = 0; i < never_readers; ++i) never.push_back(join_viewer(16 * 1024));

  HonestBeside result;
  // Sized before the threads start: each late reader writes through a reference to its own slot,
  // which a later resize could leave dangling.
  result.others_ended_s.resize(late.size() + never.size());
  std::atomic<std::uint64_t> honest_bytes{0};
  std::atomic<bool> stop{false};
  // Needs no atomic: only the honest viewer's thread touches it while the threads run, and it is
  // read after they have been joined.
  double longest_gap = 0;
  const std::vector<std::uint8_t> payload(kRoomFrameBytes, 0x5A);
  const auto start = Clock::now();
  const auto end_by = start + duration;
  {
    std::vector<std::jthread> threads;
    threads.emplace_back([&] {
      for (std::int32_t sequence = 0; !stop.load(); ++sequence) {
        try {
          host.Send(OutFrame({CMD_HOST_BROADCAST_A, sequence, static_cast<std::int32_t>(payload.size())}, payload));
        } catch (const std::exception&) {
          return;  // shut down at the end
        }
      }
    });
    threads.emplace_back([&] {
      // Starting from `start` makes the wait for the first frame count as a gap too.
      auto last = start;
      try {
        while (!stop.load()) {
          const FrameHeader header = honest->ExpectHeader(CMD_HOST_BROADCAST_A);
          honest->reader().Consume(static_cast<std::size_t>(header.Param2), [](const std::uint8_t*, std::size_t) {});
          const auto now = Clock::now();
          // A frame completed after `end_by` is left out, because the rate below divides by
          // exactly the planned duration, however long the teardown takes.
          if (now > end_by) break;
          honest_bytes.fetch_add(12 + static_cast<std::uint64_t>(header.Param2));
          longest_gap = std::max(longest_gap, SecondsBetween(last, now));
          last = now;
        }
      } catch (const std::exception&) {
        // Shut down at the end, or ended: the figures show it.
      }
    });
    for (std::size_t i = 0; i < late.size(); ++i) {
      // `i` is captured by value: the loop changes it while the thread starts, and each thread
      // needs its own reader and slot.
      threads.emplace_back([&, i] { ReadLate(*late[i], start, stop, result.others_ended_s[i]); });
    }
    while (Clock::now() < end_by) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      for (std::size_t i = 0; i < never.size(); ++i) {
        // The never-readers' slots follow the late readers': with 5 late readers the first is slot
        // 5, with none it is slot 0.
        auto& ended = result.others_ended_s[late.size() + i];
        if (!ended && Ended(never[i]->socket().fd())) ended = Since(start);
      }
    }
    // `stop` has to be set before the shutdowns, or ReadLate would take its closed socket for an
    // end by the server. The shutdowns then wake the blocked calls, so that the joins at the end
    // of the block can finish. The never-readers have no thread to wake.
    stop.store(true);
    host.socket().Shutdown();
    honest->socket().Shutdown();
    for (auto& viewer : late) viewer->socket().Shutdown();
  }
  result.honest_mib_per_s = Mib(static_cast<double>(honest_bytes.load())) / SecondsBetween(start, end_by);
  result.longest_gap_s = longest_gap;
  return result;
}

// Plays R5: a room whose only viewer reads at a fixed slow rate. One thread sends frames without a
// pause; the calling thread reads raw bytes without parsing frames, until `duration` is over or
// the server ends the viewer.
LoneSlowViewer PlayLoneSlowViewer(int port, int room, std::chrono::seconds duration) {
  ServerPeer host(port, 64 * 1024, RoomPeerAddress(kLateReaders + 2));
  host.ExpectWelcome();
  host.Join(room, true);
  host.WaitUntilHandled();
  ServerPeer viewer(port, 16 * 1024, RoomPeerAddress(kLateReaders + 3));
  viewer.ExpectWelcome();
  viewer.Join(room, false);
  host.ExpectHeader(CMD_VIEWER_JOINED);

  LoneSlowViewer result;
  std::atomic<bool> stop{false};
  const std::vector<std::uint8_t> payload(kRoomFrameBytes, 0x6B);
  const auto start = Clock::now();
  {
    std::jthread sending([&] {
      for (std::int32_t sequence = 0; !stop.load(); ++sequence) {
        try {
          host.Send(OutFrame({CMD_HOST_BROADCAST_A, sequence, static_cast<std::int32_t>(payload.size())}, payload));
        } catch (const std::exception&) {
          return;  // shut down at the end
        }
      }
    });
    // Raw bytes at kLoneBytesPerSecond, 16 KiB at a time at most.
    std::vector<std::uint8_t> piece(16 * 1024);
    double taken = 0;
    while (Clock::now() < start + duration) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (Ended(viewer.socket().fd())) {
        result.ended_s = Since(start);
        break;
      }
      // What the rate permits up to now less what was read. After 1 s with 200 KiB read, 56 KiB
      // are allowed; one read takes at most 16 KiB of them and the next turns catch up.
      const double allowed = kLoneBytesPerSecond * Since(start) - taken;
      // Keeps the reads from becoming tiny, and keeps a zero or negative allowance from reaching
      // the cast to an unsigned size below. In 20 ms the allowance grows by about 5 KiB.
      if (allowed < 1024) continue;
      const ssize_t got = ::recv(viewer.socket().fd(), piece.data(),
                                 std::min(piece.size(), static_cast<std::size_t>(allowed)), MSG_DONTWAIT);
      // Nothing to read and errors both leave the count as it is; the end of the connection is
      // found by Ended on a later turn.
      if (got > 0) taken += static_cast<double>(got);
    }
    result.read_mib = Mib(taken);
    stop.store(true);
    host.socket().Shutdown();
    viewer.socket().Shutdown();
  }
  return result;
}

namespace {

// Sums what `ss` says of the server's sockets on `port`: their skmem and
// their queues.
void ReadServerSockets(int port, UnreadReplies& result) {
  // On the loopback both ends of a connection belong to this machine. Filtering by source port
  // picks the server's ends, so the askers' own sockets are not summed. -m adds the skmem figures
  // and -H drops the heading.
  const std::string command = "ss -tmnaH '( sport = :" + std::to_string(port) + " )' 2>/dev/null";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  if (!pipe) throw std::runtime_error("cannot run ss");
  std::string text;
  std::array<char, 4096> chunk{};
  while (std::size_t got = std::fread(chunk.data(), 1, chunk.size(), pipe.get())) text.append(chunk.data(), got);
  // The text is searched twice, once for the sockets' state and queues and once for their memory,
  // so it does not matter whether ss prints both on one line. Group 3 here is Send-Q; below, the
  // groups are the receive memory in use, its limit, and the memory queued for sending.
  static const std::regex kSocket(R"((\S+)\s+(\d+)\s+(\d+)\s+\S+:\d+\s+\S+)");
  static const std::regex kMemory(R"(skmem:\(r(\d+),rb(\d+),t\d+,tb\d+,f\d+,w(\d+))");
  double receive = 0, send = 0, send_queue = 0, receive_max = 0, send_max = 0, buffer_max = 0;
  int sockets = 0;
  for (std::sregex_iterator it(text.begin(), text.end(), kSocket), end; it != end; ++it) {
    // For a listening socket the queue columns speak of waiting connections, not bytes, so its row
    // must not enter the sum.
    if ((*it)[1] == "LISTEN") continue;
    ++sockets;
    send_queue += std::stod((*it)[3]);
  }
  for (std::sregex_iterator it(text.begin(), text.end(), kMemory), end; it != end; ++it) {
    const double r = std::stod((*it)[1]), rb = std::stod((*it)[2]), w = std::stod((*it)[3]);
    receive += r;
    send += w;
    receive_max = std::max(receive_max, r);
    send_max = std::max(send_max, w);
    buffer_max = std::max(buffer_max, rb);
  }
  // popen succeeds as soon as a shell starts, so a missing ss shows only as empty output. A
  // working one would list at least the server's listening socket.
  if (sockets == 0 && text.empty()) throw std::runtime_error("ss showed nothing (is it installed?)");
  result.server_sockets = sockets;
  result.receive_mib = Mib(receive);
  result.send_mib = Mib(send);
  result.send_queue_mib = Mib(send_queue);
  result.receive_max_kib = receive_max / 1024;
  result.send_max_kib = send_max / 1024;
  result.receive_buffer_max_kib = buffer_max / 1024;
}

}  // namespace

// Opens addresses x per_address connections and fills them in turn from one thread with room list
// requests, reading none of the replies. It stops when no socket has taken a byte for kStalledFor,
// or at kAskDeadline, and then measures the server's sockets. Connections that fail only lower
// `connected`; a failing ss throws.
UnreadReplies AskWithoutReading(int port, int addresses, int per_address, int receive_buffer_bytes) {
  UnreadReplies result;
  std::vector<Socket> askers;
  const int connections = addresses * per_address;
  for (int i = 0; i < connections; ++i) {
    try {
      askers.push_back(ConnectLoopback(port, SpreadSourceAddress(kAskBlock, i, per_address), receive_buffer_bytes));
    } catch (const std::exception&) {
      // Counted below: fewer connected.
    }
  }
  result.connected = static_cast<int>(askers.size());

  std::vector<std::uint8_t> requests;
  for (std::size_t i = 0; i < kRequestsPerSend; ++i) {
    const OutFrame request({CMD_ROOM_LIST, 0, 0});
    requests.insert(requests.end(), request.head().begin(), request.head().end());
  }
  std::vector<std::size_t> offsets(askers.size(), 0);  // within `requests`; a multiple of 12 after each turn
  std::uint64_t sent = 0;
  const auto start = Clock::now();
  auto last_progress = start;
  // `last_progress` begins at `start`, so a server that takes nothing at all ends the loop after 2
  // s and not after 20.
  while (Clock::now() < start + kAskDeadline && Clock::now() < last_progress + kStalledFor) {
    bool progress = false;
    for (std::size_t i = 0; i < askers.size(); ++i) {
      // Without MSG_DONTWAIT the first full socket would hold up all the others, and without
      // MSG_NOSIGNAL a send on a connection the server has reset would end the bench with SIGPIPE.
      const ssize_t put = ::send(askers[i].fd(), requests.data() + offsets[i], requests.size() - offsets[i],
                                 MSG_DONTWAIT | MSG_NOSIGNAL);
      if (put <= 0) continue;
      sent += static_cast<std::uint64_t>(put);
      // Resumes at the very byte where a partial send stopped, so the server sees whole requests
      // in a row. After 40,000 of the 65,532 bytes the offset is 40,000; another 25,532 bring it
      // back to 0.
      offsets[i] = (offsets[i] + static_cast<std::size_t>(put)) % requests.size();
      progress = true;
    }
    if (progress) {
      last_progress = Clock::now();
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  // Up to the last byte that went out, without the 2 s of waiting that proved the stall: sends
  // that dry up at 3.4 s give 3.4, though the loop ends at about 5.4.
  result.seconds_to_stall = SecondsBetween(start, last_progress);
  result.requests_mib = Mib(static_cast<double>(sent));
  for (const Socket& asker : askers) result.ended += Ended(asker.fd()) ? 1 : 0;
  // Has to run while `askers` is still open, since closing the sockets would release the very
  // memory that is measured.
  ReadServerSockets(port, result);
  return result;  // the sockets close here, their replies unread (a reset each)
}

namespace {

// R2: the askers with the system's receive buffer (0), or each with
// `receive_buffer_bytes`: a window so small that its replies back up at once,
// while the server's receive buffer still holds all the requests it took
// before it stopped reading them.
void ReportUnreadReplies(const BenchOptions& options, Report& report, int receive_buffer_bytes) {
  const int connections = kAskAddresses * kAskPerAddress;
  const std::string askers = receive_buffer_bytes == 0
                                 ? std::string()
                                 : ", each with a receive buffer of " + std::to_string(receive_buffer_bytes / 1024) +
                                       " KiB (SO_RCVBUF)";
  const std::string ask_figure = "R2 Kernel memory of the server's sockets (rmem + wmem), MiB, with " +
                                 std::to_string(connections) + " connections (" + std::to_string(kAskAddresses) +
                                 " addresses x " + std::to_string(kAskPerAddress) +
                                 ") asking for room lists and never reading" + askers;
  const std::string ask_goal = "<= " + Fixed(kAskGoalMib, 0);
  const std::string what = receive_buffer_bytes == 0 ? "unread replies: " : "unread replies, small window: ";
  std::cerr << "bench: abuse, " << connections << " connections leaving their replies unread" << askers << "\n";
  try {
    // The previous round's connections, reset as they closed, are gone first.
    std::this_thread::sleep_for(kBetweenAskRounds);
    const UnreadReplies ask =
        AskWithoutReading(options.server_port, kAskAddresses, kAskPerAddress, receive_buffer_bytes);
    report.AddFigure(kScenario, kPath, what + "connected / ended by the server / server sockets",
                     std::to_string(ask.connected) + " / " + std::to_string(ask.ended) + " / " +
                         std::to_string(ask.server_sockets));
    report.AddFigure(kScenario, kPath, what + "rmem / wmem / Send-Q, MiB",
                     Fixed(ask.receive_mib, 1) + " / " + Fixed(ask.send_mib, 1) + " / " + Fixed(ask.send_queue_mib, 1));
    report.AddFigure(kScenario, kPath, what + "most of one socket: rmem / its receive buffer (rb) / wmem, KiB",
                     Fixed(ask.receive_max_kib, 1) + " / " + Fixed(ask.receive_buffer_max_kib, 1) + " / " +
                         Fixed(ask.send_max_kib, 1));
    report.AddFigure(kScenario, kPath, what + "requests sent, MiB, until none went out, s",
                     Fixed(ask.requests_mib, 1) + ", " + Fixed(ask.seconds_to_stall, 1));
    const double total = ask.receive_mib + ask.send_mib;
    // Send-Q is shown but not added, because its bytes are already within wmem. With fewer
    // connections than planned the load was smaller, so the row gets no verdict; with all 1,024,
    // 90 MiB of rmem and 30 of wmem make 120 and meet the goal of 128.
    report.AddAbuse(ask_figure, kBeforeAsk,
                    Fixed(total, 1) + " (rmem " + Fixed(ask.receive_mib, 1) + " + wmem " + Fixed(ask.send_mib, 1) +
                        "; Send-Q " + Fixed(ask.send_queue_mib, 1) + ")",
                    ask_goal, ask.connected == connections ? std::optional<bool>(total <= kAskGoalMib) : std::nullopt);
  } catch (const std::exception& error) {
    report.AddAbuse(ask_figure, kBeforeAsk, std::string("failed: ") + error.what(), ask_goal, std::nullopt);
  }
}

}  // namespace

namespace {

// "2.1 / 30 s": when each was ended, or "not ended".
std::string EndedTimes(const std::vector<std::optional<double>>& ended) {
  std::string text;
  // Keeps the order of `ended`: 2.1, none and 3 give "2.1 / not ended / 3.0". An empty list gives
  // an empty text.
  for (const auto& seconds : ended) text += (text.empty() ? "" : " / ") + (seconds ? Fixed(*seconds, 1) : "not ended");
  return text;
}

// The rooms of R3 to R5 on a server of their own with the default settings.
void RunRoomAttacks(const BenchOptions& options, Report& report) {
  const std::string late_figure = "R3 Honest viewer beside " + std::to_string(kLateReaders) +
                                  " viewers reading each 256 KiB frame 90 ms late, unpaced host (each peer its own "
                                  "/16): MiB/s beside / alone over " +
                                  std::to_string(kBesideRun.count()) + " s; the late readers ended after, s";
  const std::string late_goal = ">= " + Fixed(kHonestGoalRatio, 1) + " x";
  const std::string never_figure =
      "R4 Honest viewer beside a viewer that never reads, unpaced host: longest wait for a frame, s";
  const std::string never_goal = "<= " + Fixed(kFreezeGoalSeconds, 1) + " (MAX_VIEWER_HOLDBACK_SECONDS " +
                                 Fixed(kDefaultHoldbackSeconds, 0) + ", a check's step and a loaded machine)";
  const std::string lone_figure = "R5 A viewer alone reading 256 KiB/s from an unpaced host for " +
                                  std::to_string(kLoneRun.count()) + " s: ended by the server";
  const std::string lone_goal = "never";
  std::cerr << "bench: abuse, late and sleeping viewers on a server with the default settings\n";
  // One server serves all three rounds, so it is started outside their try blocks. If it cannot
  // start, each of the three rows is still written, as failed.
  std::unique_ptr<OwnServer> server;
  try {
    server = std::make_unique<OwnServer>(ProgramOf(options.server_pid), std::vector<std::string>{});
  } catch (const std::exception& error) {
    const std::string failed = std::string("failed: ") + error.what();
    report.AddAbuse(late_figure, kBeforeLate, failed, late_goal, std::nullopt);
    report.AddAbuse(never_figure, kBeforeNever, failed, never_goal, std::nullopt);
    report.AddAbuse(lone_figure, kBeforeLone, failed, lone_goal, std::nullopt);
    return;
  }
  try {
    // Each round has its own try block, so that one failure does not cost the others, and each run
    // its own room, 78 to 81, so that it meets nobody left from the run before.
    const HonestBeside alone = PlayHonestBeside(server->port(), kHonestRoom, 0, 0, kAloneRun);
    const HonestBeside beside = PlayHonestBeside(server->port(), kHonestRoom + 1, kLateReaders, 0, kBesideRun);
    // A run alone that received nothing gives the ratio 0, a missed goal, instead of a division by
    // zero. 530 MiB/s beside against 655 alone gives 0.81 and meets 0.8.
    const double ratio = alone.honest_mib_per_s > 0 ? beside.honest_mib_per_s / alone.honest_mib_per_s : 0;
    report.AddFigure(kScenario, kPath, "late readers: honest viewer alone / beside them, MiB/s",
                     Fixed(alone.honest_mib_per_s, 0) + " / " + Fixed(beside.honest_mib_per_s, 0));
    const std::string now = Fixed(beside.honest_mib_per_s, 0) + " / " + Fixed(alone.honest_mib_per_s, 0) + " MiB/s, " +
                            Fixed(ratio, 2) + " x; ended after " + EndedTimes(beside.others_ended_s) +
                            "; longest wait " + Fixed(beside.longest_gap_s, 2) + " s";
    report.AddAbuse(late_figure, kBeforeLate, now, late_goal, ratio >= kHonestGoalRatio);
  } catch (const std::exception& error) {
    report.AddAbuse(late_figure, kBeforeLate, std::string("failed: ") + error.what(), late_goal, std::nullopt);
  }
  try {
    const HonestBeside never = PlayHonestBeside(server->port(), kHonestRoom + 2, 0, 1, kNeverRun);
    const std::string now = Fixed(never.longest_gap_s, 2) + "; the sleeper ended after " +
                            EndedTimes(never.others_ended_s) + " s; honest " + Fixed(never.honest_mib_per_s, 0) +
                            " MiB/s";
    // Both must hold: no wait above 2.5 s, and the sleeper ended. Slot 0 exists because this round
    // has one never-reader and no late ones.
    report.AddAbuse(never_figure, kBeforeNever, now, never_goal,
                    never.longest_gap_s <= kFreezeGoalSeconds && never.others_ended_s[0].has_value());
  } catch (const std::exception& error) {
    report.AddAbuse(never_figure, kBeforeNever, std::string("failed: ") + error.what(), never_goal, std::nullopt);
  }
  try {
    const LoneSlowViewer lone = PlayLoneSlowViewer(server->port(), kHonestRoom + 3, kLoneRun);
    const std::string now = (lone.ended_s ? "after " + Fixed(*lone.ended_s, 1) + " s" : std::string("not ended")) +
                            "; read " + Fixed(lone.read_mib, 2) + " MiB";
    // Here an end by the server is the miss: a slow viewer who holds nobody else back is to be
    // left alone.
    report.AddAbuse(lone_figure, kBeforeLone, now, lone_goal, !lone.ended_s.has_value());
  } catch (const std::exception& error) {
    report.AddAbuse(lone_figure, kBeforeLone, std::string("failed: ") + error.what(), lone_goal, std::nullopt);
  }
}

}  // namespace

// Runs the rounds one after another and writes a row for each even when it fails. R1 needs a
// server with a short SEND_TIMEOUT, which is gone before R3 to R5 start theirs; R2 comes last and
// goes to the server that is already running at options.server_port.
void RunReaderAttacks(const BenchOptions& options, Report& report) {
  const std::string slow_figure = "R1 Slow viewers of a host sending 2 MiB frames (SEND_TIMEOUT=" +
                                  std::to_string(kSlowSendTimeout) +
                                  "): never-reader / 64 KiB every 2 s ended after, s; honest viewer after both ended";
  const std::string slow_goal = "both <= " + Fixed(kSlowGoalSeconds, 0) + " s, honest viewer still receiving";
  std::cerr << "bench: abuse, slow viewers on a server with SEND_TIMEOUT=" << kSlowSendTimeout << "\n";
  try {
    OwnServer server(ProgramOf(options.server_pid), {"SEND_TIMEOUT=" + std::to_string(kSlowSendTimeout)});
    const SlowViewers slow = PlaySlowViewers(server.port(), kSlowRun);
    const auto seconds = [](const std::optional<double>& s) { return s ? Fixed(*s, 1) : std::string("not ended"); };
    report.AddFigure(kScenario, kPath, "slow viewers: honest viewer, MiB in all / in the run's s",
                     Fixed(slow.honest_mib, 1) + " / " + Fixed(slow.seconds, 1));
    // Over the seconds after the second end only. It stays 0 when there were none, which then
    // fails the goal below.
    const double rate_after = slow.seconds_after > 0 ? slow.honest_mib_after / slow.seconds_after : 0;
    const std::string now = seconds(slow.never_reader_ended_s) + " / " + seconds(slow.trickle_reader_ended_s) +
                            "; honest " + Fixed(slow.honest_mib_after, 1) + " MiB in " +
                            Fixed(slow.seconds_after, 1) + " s after";
    // Ends at 5.3 and 6.1 s with frames still reaching the honest viewer meet the goal of 8 s; a
    // slow viewer that was not ended misses it, whatever the other did.
    const bool met = slow.never_reader_ended_s && *slow.never_reader_ended_s <= kSlowGoalSeconds &&
                     slow.trickle_reader_ended_s && *slow.trickle_reader_ended_s <= kSlowGoalSeconds &&
                     rate_after > 0;
    report.AddAbuse(slow_figure, kBeforeSlow, now, slow_goal, met);
  } catch (const std::exception& error) {
    report.AddAbuse(slow_figure, kBeforeSlow, std::string("failed: ") + error.what(), slow_goal, std::nullopt);
  }

  RunRoomAttacks(options, report);

  ReportUnreadReplies(options, report, 0);
  ReportUnreadReplies(options, report, kAskerReceiveBufferBytes);
}

}  // namespace tarn::bench
