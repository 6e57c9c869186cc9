// The file relay: two parties join a numbered room (1 to 100) and every text
// and file chunk that one of them sends is passed to the other. The messages
// are those of FileProtocol.h; the relay sends nothing of its own.
//
// A FileRelay owns its connection server (FServer) and its room table. The
// server runs the handlers below on each peer's own thread; rooms and the
// peers' TUserClient records change only under the room table's lock, and no
// frame is written while that lock is held: the receiver is chosen under it,
// then written to after it has been released.
//
// Rooms: the first join of a room creates its member list, for a host and a
// viewer alike; every join appends to it, so list order is join order. A
// viewer's leave removes its entry; a host's leave discards the whole list
// it is in. A room holds at most one party beyond MAX_VIEWERS_PER_ROOM. A
// message goes to the first member of the sender's room other than the sender
// itself, or to nobody.
//
// Log lines (UTF-8, through the LogSink given), A being the peer's address
// and N the room number:
//   A 접속 성공                  connection made
//   A 접속 종료                  connection ended
//   A 접속 예외:<message>        connection error
//   N 번방 원격 대기 시작        a host joined room N
//   N 번방 원격 제어 시작        a viewer joined room N
//   N 번방 원격 대기 종료        a host left room N (its list is gone)
//   N 번방 원격 제어 종료        a viewer left room N
//   N 번방 원격 제어 쓰레드 하나 닫음  the viewer's entry was taken out of the list
//   A N 번방 입장 거부(방당 최대 시청자 수 M)  a join to a full room, refused
//   A 접속 거부(...) N건         connections turned away by the limits
//   A 접속 종료(최대 접속 수 L: 로그인·입장 전 연결 정리) N건  connections not yet in a room, ended for new ones at a full table
//   A 로그 N줄 생략(주소당 초당 R줄 초과)  lines A caused beyond its log budget
//                                (LOG_LINES_PER_SECOND), once a second
//
// Every line but the last is charged to the log budget of the peer whose
// connection or message caused it; within the budget each goes out as above.
//
// Thread safety: see each method. The relay must outlive every call into it;
// its destructor stops the server and waits for every peer thread.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <string_view>
#include <vector>

#include "audit/RelayAudit.h"
#include "FileProtocol.h"
#include "net/Peer.h"
#include "net/RelayLimits.h"
#include "net/TUserClient.h"
#include "rooms/RelayBase.h"
#include "rooms/RelayCore.h"
#include "rooms/RoomTable.h"

namespace tarn {

class FileRelay final : public RelayBase {
 public:
  static constexpr std::int32_t kDefaultPort = 7779;  // FILE_PORT when unset
  // The setting that keeps the port.
  static constexpr char kPortSetting[] = "FILE_PORT";

  // Creates the relay with its server inactive (default port 7779). `log`
  // must outlive the relay, and so must `audit` (null: no audit trail).
  // Start it with FServer().AddBinding() and FServer().SetActive(true).
  FileRelay(LogSink& log, RelayLimits limits, AuditTrail* audit = nullptr);
  // Stops the server with the disconnect handler attached, so every
  // connection still open runs its leave processing, and waits for all peer
  // threads. Not to be called from a peer thread.
  ~FileRelay() = default;

  // Creates the peer's record (no room, not host) and logs the connect line.
  // Called on the peer's own thread only.
  void FServerConnect(const std::shared_ptr<Peer>& peer);
  // Reads one whole message of the peer and joins, forwards or drops it.
  // Throws on a broken connection, a too large or a malformed message.
  // Called on the peer's own thread only.
  void FServerExecute(const std::shared_ptr<Peer>& peer);
  // Logs the disconnect line (a failure to log is swallowed), then ends the
  // peer's room membership with LeaveRoom. Called on the peer's own thread only.
  void FServerDisconnect(const std::shared_ptr<Peer>& peer);
  // Logs the error line (RelayBase) and records why the connection ends.
  void FServerException(const std::shared_ptr<Peer>& peer, const std::exception& error);
  // Logs and records connections turned away at accept. On the accept thread.
  void FServerRefused(const RefusedConnections& refused);
  // Records an operator's action in the audit trail (a reload, say), from
  // `address` when a console's caller did it. Thread safe.
  void RecordOperatorAction(const std::string& actor, const std::string& detail, const std::string& address = {}) {
    audit_.Operator(actor, detail, address);
  }
  // The audit trail's counters (null when the trail is off). Thread safe.
  const AuditStats* AuditCounters() const { return audit_.stats(); }
  // Puts new limits in force (a reload) without ending any connection: the
  // message and text bounds for the next message read, the send time-out for
  // the next write, the connection limits and the join grace for the
  // connections accepted from now on, the memory budget for the next charge
  // and the log budget's rate from now on. Thread safe.
  void ApplySettings(const RelayLimits& limits) { core_.ApplyLimits(limits); }

 private:
  RelayCore& core() override { return core_; }
  const RelayCore& core() const override { return core_; }
  // Reads the JoinText and joins: ends an earlier membership (as LeaveRoom),
  // stores Room, then IsHost, then runs JoinRoom, all under one guard. Throws
  // std::runtime_error for fewer than two items (Room already stored when
  // there was one). Called on the peer's own thread only.
  void Join(const std::shared_ptr<Peer>& peer, std::string_view join_text);
  // Appends the peer to the list of record.Room, creating the list when the
  // slot is empty, and logs the join line. Room table guard held.
  void JoinRoom(RoomTable::Guard& rooms, TUserClient& record, const std::shared_ptr<Peer>& peer);
  // Ends the peer's membership of record.Room: a host discards the whole
  // list it is in, a viewer takes out its own entry. Room table guard held.
  void LeaveRoom(RoomTable::Guard& rooms, TUserClient& record, const std::shared_ptr<Peer>& peer);
  // Records in the audit trail that `peer` leaves its room (and the room
  // closes, when `closes_room`). Room table guard held.
  void RecordLeave(RoomTable::Guard& rooms, const TUserClient& record, Peer& peer, bool closes_room);
  // The first member of the sender's room other than the sender, or nullptr;
  // a message of `bytes` to it is counted for the room. Takes the room table
  // guard for the choice only.
  std::shared_ptr<Peer> ChooseReceiver(Peer& sender, std::size_t bytes);

  const RelayAudit audit_;
  RelayCore core_;  // last: its server's threads use everything above
};

}  // namespace tarn
