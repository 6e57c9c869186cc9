/*
 * Gives each message kind its fixed name for the metrics.
 */
#include "stats/RelayStats.h"

namespace tarn {

const char* MessageKindName(MessageKind kind) {
  switch (kind) {
    case MessageKind::kJoin:
      return "join";
    case MessageKind::kRoomList:
      return "room_list";
    case MessageKind::kHostData:
      return "host_data";
    case MessageKind::kControlEvent:
      return "control_event";
    case MessageKind::kFileHandshake:
      return "file_handshake";
    case MessageKind::kLoginCheck:
      return "login_check";
    case MessageKind::kText:
      return "text";
    case MessageKind::kChunk:
      return "chunk";
    // Leaves the switch for the shared return, which also serves values outside the enum. Without
    // a default label, compilers can warn about a new kind that has no case.
    case MessageKind::kOther:
      break;
  }
  return "other";
}

}  // namespace tarn
