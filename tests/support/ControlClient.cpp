/*
 * Wraps a raw test connection in the steps of the control protocol: greeting, join, login, room
 * list and whole frames. The constructors consume the greeting, so the first frame a test reads is
 * one that came after it. Replies are read in arrival order, and Barrier and ReadLoginAnswer throw
 * on any other frame, so frames a test has caused must be read before calling them. OpenRoom
 * builds on this to seat a host and its viewers.
 */
#include "ControlClient.h"

#include <stdexcept>
#include <utility>

#include "ControlProtocol.h"

namespace tarn::test {

using namespace control;

namespace {

std::string Describe(const Ints& ints) {
  std::string text;
  // {3001, 4, 0} becomes "3001,4,0"; text is empty only before the first value, so no comma leads.
  for (const std::int32_t value : ints) text += (text.empty() ? "" : ",") + std::to_string(value);
  return text;
}

// Throws unless `frame` is an answer of the server's own with the code
// `code`: its text's length in Param1, Param2 0. `step` names what was read.
void RequireAnswer(const ControlFrame& frame, std::int32_t code, const std::string& step) {
  if (frame.ints[0] != code || frame.ints[2] != 0) {
    throw std::runtime_error(step + ": expected code " + std::to_string(code) + " with Param2 0, got " +
                             Describe(frame.ints));
  }
}

}  // namespace

ControlClient::ControlClient(int port, const std::string& source) : ControlClient(TestClient(port, source)) {}

ControlClient::ControlClient(TestClient&& connected) : TestClient(std::move(connected)) {
  const Ints greeting = ReceiveInts(3);
  if (greeting != Ints{CMD_WELCOME, 0, 0}) throw std::runtime_error("expected the greeting, got " + Describe(greeting));
}

std::unique_ptr<ControlClient> ControlClient::ConnectWhenListening(int port, std::chrono::milliseconds timeout) {
  // TestClient's function does the waiting; its client is then moved into the constructor that
  // reads the greeting.
  return std::make_unique<ControlClient>(std::move(*TestClient::ConnectWhenListening(port, timeout)));
}

void ControlClient::SendJoin(const std::string& join_text) { Send(TextFrame(CMD_JOIN_ROOM, join_text)); }

void ControlClient::Join(const std::string& join_text) {
  SendJoin(join_text);
  Barrier();
}

std::string ControlClient::Barrier() {
  Send(Frame({CMD_ROOM_LIST, 0, 0}));
  ControlFrame list = ReadFrame();
  RequireAnswer(list, CMD_ROOM_LIST, "the room list");
  return std::move(list.body);
}

std::string ControlClient::Login(const std::string& login_text) {
  SendLogin(login_text);
  return ReadLoginAnswer();
}

void ControlClient::SendLogin(const std::string& login_text) { Send(TextFrame(CMD_LOGIN_CHECK, login_text)); }

std::string ControlClient::ReadLoginAnswer() {
  ControlFrame answer = ReadFrame();
  RequireAnswer(answer, CMD_LOGIN_CHECK, "a login answer");
  return std::move(answer.body);
}

ControlFrame ControlClient::ReadFrame() {
  ControlFrame frame{ReceiveInts(3), {}};
  const std::int32_t code = frame.ints[0];
  std::int32_t body_size = 0;
  if (code == CMD_ROOM_LIST || code == CMD_LOGIN_CHECK) {
    body_size = frame.ints[1];
  } else if (code == CMD_HOST_BROADCAST_A || code == CMD_HOST_BROADCAST_B) {
    body_size = frame.ints[2];
  } else if (IsControlEvent(code) || code == CMD_FILE_REQUEST || code == CMD_FILE_STATE || code == CMD_FILE_BUSY) {
    // The fourth integer joins ints, and body_size stays 0 for these codes.
    frame.ints.push_back(ReceiveInts(1)[0]);
  }
  // Zero or negative lengths leave the body empty, which also keeps the cast from turning -1 into
  // a huge size.
  if (body_size > 0) frame.body = Receive(static_cast<std::size_t>(body_size));
  return frame;
}

ControlRoom OpenRoom(int port, int room, int viewer_count) {
  const std::string loopback = "127.0.0.1";
  // A viewer_count of 2 becomes two loopback sources, so both overloads share one path.
  return OpenRoom(port, room, loopback, std::vector<std::string>(static_cast<std::size_t>(viewer_count), loopback));
}

ControlRoom OpenRoom(int port, int room, const std::string& host_source,
                     const std::vector<std::string>& viewer_sources) {
  ControlRoom opened{std::make_unique<ControlClient>(port, host_source), {}};
  opened.host->Join(std::to_string(room) + ",1");
  for (const std::string& source : viewer_sources) {
    opened.viewers.push_back(std::make_unique<ControlClient>(port, source));
    opened.viewers.back()->Join(std::to_string(room) + ",0");
    // Taken from the host's stream before the next viewer joins: a notice left unread would be the
    // next thing the test reads from the host.
    const Ints notice = opened.host->ReceiveInts(3);
    if (notice != Ints{CMD_VIEWER_JOINED, 0, 0}) {
      throw std::runtime_error("room " + std::to_string(room) + ": expected the host's viewer-joined notice, got " +
                               Describe(notice));
    }
  }
  return opened;
}

}  // namespace tarn::test
