// Tarn_Server's relay: hosts and viewers meet in numbered rooms; the host's
// screen data goes to the viewers, the viewers' input events to the host;
// file transfers are negotiated between them and logins are checked.
//
// The room's host is the first member of its list whose record says IsHost;
// a list is created by a host's join and holds it as its first member.
//
// Thread safety: the handlers run on peer threads, several at once. Every
// read and change of the rooms and of any peer's record happens under the
// room table's lock, and no frame is written while that lock is held. Log
// lines go to the LogSink, which never waits.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "CodePage.h"
#include "ConnectionServer.h"
#include "ControlProtocol.h"
#include "LogSink.h"
#include "RelayLimits.h"
#include "RoomTable.h"

namespace tarn {

// Answers whether a user id and password (both UTF-8) may log in. Called
// from peer threads, several at once, never under the room lock. May throw;
// the asking peer's connection then ends.
using LoginCheck = std::function<bool(const std::string& id, const std::string& password)>;

class ControlRelay {
 public:
  static constexpr std::int32_t kDefaultPort = 7777;
  // The setting that keeps the port.
  static constexpr char kPortSetting[] = "SERVER_PORT";

  // `log` and `check_login` must outlive the relay. `code_page` is the code
  // page of the clients' login texts. Throws std::invalid_argument for an
  // unknown code page.
  ControlRelay(LogSink& log, LoginCheck check_login, RelayLimits limits, const std::string& code_page = "CP949");
  // Stops the server (with the disconnect handler as it is attached) and
  // waits for every peer thread.
  ~ControlRelay();
  ControlRelay(const ControlRelay&) = delete;
  ControlRelay& operator=(const ControlRelay&) = delete;

  // The connection server: bind, start, stop, detach the disconnect handler.
  // Its methods are thread safe.
  ConnectionServer& FServer() { return server_; }

  // The handlers, bound to FServer. Each is called on the peer's own thread.
  // Creates the peer's record, logs the connect line and greets the peer.
  void FServerConnect(const std::shared_ptr<Peer>& peer);
  // Reads one message from the peer and acts on it. Throws on a malformed
  // join or login text and on connection failures; the connection then ends.
  void FServerExecute(const std::shared_ptr<Peer>& peer);
  // Logs the disconnect line and ends the peer's room membership.
  void FServerDisconnect(const std::shared_ptr<Peer>& peer);
  // Logs the error line for the peer. Also called for a receiver whose write
  // failed, on the writer's thread.
  void FServerException(const std::shared_ptr<Peer>& peer, const std::exception& error);

 private:
  void HandleJoin(const std::shared_ptr<Peer>& peer, std::string_view join_text);
  // Adds the peer to its room as host or viewer. Returns the host to tell
  // about a joining viewer, if any.
  std::shared_ptr<Peer> JoinRoom(RoomTable::Guard& rooms, const std::shared_ptr<Peer>& peer);
  // Ends the peer's membership of its room: counts a viewer out of the host
  // (with the stop notice when none is left) and removes it from the list;
  // a host's leave discards the whole list. Nothing for a peer without a
  // record.
  void LeaveRoom(const std::shared_ptr<Peer>& peer);
  // Writes `code`, 0, 0 to the earliest-accepted peer that claims to host
  // `room`, found through the server's peer list.
  void NotifyScreenStop(std::int32_t room, std::int32_t code);

  void HandleRoomList(Peer& peer);
  void HandleHostData(const std::shared_ptr<Peer>& peer, const control::ControlMessage& message);
  void HandleControlEvent(const std::shared_ptr<Peer>& peer, const control::ControlMessage& message);
  void HandleFileRequest(const std::shared_ptr<Peer>& peer, const control::ControlMessage& message);
  void HandleFileState(const std::shared_ptr<Peer>& peer, const control::ControlMessage& message);
  void HandleLoginCheck(Peer& peer, std::string_view login_text);

  void Log(const std::string& line);
  // The first member of `members` whose record says IsHost, or nullptr.
  static std::shared_ptr<Peer> RoomHost(RoomTable::Guard& rooms, const MemberList& members);

  LogSink& log_;
  const LoginCheck check_login_;
  const RelayLimits limits_;
  const CodePageDecoder decoder_;
  RoomTable rooms_;
  ConnectionServer server_;  // last: its threads use everything above
};

}  // namespace tarn
