// What a relay has done since it was made, counted as it happens: plain
// atomic counters that the connection threads bump without a lock, read at
// any time by the windows and the metrics (a reading may mix moments, never
// tear a number).
//
// Thread safety: every member is safe to use from any thread.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tarn {

// The kinds of message the relays tell apart in their counts.
enum class MessageKind : std::uint8_t {
  kJoin,           // CMD_JOIN_ROOM
  kRoomList,       // Tarn_Server: the room list
  kHostData,       // Tarn_Server: screen data from a host to its viewers
  kControlEvent,   // Tarn_Server: input events from a viewer to its host
  kFileHandshake,  // Tarn_Server: file-transfer requests and states
  kLoginCheck,     // Tarn_Server: login checks
  kText,           // Tarn_Relay: texts between the two parties
  kChunk,          // Tarn_Relay: file chunks between the two parties
  kOther,          // every other code: read and dropped
};
inline constexpr std::size_t kMessageKinds = 9;

// The kind's name in metrics: "join", "room_list", "host_data", ...
const char* MessageKindName(MessageKind kind);

struct RelayStats {
  using Counter = std::atomic<std::uint64_t>;

  // Messages of one kind: received from peers, and passed on to others
  // (one per receiver).
  struct Traffic {
    Counter messages_in{0}, bytes_in{0}, messages_out{0}, bytes_out{0};
  };

  Counter connections_accepted{0};
  Counter refused_per_address{0};  // MAX_CONNECTIONS_PER_ADDRESS reached
  Counter refused_in_all{0};       // MAX_CONNECTIONS reached
  Counter refused_per_block{0};    // MAX_CONNECTIONS_PER_BLOCK reached
  Counter refused_thread{0};       // no thread could be started for them
  Counter evicted_unadmitted{0};   // not in a room nor logged in, ended at MAX_CONNECTIONS for a new one
  Counter bytes_received{0};       // every byte read from a socket
  Counter bytes_sent{0};           // every byte written to one
  Counter receivers_ended{0};      // a write to them failed or made no progress
  Counter messages_too_large{0};   // above MAX_MESSAGE_BYTES
  Counter budget_endings{0};       // connections ended by the memory budget
  Counter join_deadlines{0};       // connections ended by JOIN_GRACE_SECONDS
  Counter logins_true{0}, logins_false{0}, logins_penalised{0};
  Counter logins_queue_full{0};  // answered FALSE unchecked: too many checks of the address and id waiting
  Counter logins_success_bound{0};  // answered FALSE unchecked: the id passed too many checks lately
  Counter logins_deadline{0};    // answered FALSE unchecked: waited too long for the turn
  Counter logins_store_error{0};  // the user store failed: no answer, the asking connection ended
  // Whether the user store's last access for a login check succeeded: 1 yes,
  // 0 no, -1 none yet.
  std::atomic<int> store_ok{-1};
  // How long login checks took with the store (look-up and verification).
  struct CheckDurations {
    static constexpr std::array<double, 10> kBounds{0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};  // seconds
    std::array<Counter, kBounds.size() + 1> counts{};  // per bucket, not cumulative; the last: above every bound
    Counter sum_microseconds{0};
    void Observe(std::chrono::microseconds duration) {
      const double seconds = static_cast<double>(duration.count()) / 1e6;
      std::size_t bucket = 0;
      while (bucket < kBounds.size() && seconds > kBounds[bucket]) ++bucket;
      counts[bucket].fetch_add(1, std::memory_order_relaxed);
      sum_microseconds.fetch_add(static_cast<std::uint64_t>(duration.count()), std::memory_order_relaxed);
    }
  } check_durations;
  std::array<Traffic, kMessageKinds> traffic;

  // Counts one message of `bytes` (its integers and body) received.
  void CountIn(MessageKind kind, std::size_t bytes) {
    Traffic& t = traffic[static_cast<std::size_t>(kind)];
    t.messages_in.fetch_add(1, std::memory_order_relaxed);
    t.bytes_in.fetch_add(bytes, std::memory_order_relaxed);
  }
  // Counts one message of `bytes` passed on to one receiver.
  void CountOut(MessageKind kind, std::size_t bytes) {
    Traffic& t = traffic[static_cast<std::size_t>(kind)];
    t.messages_out.fetch_add(1, std::memory_order_relaxed);
    t.bytes_out.fetch_add(bytes, std::memory_order_relaxed);
  }
};

class Peer;

// One member of a room in use, as the room window shows it.
struct MemberStatus {
  std::string address;     // dotted IPv4, or IPv6 in its short form
  std::uint16_t port = 0;  // the remote port (0: unknown)
  bool host = false;       // the room's host, else a viewer
  std::weak_ptr<Peer> peer;  // to read its connection's figures, or end it
  std::string login_id;      // the id of its last login check answered TRUE, as sent ("": none)
};

// One room in use, as the windows show it: copied out under the room lock.
struct RoomStatus {
  std::int32_t room = 0;
  std::string host_address;  // empty when no member hosts the room
  std::vector<std::string> viewer_addresses;  // in join order
  std::vector<MemberStatus> members;  // every member, host among them, in join order
  std::uint64_t bytes_relayed = 0;  // passed between its members since it opened
  std::chrono::system_clock::time_point since;  // when its list was made
};

}  // namespace tarn
