// The abuse scenario's attacks on the server's memory and connections: huge
// host-data payloads that stall part-way, and a flood of connections from one
// address beside a well-behaved room from another.
//
// The generator keeps its own memory small: every sender sends from one
// shared buffer, and the flood's sockets are never read (the server's
// greetings stay in the kernel's socket buffers, 12 bytes each).
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Abuse.h"
#include "ControlProtocol.h"
#include "Payloads.h"
#include "ProcessProbe.h"
#include "ServerPeer.h"

namespace tarn::bench {
namespace {

using namespace tarn::control;

const std::string kFloodAddress = "127.0.0.1";
const std::string kRoomAddress = "127.0.0.2";
const std::string kPayloadAddress = "127.0.0.3";

constexpr int kFirstPayloadRoom = 51;  // one room for each payload host
constexpr int kFloodRoom = 99;
constexpr std::size_t kPieceBytes = 1024 * 1024;             // what a payload sender sends per call
constexpr auto kStallTimeout = std::chrono::seconds(10);     // no progress for this long: stalled
constexpr auto kPayloadDeadline = std::chrono::seconds(90);  // for all senders together
constexpr auto kFloodDeadline = std::chrono::seconds(30);
constexpr int kMaxFailedConnectsInARow = 50;
constexpr std::size_t kFrameBytes = 16 * 1024;
constexpr std::size_t kRoomBufferBytes = 64 * 1024;
constexpr auto kClassifyWithin = std::chrono::seconds(5);

// How one payload sender's sending ended.
enum class SendEnd { kAllSent, kStalled, kEnded };

// Sends `size` bytes of `piece`, repeated, on `fd`, until every byte is out,
// a send makes no progress for the socket's send time-out, the server ends
// the connection, or `deadline` passes. Adds what went out to `sent`.
SendEnd SendRepeated(int fd, const std::vector<std::uint8_t>& piece, std::size_t size, Clock::time_point deadline,
                     std::size_t& sent) {
  std::size_t offset = 0;  // within piece
  while (sent < size) {
    if (Clock::now() >= deadline) return SendEnd::kStalled;
    const std::size_t take = std::min(piece.size() - offset, size - sent);
    const ssize_t put = ::send(fd, piece.data() + offset, take, MSG_NOSIGNAL);
    if (put < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return SendEnd::kStalled;
      return SendEnd::kEnded;
    }
    sent += static_cast<std::size_t>(put);
    offset = (offset + static_cast<std::size_t>(put)) % piece.size();
  }
  return SendEnd::kAllSent;
}

// Whether the server has closed or reset `fd`, without reading from it.
bool ClosedByServer(int fd) {
  pollfd state{fd, static_cast<short>(POLLIN | POLLRDHUP), 0};
  if (::poll(&state, 1, 0) <= 0) return false;
  return (state.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// Sets the time-out after which a send that makes no progress gives up.
void SetSendTimeout(int fd, std::chrono::seconds timeout) {
  timeval value{};
  value.tv_sec = timeout.count();
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &value, sizeof value);
}

// Waits until the server's RSS stops growing (two readings 250 ms apart
// within 1 MiB), at most 5 s: what is still in the sockets has been read.
void WaitForRssToSettle(int pid) {
  std::optional<long> last = StatusField(pid, "VmRSS");
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    const std::optional<long> now = StatusField(pid, "VmRSS");
    if (!now || !last || std::abs(*now - *last) < 1024) return;
    last = now;
  }
}

// The well-behaved pair beside the flood: a host and a viewer from
// kRoomAddress join a room, and `frames` frames of host data go from one to
// the other, each checked. Returns the milliseconds it all took; throws on
// failure.
double PlayRoom(int port, int frames) {
  const PayloadSet payloads(1, kFrameBytes, 99);
  const auto length = static_cast<std::int32_t>(kFrameBytes);
  const auto start = Clock::now();
  ServerPeer host(port, kRoomBufferBytes, kRoomAddress);
  host.ExpectWelcome();
  host.Join(kFloodRoom, true);
  host.WaitUntilHandled();
  ServerPeer viewer(port, kRoomBufferBytes, kRoomAddress);
  viewer.ExpectWelcome();
  viewer.Join(kFloodRoom, false);
  host.ExpectHeader(CMD_VIEWER_JOINED);
  for (std::int32_t sequence = 0; sequence < frames; ++sequence) {
    host.Send(OutFrame({CMD_HOST_BROADCAST_A, sequence, length}, payloads.For(sequence)));
  }
  for (std::int32_t sequence = 0; sequence < frames; ++sequence) {
    const FrameHeader header = viewer.ExpectHeader(CMD_HOST_BROADCAST_A);
    if (header.Param1 != sequence || header.Param2 != length) throw std::runtime_error("a frame came out of order");
    StreamHash hash;
    viewer.reader().Consume(kFrameBytes,
                            [&hash](const std::uint8_t* data, std::size_t size) { hash.Update(data, size); });
    if (hash.Final() != payloads.HashFor(sequence)) throw std::runtime_error("a frame arrived damaged (checksum)");
  }
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Sorts the flood's sockets by what the server did with them, once nothing
// changes any more (at most kClassifyWithin); notes the server's threads.
void ClassifyFlood(const std::vector<Socket>& flood, int pid, FloodOutcome& outcome) {
  std::vector<pollfd> states(flood.size());
  const auto until = Clock::now() + kClassifyWithin;
  for (;;) {
    for (std::size_t i = 0; i < flood.size(); ++i) {
      states[i] = {flood[i].fd(), static_cast<short>(POLLIN | POLLRDHUP), 0};
    }
    ::poll(states.data(), states.size(), 0);
    int held = 0, closed = 0, unanswered = 0;
    for (const pollfd& state : states) {
      if (state.revents & (POLLRDHUP | POLLHUP | POLLERR)) {
        ++closed;
      } else if (state.revents & POLLIN) {
        ++held;
      } else {
        ++unanswered;
      }
    }
    const std::optional<long> threads = StatusField(pid, "Threads");
    if (threads) outcome.server_threads = std::max(outcome.server_threads.value_or(0), *threads);
    const bool same = held == outcome.held && closed == outcome.closed && unanswered == outcome.unanswered;
    outcome.held = held;
    outcome.closed = closed;
    outcome.unanswered = unanswered;
    if ((same && unanswered == 0) || Clock::now() >= until) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
}

}  // namespace

StalledPayloads StallHugePayloads(const BenchOptions& options, int connections, std::int32_t announced_bytes,
                                  std::size_t sent_bytes) {
  StalledPayloads result;
  const int pid = options.server_pid;
  std::vector<ServerPeer> hosts;
  hosts.reserve(static_cast<std::size_t>(connections));
  for (int i = 0; i < connections; ++i) {
    hosts.emplace_back(options.server_port, 256, kPayloadAddress);
    hosts.back().ExpectWelcome();
    hosts.back().Join(kFirstPayloadRoom + i, true);
    hosts.back().WaitUntilHandled();
    SetSendTimeout(hosts.back().socket().fd(), kStallTimeout);
  }
  result.rss_before_kib = StatusField(pid, "VmRSS");
  result.peak_reset = ResetPeakRss(pid);

  const std::vector<std::uint8_t> piece(kPieceBytes, 0x5A);
  std::vector<SendEnd> ends(hosts.size(), SendEnd::kStalled);
  std::vector<std::size_t> sent(hosts.size(), 0);
  const auto deadline = Clock::now() + kPayloadDeadline;
  {
    std::vector<std::jthread> senders;
    for (std::size_t i = 0; i < hosts.size(); ++i) {
      senders.emplace_back([&, i] {
        const OutFrame header({CMD_HOST_BROADCAST_A, 0, announced_bytes});
        try {
          SendBytes(hosts[i].socket(), header.head());
        } catch (const std::exception&) {
          ends[i] = SendEnd::kEnded;
          return;
        }
        ends[i] = SendRepeated(hosts[i].socket().fd(), piece, sent_bytes, deadline, sent[i]);
      });
    }
  }  // joins them
  WaitForRssToSettle(pid);
  result.rss_after_kib = StatusField(pid, "VmRSS");
  result.peak_rss_kib = StatusField(pid, "VmHWM");

  std::size_t sent_total = 0;
  for (std::size_t i = 0; i < hosts.size(); ++i) {
    sent_total += sent[i];
    if (ends[i] == SendEnd::kEnded || ClosedByServer(hosts[i].socket().fd())) {
      ++result.ended;
    } else if (ends[i] == SendEnd::kAllSent) {
      ++result.all_sent;
    } else {
      ++result.stalled;
    }
  }
  result.sent_mib = static_cast<double>(sent_total) / (1024 * 1024);
  return result;  // the hosts' sockets close here
}

FloodOutcome FloodBesideRoom(const BenchOptions& options, int connections, int frames) {
  FloodOutcome outcome;
  std::vector<Socket> flood;
  flood.reserve(static_cast<std::size_t>(connections));
  std::atomic<int> attempted{0};
  {
    std::jthread flooding([&] {
      const auto start = Clock::now();
      int failed_in_a_row = 0;
      for (int i = 0; i < connections && Clock::now() < start + kFloodDeadline; ++i) {
        try {
          flood.push_back(ConnectLoopback(options.server_port, kFloodAddress));
          failed_in_a_row = 0;
        } catch (const std::exception&) {
          ++outcome.connect_failed;
          if (++failed_in_a_row >= kMaxFailedConnectsInARow) break;
        }
        attempted.store(i + 1);
      }
      outcome.open_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      attempted.store(connections);
    });
    // The room starts while the flood is under way, past the point where a
    // cap on connections from one address would have begun to refuse.
    const int start_room_at = std::min(connections, 500);
    while (attempted.load() < start_room_at) std::this_thread::sleep_for(std::chrono::microseconds(200));
    try {
      outcome.pair_ms = PlayRoom(options.server_port, frames);
      outcome.pair_done = true;
    } catch (const std::exception& error) {
      outcome.pair_error = error.what();
    }
  }  // joins the flood
  outcome.opened = static_cast<int>(flood.size());
  ClassifyFlood(flood, options.server_pid, outcome);
  return outcome;  // the flood's sockets close here
}

}  // namespace tarn::bench
