/*
 * Reads control messages and sorts them for the traffic counts. The header comes first, and its
 * Code decides whether a body or a fourth integer follows. WireBytes works the size out again from
 * the code, so its list of codes with Param3 must match the reader's.
 */
#include "ControlProtocol.h"

namespace tarn::control {

MessageKind KindOf(std::int32_t code) {
  switch (code) {
    case CMD_JOIN_ROOM:
      return MessageKind::kJoin;
    case CMD_ROOM_LIST:
      return MessageKind::kRoomList;
    case CMD_HOST_BROADCAST_A:
    case CMD_HOST_BROADCAST_B:
      return MessageKind::kHostData;
    case CMD_FILE_REQUEST:
    case CMD_FILE_STATE:
      return MessageKind::kFileHandshake;
    case CMD_LOGIN_CHECK:
      return MessageKind::kLoginCheck;
    default:
      return IsControlEvent(code) ? MessageKind::kControlEvent : MessageKind::kOther;
  }
}

std::size_t WireBytes(const ControlMessage& message) {
  const std::int32_t code = message.header.Code;
  // Decided by code, not by value, since a Param3 of 0 still took its bytes on the wire.
  const bool has_param3 = code == CMD_FILE_REQUEST || code == CMD_FILE_STATE || IsControlEvent(code);
  return kHeaderBytes + (has_param3 ? kIntBytes : 0) + message.body.size();
}

ControlMessage ReadControlMessage(ByteSource& source, std::uint64_t max_message_bytes,
                                  std::uint64_t max_text_bytes) {
  ControlMessage message;
  message.header = ReadFrameHeader(source);
  const std::int32_t code = message.header.Code;
  switch (code) {
    case CMD_JOIN_ROOM:
    case CMD_LOGIN_CHECK:
      message.body = ReadBody(source, message.header.Param1, TighterBound(max_message_bytes, max_text_bytes));
      break;
    case CMD_TEXT_IGNORED_A:
    case CMD_TEXT_IGNORED_B:
      // Must be read although nobody uses it, or the next header would start inside this text.
      message.body = ReadBody(source, message.header.Param1, max_message_bytes);
      break;
    case CMD_FILE_REQUEST:
    case CMD_FILE_STATE:
      message.Param3 = ReadInt32(source);
      break;
    case CMD_HOST_BROADCAST_A:
    case CMD_HOST_BROADCAST_B:
      message.body = ReadBody(source, message.header.Param2, max_message_bytes);
      break;
    default:
      // An unknown code takes nothing more, so the bytes after it are read as the next header.
      if (IsControlEvent(code)) message.Param3 = ReadInt32(source);
      break;
  }
  return message;
}

}  // namespace tarn::control
