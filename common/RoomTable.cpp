/*
 * Finds, replaces, removes and lists the rooms of the table a Guard refers to. A room's slot is
 * its number less kFirstRoom, and an empty slot means the room is not open.
 */
#include "RoomTable.h"

#include <stdexcept>
#include <string>

namespace tarn {

MemberList* RoomTable::Guard::Find(std::int32_t room) NO_THREAD_SAFETY_ANALYSIS {
  if (!IsRoomNumber(room)) return nullptr;
  auto& slot = table_.rooms_[static_cast<std::size_t>(room - kFirstRoom)];
  // Points into the slot itself, so Replace or Remove of the same room leaves it dangling.
  return slot ? &*slot : nullptr;
}

MemberList& RoomTable::Guard::Replace(std::int32_t room) NO_THREAD_SAFETY_ANALYSIS {
  if (!IsRoomNumber(room)) throw std::out_of_range("no room " + std::to_string(room));
  // Destroys the list already there, if any, and starts a new one.
  return table_.rooms_[static_cast<std::size_t>(room - kFirstRoom)].emplace();
}

void RoomTable::Guard::Remove(std::int32_t room) NO_THREAD_SAFETY_ANALYSIS {
  if (IsRoomNumber(room)) table_.rooms_[static_cast<std::size_t>(room - kFirstRoom)].reset();
}

std::vector<std::int32_t> RoomTable::Guard::OpenRooms() const NO_THREAD_SAFETY_ANALYSIS {
  std::vector<std::int32_t> open;
  for (std::int32_t room = kFirstRoom; room <= kLastRoom; ++room) {
    if (table_.rooms_[static_cast<std::size_t>(room - kFirstRoom)]) open.push_back(room);
  }
  return open;
}

}  // namespace tarn
