// The message codes of Tarn_Server's port and how each message is read.
//
// Every message opens with Code, Param1, Param2. After that, by code:
//   2001, 3001, 3002, 3003     a text of Param1 bytes (when Param1 > 0)
//   1003-1008, 2005, 2006      one more integer, Param3
//   1001, 1002                 a payload of Param2 bytes (when Param2 > 0)
//   anything else              nothing
// Shared by the relay, its tests, the fuzz target and the benchmarks.
#pragma once

#include <cstddef>
#include <cstdint>

#include "stats/RelayStats.h"
#include "wire/WireCodec.h"

namespace tarn::control {

inline constexpr std::int32_t CMD_HOST_BROADCAST_A = 1001;  // host data, forwarded to the viewers
inline constexpr std::int32_t CMD_HOST_BROADCAST_B = 1002;
inline constexpr std::int32_t CMD_CONTROL_EVENT_FIRST = 1003;  // viewer input, forwarded to the host
inline constexpr std::int32_t CMD_CONTROL_EVENT_LAST = 1008;
inline constexpr std::int32_t CMD_JOIN_ROOM = 2001;
inline constexpr std::int32_t CMD_ROOM_LIST = 2002;
inline constexpr std::int32_t CMD_VIEWER_JOINED = 2003;  // server to host
inline constexpr std::int32_t CMD_SCREEN_STOP = 2004;    // server to host, or to a control event's sender
inline constexpr std::int32_t CMD_FILE_REQUEST = 2005;
inline constexpr std::int32_t CMD_FILE_STATE = 2006;
inline constexpr std::int32_t CMD_FILE_BUSY = 2007;  // server to requester, four integers
inline constexpr std::int32_t CMD_LOGIN_CHECK = 3001;
inline constexpr std::int32_t CMD_TEXT_IGNORED_A = 3002;  // a text, read and dropped
inline constexpr std::int32_t CMD_TEXT_IGNORED_B = 3003;
inline constexpr std::int32_t CMD_WELCOME = 9001;  // server to peer, on connect

inline bool IsControlEvent(std::int32_t code) {
  return code >= CMD_CONTROL_EVENT_FIRST && code <= CMD_CONTROL_EVENT_LAST;
}

// One message as read from a peer. `body` is the text or the payload.
struct ControlMessage {
  FrameHeader header;
  std::int32_t Param3 = 0;
  Bytes body;
};

// The kind a message of `code` is counted as.
MessageKind KindOf(std::int32_t code);

// The bytes `message` took on the wire: its integers and its body.
std::size_t WireBytes(const ControlMessage& message);

// Reads exactly one message. A text or payload above `max_message_bytes`
// (0: no bound), or a join or login text (2001, 3001: the texts the relay
// splits itself) above `max_text_bytes` (0: only `max_message_bytes`), throws
// MessageTooLarge before any byte of it is read; running out of bytes throws
// what the source throws. Thread safe (no shared state).
ControlMessage ReadControlMessage(ByteSource& source, std::uint64_t max_message_bytes,
                                  std::uint64_t max_text_bytes = 0);

}  // namespace tarn::control
