/*
 * Connects to the file port, sends joins and reads the frames that the relay passes on, finding
 * each body's length by the shape of the frame's code. OpenFilePair seats two such clients in a
 * room, moving on only when the given log check confirms each join, first the host's and then the
 * viewer's.
 */
#include "FileClient.h"

#include <stdexcept>
#include <utility>

#include "FileProtocol.h"

namespace tarn::test {

using namespace file;

FileClient::FileClient(int port, const std::string& source) : TestClient(port, source) {}

std::unique_ptr<FileClient> FileClient::ConnectWhenListening(int port, std::chrono::milliseconds timeout) {
  // Plain new, because make_unique cannot reach the private constructor.
  return std::unique_ptr<FileClient>(new FileClient(std::move(*TestClient::ConnectWhenListening(port, timeout))));
}

void FileClient::SendJoin(const std::string& join_text) { Send(TextFrame(CMD_JOIN_ROOM, join_text)); }

FileFrame FileClient::ReadFrame() {
  FileFrame frame{ReceiveInts(3), {}};
  std::int32_t body_size = 0;
  switch (ShapeOf(frame.ints[0])) {
    case MessageShape::kRelayText:
    case MessageShape::kRelayTextParam:
      body_size = frame.ints[1];
      break;
    case MessageShape::kRelayChunk: {
      const Ints rest = ReceiveInts(2);
      frame.ints.insert(frame.ints.end(), rest.begin(), rest.end());
      // ints[2] came with the first three integers; the two just read only complete the five.
      body_size = frame.ints[2];
      break;
    }
    case MessageShape::kJoinRoom:
    case MessageShape::kHeaderOnly:
      throw std::runtime_error("the relay passed on code " + std::to_string(frame.ints[0]) +
                               ", which it never passes on");
  }
  if (body_size > 0) frame.body = Receive(static_cast<std::size_t>(body_size));
  return frame;
}

FilePair OpenFilePair(int port, int room, const LoggedLine& logged) {
  const std::string number = std::to_string(room);
  FilePair pair{std::make_unique<FileClient>(port), nullptr};
  pair.host->SendJoin(number + ",1");
  // The viewer connects only after this succeeds, so the host is in the room first.
  if (!logged(number + " 번방 원격 대기 시작")) {
    throw std::runtime_error("room " + number + ": the host's join was not logged");
  }
  pair.viewer = std::make_unique<FileClient>(port);
  pair.viewer->SendJoin(number + ",0");
  if (!logged(number + " 번방 원격 제어 시작")) {
    throw std::runtime_error("room " + number + ": the viewer's join was not logged");
  }
  return pair;
}

FilePair OpenFilePair(int port, int room, const CapturingLogSink& log) {
  // The reference to log is used only during this call, and each line gets the default patience.
  return OpenFilePair(port, room, [&log](const std::string& line) { return log.WaitForLine(line); });
}

}  // namespace tarn::test
