// The client record kept for every connection.
#pragma once

#include <cstdint>
#include <string>

namespace tarn {

// Created by a relay's connect handler and kept in the peer's data slot.
// Every field is guarded by the owning relay's room table lock: reach it only
// through RoomTable::Guard::Record. The file relay uses Room and IsHost only.
struct TUserClient {
  static constexpr std::int32_t kNoRoom = -1;

  std::int32_t Room = kNoRoom;   // room named by the last join; -1: never asked to join
  bool IsHost = false;           // the last join asked to host the room
  std::int32_t ViewerCount = 0;  // in a host's record: viewers counted into its room
  bool FileBusy = false;         // a file transfer is under way for this client
  bool LoggedIn = false;         // a login check on this connection was answered TRUE
  std::string LoginId;           // the id of the last check answered TRUE, as sent
  std::int32_t MostViewers = 0;  // in a host's record: the most viewers its room had at once
  std::string EndReason;         // why the connection ended, when an error ended it (the audit trail)
};

}  // namespace tarn
