// Tarn_Relay's client for tests: what a test of the file port does before
// and around what it checks, in one place. The file port never speaks for
// itself (no greeting, no answer to a join), so a test learns that a join
// was handled from the relay's log: OpenFilePair waits for the join lines.
//
// Every step that reads waits at most kPatience and throws
// std::runtime_error when the connection ends first or something else
// comes: a test that meets it fails. One thread uses a client at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "CapturingLogSink.h"
#include "TestClient.h"

namespace tarn::test {

// One frame as Tarn_Relay passes it on: its integers (three for a text, five
// for a chunk) and its text or data.
struct FileFrame {
  Ints ints;
  std::string body;
};

class FileClient : public TestClient {
 public:
  // Connects to 127.0.0.1:port from `source` (an address in 127.0.0.0/8);
  // throws when the connection fails.
  explicit FileClient(int port, const std::string& source = "127.0.0.1");
  // Connects once something listens on `port` (a program still starting).
  static std::unique_ptr<FileClient> ConnectWhenListening(int port, std::chrono::milliseconds timeout = kPatience);

  // Sends a join (CMD_JOIN_ROOM with `join_text`, "room,role": "7,1" for the
  // first member, "7,0" for the one it sends to) and returns at once.
  void SendJoin(const std::string& join_text);
  // Reads one whole frame passed on by the relay: a text (three integers and
  // Param1 bytes) or a chunk (five integers and Param2 bytes). Throws for a
  // code that the relay never passes on.
  FileFrame ReadFrame();

 private:
  // Takes over `connected`, a connection just made.
  explicit FileClient(TestClient&& connected) : TestClient(std::move(connected)) {}
};

// Says whether the relay has logged `line`, waiting for it as the test's log
// allows (CapturingLogSink::WaitForLine, ChildProcess::WaitForLine, a
// window's log).
using LoggedLine = std::function<bool(const std::string& line)>;

// A host and a viewer of one room on the file port.
struct FilePair {
  std::unique_ptr<FileClient> host;
  std::unique_ptr<FileClient> viewer;
};

// Opens `room` on the Tarn_Relay at `port`: a host joins and, once `logged`
// has seen "ROOM 번방 원격 대기 시작", a viewer, until `logged` has seen
// "ROOM 번방 원격 제어 시작". From then on each one's messages reach the
// other. Throws when a line is not logged.
FilePair OpenFilePair(int port, int room, const LoggedLine& logged);
// The same, for a relay in this process that logs to `log`.
FilePair OpenFilePair(int port, int room, const CapturingLogSink& log);

}  // namespace tarn::test
