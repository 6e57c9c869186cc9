// Tarn_Server's client for tests: what a test of the control port does
// before and around what it checks, in one place. It connects and reads the
// greeting, joins rooms, waits until the server has handled what was sent,
// checks logins and reads whole frames; the raw bytes of TestClient stay at
// hand for what a test sends or expects byte by byte.
//
// Every step that reads waits at most kPatience and throws
// std::runtime_error when the connection ends first or the server sends
// something other than what the step reads: a test that meets it fails. One
// thread uses a client at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "TestClient.h"

namespace tarn::test {

// One frame from Tarn_Server: its integers (three, or four for the codes
// that carry Param3) and its body (a text or a payload; empty when none).
struct ControlFrame {
  Ints ints;
  std::string body;
};

class ControlClient : public TestClient {
 public:
  // Connects to 127.0.0.1:port from `source` (an address in 127.0.0.0/8) and
  // reads the greeting, CMD_WELCOME 0 0. Throws when the connection fails or
  // the greeting does not come.
  explicit ControlClient(int port, const std::string& source = "127.0.0.1");
  // Reads the greeting on `connected`, a connection just made (to ::1, say).
  explicit ControlClient(TestClient&& connected);
  // Connects once something listens on `port` (a program still starting),
  // then reads the greeting.
  static std::unique_ptr<ControlClient> ConnectWhenListening(int port, std::chrono::milliseconds timeout = kPatience);

  // Sends a join (CMD_JOIN_ROOM with `join_text`, "room,role": "7,1" for a
  // host, "7,0" for a viewer) and returns at once, for a join that a test
  // sees handled otherwise (its log line, the connection's end).
  void SendJoin(const std::string& join_text);
  // Sends a join and returns once the server has handled it (Barrier).
  void Join(const std::string& join_text);
  // Returns once the server has handled every message sent before on this
  // connection: it asks for the room list, which the server answers after
  // them, and returns the list ("3,17"; "" when no room is open). Throws when
  // another frame comes first, or an answer with a Param2 other than 0.
  std::string Barrier();

  // Sends a login check (CMD_LOGIN_CHECK with `login_text`, "id,password")
  // and returns the answer's text ("kim,TRUE").
  std::string Login(const std::string& login_text);
  // The two halves of Login, for checks that wait in the server's queue
  // while a test sends more.
  void SendLogin(const std::string& login_text);
  // Reads the answer to a login check (CMD_LOGIN_CHECK, the text's length,
  // 0) and returns its text; throws when another frame comes.
  std::string ReadLoginAnswer();

  // Reads one whole frame, whatever its code: three integers, a fourth for a
  // control event or a file handshake code (CMD_FILE_REQUEST, CMD_FILE_STATE,
  // CMD_FILE_BUSY), a text of Param1 bytes after a room list or a login
  // answer, a payload of Param2 bytes after host data.
  ControlFrame ReadFrame();
};

// A host and its viewers in one room, joined in that order.
struct ControlRoom {
  std::unique_ptr<ControlClient> host;
  std::vector<std::unique_ptr<ControlClient>> viewers;
};

// Opens `room` on the Tarn_Server at `port`: a host, then `viewer_count`
// viewers, all from 127.0.0.1, each join handled before the next, and the
// host's viewer-joined notice for each viewer read, so that what the host
// reads next is what the test causes. Throws when a notice does not come.
ControlRoom OpenRoom(int port, int room, int viewer_count);
// The same with a host from `host_source` and a viewer from each of
// `viewer_sources` (addresses in 127.0.0.0/8), in that order.
ControlRoom OpenRoom(int port, int room, const std::string& host_source,
                     const std::vector<std::string>& viewer_sources);

}  // namespace tarn::test
