// One simulated peer of Tarn_Server or Tarn_Relay: a loopback connection, a
// reader over it, and the few protocol steps that set a scenario up (the
// greeting, joining a room, waiting until the server has handled a join).
// Messages are built with the project's own codec and code constants.
//
// Not thread safe: a peer belongs to the one thread that plays it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "LoopbackSocket.h"
#include "StreamReader.h"
#include "wire/WireCodec.h"

namespace tarn::bench {

// Sends CMD_JOIN_ROOM with the JoinText "room,1" for a host, "room,0" else.
void SendJoin(const Socket& socket, int room, bool host);

class ServerPeer {
 public:
  // Connects to 127.0.0.1:port from `source_address` (see ConnectLoopback),
  // reading through `read_buffer_bytes`.
  ServerPeer(int port, std::size_t read_buffer_bytes, const std::string& source_address = {});
  // Takes a connection made elsewhere (accepted from socat, say).
  ServerPeer(Socket socket, std::size_t read_buffer_bytes);

  Socket& socket() { return socket_; }
  StreamReader& reader() { return reader_; }

  void Send(const OutFrame& frame) { SendFrame(socket_, frame); }
  // Reads one header and checks its code. Throws std::runtime_error when the
  // code is another.
  FrameHeader ExpectHeader(std::int32_t code);
  // Reads Tarn_Server's greeting (CMD_WELCOME, 0, 0).
  void ExpectWelcome();
  // Sends CMD_JOIN_ROOM (see SendJoin).
  void Join(int room, bool host) { SendJoin(socket_, room, host); }
  // Asks Tarn_Server for its room list and reads the answer: when it comes,
  // every message sent before it has been handled.
  void WaitUntilHandled();

 private:
  Socket socket_;
  StreamReader reader_;
};

// Joins a host and then `viewers` viewers to `room` of Tarn_Server at `port`
// and waits until the host has been told of every viewer (CMD_VIEWER_JOINED),
// so that host data sent afterwards reaches all of them. All connect from
// `source_address` (see ConnectLoopback).
struct ServerRoom {
  ServerRoom(int port, int room, int viewers, std::size_t host_buffer_bytes, std::size_t viewer_buffer_bytes,
             const std::string& source_address = {});
  ServerPeer host;
  std::vector<ServerPeer> viewers;
};

}  // namespace tarn::bench
