#include "rooms/RoomTable.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace tarn {

MemberList* RoomTable::Guard::Find(std::int32_t room) NO_THREAD_SAFETY_ANALYSIS {
  if (!IsRoomNumber(room)) return nullptr;
  auto& slot = table_.rooms_[static_cast<std::size_t>(room - kFirstRoom)];
  // The pointer leads into the table itself, so a Replace or Remove of this room ends the list it
  // refers to, even while the guard lives.
  return slot ? &*slot : nullptr;
}

MemberList& RoomTable::Guard::Replace(std::int32_t room) NO_THREAD_SAFETY_ANALYSIS {
  if (!IsRoomNumber(room)) throw std::out_of_range("no room " + std::to_string(room));
  const auto index = static_cast<std::size_t>(room - kFirstRoom);
  // bytes_relayed falls back to its default 0, so a reopened room does not inherit the old room's
  // count.
  table_.usage_[index] = Usage{.since = std::chrono::system_clock::now()};
  auto& slot = table_.rooms_[index];
  // Must come before emplace, which destroys the old list and with it the only way here to reach
  // its members.
  if (slot) UnseatAll(*slot);
  return slot.emplace();
}

void RoomTable::Guard::Seat(MemberList& list, const std::shared_ptr<Peer>& peer) {
  // Added first: if the list cannot grow and throws, no seat has been taken without an entry.
  list.push_back(peer);
  peer->connection().TakeSeat();
}

bool RoomTable::Guard::Unseat(MemberList& list, const Peer& peer) {
  // Matches the Peer object, not its network address, so two connections from one address stay
  // distinct.
  const auto entry = std::find_if(list.begin(), list.end(), [&](const auto& member) { return member.get() == &peer; });
  if (entry == list.end()) return false;
  (*entry)->connection().LeaveSeat();
  // Erased only after the seat is given up, as this invalidates `entry` and may release the last
  // reference to the peer. The others keep their join order.
  list.erase(entry);
  return true;
}

void RoomTable::Guard::UnseatAll(const MemberList& list) {
  for (const auto& member : list) member->connection().LeaveSeat();
}

void RoomTable::Guard::AddRelayed(std::int32_t room, std::uint64_t bytes) NO_THREAD_SAFETY_ANALYSIS {
  // Find also rejects numbers outside the table, so the index is valid whenever it is used.
  if (Find(room)) table_.usage_[static_cast<std::size_t>(room - kFirstRoom)].bytes_relayed += bytes;
}

std::optional<std::pair<std::chrono::system_clock::time_point, std::uint64_t>> RoomTable::Guard::UsageOf(
    std::int32_t room) NO_THREAD_SAFETY_ANALYSIS {
  if (!Find(room)) return std::nullopt;
  const Usage& usage = table_.usage_[static_cast<std::size_t>(room - kFirstRoom)];
  return std::make_pair(usage.since, usage.bytes_relayed);
}

std::vector<RoomStatus> RoomTable::Guard::Statuses() NO_THREAD_SAFETY_ANALYSIS {
  std::vector<RoomStatus> statuses;
  for (std::int32_t room : OpenRooms()) {
    const auto index = static_cast<std::size_t>(room - kFirstRoom);
    RoomStatus status{.room = room, .bytes_relayed = table_.usage_[index].bytes_relayed,
                      .since = table_.usage_[index].since};
    for (const auto& member : *table_.rooms_[index]) {
      const auto& record = Record(*member);
      const bool host = record && record->IsHost && status.host_address.empty();
      if (host) {
        status.host_address = member->address();
      } else {
        status.viewer_addresses.push_back(member->address());
      }
      status.members.push_back(
          MemberStatus{.address = member->address(),
                       .port = member->connection().remote_port(),
                       .host = host,
                       .peer = member,
                       .login_id = record ? record->LoginId : std::string()});
    }
    statuses.push_back(std::move(status));
  }
  return statuses;
}

void RoomTable::Guard::Remove(std::int32_t room) NO_THREAD_SAFETY_ANALYSIS {
  if (!IsRoomNumber(room)) return;
  auto& slot = table_.rooms_[static_cast<std::size_t>(room - kFirstRoom)];
  if (!slot) return;
  UnseatAll(*slot);
  // The usage entry stays behind, but it is not read while the room is absent, and Replace resets
  // it.
  slot.reset();
}

std::vector<std::int32_t> RoomTable::Guard::OpenRooms() const NO_THREAD_SAFETY_ANALYSIS {
  std::vector<std::int32_t> open;
  for (std::int32_t room = kFirstRoom; room <= kLastRoom; ++room) {
    if (table_.rooms_[static_cast<std::size_t>(room - kFirstRoom)]) open.push_back(room);
  }
  return open;
}

}  // namespace tarn
