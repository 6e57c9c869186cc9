// The rooms of one relay: places 1 to 100, each absent or holding a member
// list of peers in join order, newest last. A peer in a list holds a seat
// (Connection::seated): the table seats it as it joins a list and unseats it
// as it leaves one or its list is discarded.
//
// Thread safety: every read and change goes through a Guard, which holds the
// table's lock for as long as it lives. The same lock guards the TUserClient
// record of every peer (Guard::Record). Lock order: this lock first, then the
// connection server's peer list, then a connection's send queue lock. Never write
// a frame while holding a Guard: decide under it, copy the target peers,
// release it, then write.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/Mutex.h"
#include "net/Peer.h"
#include "stats/RelayStats.h"

namespace tarn {

using MemberList = std::vector<std::shared_ptr<Peer>>;

class RoomTable {
 public:
  static constexpr std::int32_t kFirstRoom = 1;
  static constexpr std::int32_t kLastRoom = 100;

  // True when `room` names a place in the table (1 to 100).
  static bool IsRoomNumber(std::int32_t room) { return room >= kFirstRoom && room <= kLastRoom; }

  // Holds the table's lock. (Not annotated as a scoped capability: clang's
  // analysis cannot follow one returned from Lock(); the guard itself is
  // the proof that the lock is held.)
  class Guard {
   public:
    ~Guard() = default;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

    // The member list of `room`, or nullptr when the room is absent or the
    // number names no place in the table. Valid while this guard lives.
    MemberList* Find(std::int32_t room);
    // Puts a new empty list into `room`, discarding any list it held (its
    // members give up their seats), and returns it. Throws
    // std::out_of_range for a number outside 1 to 100.
    MemberList& Replace(std::int32_t room);
    // Discards the list of `room`, if any, its members giving up their
    // seats; a number outside 1 to 100 does nothing.
    void Remove(std::int32_t room);
    // Appends `peer` to `list` (a list of this table) and gives it a seat.
    void Seat(MemberList& list, const std::shared_ptr<Peer>& peer);
    // Takes `peer`'s entry out of `list`, which gives up its seat. False when
    // it was not there.
    bool Unseat(MemberList& list, const Peer& peer);
    // The numbers of the rooms that hold a list, ascending.
    std::vector<std::int32_t> OpenRooms() const;
    // Adds `bytes` to what the members of `room` have passed between them; a
    // room without a list does nothing.
    void AddRelayed(std::int32_t room, std::uint64_t bytes);
    // Since when `room`'s list exists and the bytes passed between its
    // members; nothing for a room without a list.
    std::optional<std::pair<std::chrono::system_clock::time_point, std::uint64_t>> UsageOf(std::int32_t room);
    // Every room that holds a list, ascending, as the windows show it: the
    // host is the first member whose record says IsHost, the viewers are the
    // others.
    std::vector<RoomStatus> Statuses();
    // The peer's record slot (empty until its connect handler filled it).
    std::optional<TUserClient>& Record(Peer& peer) { return peer.record_; }

   private:
    friend class RoomTable;
    // Every member of `list` gives up its seat.
    static void UnseatAll(const MemberList& list);
    explicit Guard(RoomTable& table) : table_(table), lock_(table.mutex_) {}
    RoomTable& table_;
    MutexLock lock_;
  };

  // Takes the table's lock. Thread safe.
  Guard Lock() { return Guard(*this); }

 private:
  // Since when a room's list exists and what passed through it.
  struct Usage {
    std::chrono::system_clock::time_point since;
    std::uint64_t bytes_relayed = 0;
  };

  Mutex mutex_;
  std::array<std::optional<MemberList>, kLastRoom> rooms_ GUARDED_BY(mutex_);
  std::array<Usage, kLastRoom> usage_ GUARDED_BY(mutex_);  // meaningful where rooms_ holds a list
};

}  // namespace tarn
