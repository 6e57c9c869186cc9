// The messages of the file relay's port (Tarn_Relay): their
// codes, what follows each header, how one whole message is read and how it is
// passed on. Shared by the relay, its tests, the benchmark and fuzzers.
//
// Every message opens with a FrameHeader (Code, Param1, Param2; WireCodec.h).
//
//   code                    name                  after the header (peer to relay)
//   2001                    CMD_JOIN_ROOM         JoinText of Param1 bytes when Param1 >= 1
//   3001, 3005, 3006, 3007  CMD_RELAY_TEXT        text of Param1 bytes when Param1 >= 1
//   3008                    CMD_RELAY_TEXT_PARAM  text of Param1 bytes when Param1 >= 1
//   3002, 3004              CMD_RELAY_CHUNK       when Param2 >= 1: Param3, Param4, then
//                                                 Param2 bytes of data; else nothing
//   3003 and any other      (none)                nothing; ignored
//
// Passed on to the receiver:
//   CMD_RELAY_TEXT        Code, Param1, 0, then the text
//   CMD_RELAY_TEXT_PARAM  Code, Param1, Param2, then the text
//   CMD_RELAY_CHUNK       Code, Param1, data length, Param3, Param4, then the data;
//                         a chunk without data is not passed on
//
// The relay never speaks for itself on this port: every byte it writes belongs
// to a message that some peer sent.
//
// Everything here is pure (no I/O but the ByteSource given) and safe to use
// from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "stats/RelayStats.h"
#include "wire/Bytes.h"
#include "wire/WireCodec.h"

namespace tarn::file {

inline constexpr std::int32_t CMD_JOIN_ROOM = 2001;
inline constexpr std::int32_t CMD_RELAY_TEXT_A = 3001;  // CMD_RELAY_TEXT, four codes
inline constexpr std::int32_t CMD_RELAY_TEXT_B = 3005;
inline constexpr std::int32_t CMD_RELAY_TEXT_C = 3006;
inline constexpr std::int32_t CMD_RELAY_TEXT_D = 3007;
inline constexpr std::int32_t CMD_RELAY_TEXT_PARAM = 3008;
inline constexpr std::int32_t CMD_RELAY_CHUNK_A = 3002;  // CMD_RELAY_CHUNK, two codes
inline constexpr std::int32_t CMD_RELAY_CHUNK_B = 3004;
inline constexpr std::int32_t CMD_UNNAMED_3003 = 3003;  // no name: header alone, ignored

// What follows the header of a code, and how the relay treats it.
enum class MessageShape {
  kJoinRoom,       // CMD_JOIN_ROOM: JoinText
  kRelayText,      // CMD_RELAY_TEXT: text, passed on with Param2 as 0
  kRelayTextParam, // CMD_RELAY_TEXT_PARAM: text, passed on with Param2
  kRelayChunk,     // CMD_RELAY_CHUNK: Param3, Param4 and data when Param2 >= 1
  kHeaderOnly,     // 3003 and every unknown code: nothing follows, ignored
};

// The shape of messages with `code`.
constexpr MessageShape ShapeOf(std::int32_t code) {
  switch (code) {
    case CMD_JOIN_ROOM:
      return MessageShape::kJoinRoom;
    case CMD_RELAY_TEXT_A:
    case CMD_RELAY_TEXT_B:
    case CMD_RELAY_TEXT_C:
    case CMD_RELAY_TEXT_D:
      return MessageShape::kRelayText;
    case CMD_RELAY_TEXT_PARAM:
      return MessageShape::kRelayTextParam;
    case CMD_RELAY_CHUNK_A:
    case CMD_RELAY_CHUNK_B:
      return MessageShape::kRelayChunk;
    default:
      return MessageShape::kHeaderOnly;
  }
}

// One whole message as read from a peer.
struct FileMessage {
  FrameHeader header;
  std::int32_t Param3 = 0;  // chunks with data only, else 0
  std::int32_t Param4 = 0;  // chunks with data only, else 0
  Bytes body;               // the JoinText, the text or the chunk data; empty when none came
};

// The kind a message of `code` is counted as.
constexpr MessageKind KindOf(std::int32_t code) {
  switch (ShapeOf(code)) {
    case MessageShape::kJoinRoom:
      return MessageKind::kJoin;
    case MessageShape::kRelayText:
    case MessageShape::kRelayTextParam:
      return MessageKind::kText;
    case MessageShape::kRelayChunk:
      return MessageKind::kChunk;
    case MessageShape::kHeaderOnly:
      break;
  }
  return MessageKind::kOther;
}

// The bytes `message` took on the wire: its integers and its body (a chunk
// with data has two more integers).
inline std::size_t WireBytes(const FileMessage& message) {
  const bool chunk_with_data = ShapeOf(message.header.Code) == MessageShape::kRelayChunk && !message.body.empty();
  return kHeaderBytes + (chunk_with_data ? 2 * kIntBytes : 0) + message.body.size();
}

// Reads one whole message from `source`: the header, then whatever its code
// carries (see the table above), so that the next read starts at the next
// message. A text or data length above `max_message_bytes` (0: no bound), or
// a JoinText (the one text the relay splits itself) above `max_text_bytes`
// (0: only `max_message_bytes`), throws MessageTooLarge before anything after
// the header is read; a source that runs dry throws what the source throws
// (ConnectionClosed for a connection or a MemorySource). Nothing is returned
// from a partial message.
inline FileMessage ReadFileMessage(ByteSource& source, std::uint64_t max_message_bytes,
                                   std::uint64_t max_text_bytes = 0) {
  FileMessage message;
  message.header = ReadFrameHeader(source);
  switch (ShapeOf(message.header.Code)) {
    case MessageShape::kJoinRoom:
      message.body = ReadBody(source, message.header.Param1, TighterBound(max_message_bytes, max_text_bytes));
      break;
    case MessageShape::kRelayText:
    case MessageShape::kRelayTextParam:
      message.body = ReadBody(source, message.header.Param1, max_message_bytes);
      break;
    case MessageShape::kRelayChunk: {
      const std::int32_t length = message.header.Param2;
      if (length < 1) break;
      if (max_message_bytes != 0 && static_cast<std::uint64_t>(length) > max_message_bytes) {
        throw MessageTooLarge(length, max_message_bytes);
      }
      message.Param3 = ReadInt32(source);
      message.Param4 = ReadInt32(source);
      message.body = ReadBody(source, length, max_message_bytes);
      break;
    }
    case MessageShape::kHeaderOnly:
      break;
  }
  return message;
}

// The frame that passes `message` on to its receiver. Its body refers to
// message.body, which must outlive it. Nothing for a join, a header-only code
// or a chunk without data: those are never passed on.
inline std::optional<OutFrame> ForwardFrame(const FileMessage& message) {
  const FrameHeader& header = message.header;
  const std::span<const std::uint8_t> body(message.body.data(), message.body.size());
  switch (ShapeOf(header.Code)) {
    case MessageShape::kRelayText:
      return OutFrame({header.Code, header.Param1, 0}, body);
    case MessageShape::kRelayTextParam:
      return OutFrame({header.Code, header.Param1, header.Param2}, body);
    case MessageShape::kRelayChunk:
      if (body.empty()) return std::nullopt;
      return OutFrame({header.Code, header.Param1, static_cast<std::int32_t>(body.size()), message.Param3,
                       message.Param4},
                      body);
    case MessageShape::kJoinRoom:
    case MessageShape::kHeaderOnly:
      break;
  }
  return std::nullopt;
}

}  // namespace tarn::file
