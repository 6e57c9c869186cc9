/*
 * Plays one peer's side of the protocol over a loopback socket. Replies are taken strictly in
 * order, so a step that leaves a message unread makes the next expected code fail. ServerRoom
 * chains these steps into a room that is ready for host data.
 */
#include "ServerPeer.h"

#include <algorithm>
#include <span>
#include <stdexcept>

#include "ControlProtocol.h"
#include "FileProtocol.h"

namespace tarn::bench {

using namespace tarn::control;

// One join helper serves both servers: their join messages are the same.
static_assert(CMD_JOIN_ROOM == file::CMD_JOIN_ROOM);

ServerPeer::ServerPeer(int port, std::size_t read_buffer_bytes, const std::string& source_address)
    : ServerPeer(ConnectLoopback(port, source_address), read_buffer_bytes) {}

ServerPeer::ServerPeer(Socket socket, std::size_t read_buffer_bytes)
    : socket_(std::move(socket)), reader_(socket_.fd(), read_buffer_bytes) {}

// Takes only the header; a payload behind it stays in the reader for the caller to consume.
FrameHeader ServerPeer::ExpectHeader(std::int32_t code) {
  const FrameHeader header = ReadFrameHeader(reader_);
  if (header.Code != code) {
    throw std::runtime_error("expected code " + std::to_string(code) + ", got " + std::to_string(header.Code));
  }
  return header;
}

void ServerPeer::ExpectWelcome() { ExpectHeader(CMD_WELCOME); }

void SendJoin(const Socket& socket, int room, bool host) {
  // Room 40 as host gives "40,1", so Param1 is 4.
  const std::string text = std::to_string(room) + (host ? ",1" : ",0");
  SendFrame(socket, OutFrame({CMD_JOIN_ROOM, static_cast<std::int32_t>(text.size()), 0}, AsBytes(text)));
}

void ServerPeer::WaitUntilHandled() {
  Send(OutFrame({CMD_ROOM_LIST, 0, 0}));
  const FrameHeader reply = ExpectHeader(CMD_ROOM_LIST);
  // Param1 is the list's length in bytes. The list is discarded to leave the reader at the next
  // header; a negative length would become a huge size_t, hence the clamp to 0.
  reader_.Consume(static_cast<std::size_t>(std::max(reply.Param1, 0)), [](const std::uint8_t*, std::size_t) {});
}

ServerRoom::ServerRoom(int port, int room, int viewer_count, std::size_t host_buffer_bytes,
                       std::size_t viewer_buffer_bytes, const std::string& source_address)
    : host(port, host_buffer_bytes, source_address) {
  host.ExpectWelcome();
  host.Join(room, true);
  host.WaitUntilHandled();  // a viewer cannot open a room: the host's list must exist first
  // Reserved up front so that adding a viewer never moves those already connected.
  viewers.reserve(static_cast<std::size_t>(viewer_count));
  for (int i = 0; i < viewer_count; ++i) {
    viewers.emplace_back(port, viewer_buffer_bytes, source_address);
    viewers.back().ExpectWelcome();
    viewers.back().Join(room, false);
  }
  // Reading one notice per viewer also clears them from the host's stream before the caller
  // expects other codes.
  for (int i = 0; i < viewer_count; ++i) host.ExpectHeader(CMD_VIEWER_JOINED);
}

}  // namespace tarn::bench
