// The failures of a connection, sorted the way the server handles them.
#pragma once

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <string>

namespace tarn {

// Base of every failure of the connection itself (as opposed to a bad message).
class ConnectionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The peer closed its side (or the server shut the socket) while a message
// was only partly read. A close between two messages is not an error: the
// connection simply ends.
class ConnectionClosed : public ConnectionError {
 public:
  ConnectionClosed() : ConnectionError("메시지를 받는 도중에 연결이 끊겼습니다") {}
};

// A system call on the socket failed: reset, broken pipe, or a write that
// made no progress for the send time-out. `code` is the errno value.
class SocketError : public ConnectionError {
 public:
  SocketError(int code, const std::string& message) : ConnectionError(message), code_(code) {}
  int code() const { return code_; }

 private:
  int code_;
};

// A frame not written whole within the send time-out (the receiver ends).
inline SocketError SendNotCompleted(std::chrono::seconds timeout) {
  return SocketError(ETIMEDOUT, "전송이 " + std::to_string(timeout.count()) + "초 안에 끝나지 않았습니다(SEND_TIMEOUT)");
}

// The peer neither joined a room nor passed a login check within the join
// grace time after it connected.
class JoinGraceExpired : public ConnectionError {
 public:
  explicit JoinGraceExpired(long long seconds)
      : ConnectionError(std::to_string(seconds) + "초 안에 방 입장도 로그인도 하지 않았습니다(JOIN_GRACE_SECONDS)") {}
};

// A receiver ended for falling behind: its oldest frame had waited longer
// than MAX_RECEIVER_LAG_SECONDS, or it held the other viewers of its room
// back for MAX_VIEWER_HOLDBACK_SECONDS.
class ReceiverLagging : public ConnectionError {
 public:
  using ConnectionError::ConnectionError;
};

}  // namespace tarn
