// What both relays share about a peer's life: the reading of the JoinText
// of CMD_JOIN_ROOM, and the connection lines of the operator log.
// Pure functions and constants; safe from any thread.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "log/LogSink.h"
#include "net/ConnectionServer.h"
#include "net/Peer.h"

namespace tarn {

// A JoinText that lacks the room or the role: the sender's connection ends.
class JoinTextError : public std::runtime_error {
 public:
  JoinTextError() : std::runtime_error("JoinText needs a room and a role") {}
};

// The JoinText "room,role" as read: the room number (1 when item 0 is not
// an integer) and the role (host when item 1 is exactly "1"), absent when
// the text has only one item. Throws JoinTextError for a text without items.
struct JoinText {
  std::int32_t room;
  std::optional<bool> is_host;
};
JoinText ReadJoinText(std::string_view text);

// Log lines of a peer's connection, A being its address.
std::string ConnectLine(const Peer& peer);     // A 접속 성공
std::string DisconnectLine(const Peer& peer);  // A 접속 종료, or A 접속 종료(운영자) when the operator ended it
std::string ErrorLine(const Peer& peer, const std::exception& error);  // A 접속 예외:<message>
// A 접속 거부(주소당 최대 접속 수 L 초과) N건, or 최대 접속 수 L 초과 for the
// overall limit: connections turned away at accept; B 접속 거부(대역당 최대
// 접속 수 L 초과) N건 for the limit of block B (192.0.2.0/24). A 접속
// 거부(쓰레드 생성 실패) N건: admitted, but no thread could be started for
// them. A 접속 종료(최대 접속 수 L: 로그인·입장 전 연결 정리) N건: connections
// that held no seat in a room, ended at the overall limit to make room for
// new ones (A the last one ended).
std::string RefusedLine(const RefusedConnections& refused);

// Adds a line built by `build` to `log`; a failure to build or add it is
// swallowed (the caller's leave processing must run whatever happens).
template <class Build>
void LogQuietly(LogSink& log, Build&& build) noexcept {
  try {
    log.AddLogLine(build());
  } catch (...) {
  }
}

}  // namespace tarn
