// Tarn_Server's relay: hosts and viewers meet in numbered rooms; the host's
// screen data goes to the viewers, the viewers' input events to the host;
// file transfers are negotiated between them and logins are checked.
//
// The room's host is the first member of its list whose record says IsHost;
// a list is created by a host's join and holds it as its first member. Only
// a member's host data reaches the room. With REQUIRE_LOGIN set, a room whose
// members passed a login belongs to them: another host's join is refused
// unless it comes with the login id of the room's host (a reconnect). At
// level 2 the room list is empty for a peer that has not logged in.
//
// Log lines beyond the room lines, A being the peer's address:
//   A 로그인 실패(아이디: I)                a login check answered FALSE (I as sent)
//   A 로그인 실패 반복: S초 동안 로그인 제한  A's checks are answered FALSE for S seconds
//   A 로그인 제한 중: 확인 없이 거절 N건    checks answered during that time (one line a second)
//   A 로그인 대기 초과: 확인 없이 거절 N건  checks refused because A had too many waiting (ditto)
//   A 로그인 대기 시간 초과: 확인 없이 거절 N건
//                                           checks given up after waiting the deadline (ditto)
//   A 로그인 없이 N 번방 입장 거부          a join refused for want of a login
//   A N 번방 입장 거부(다른 사용자가 로그인한 방)  a host join to a room of logged-in
//                                          members, without its host's login id
//   A N 번방 입장 거부(방당 최대 시청자 수 M)  a viewer's join to a full room
//   A 로그인 없이 N 번방 이용 중 종료(REQUIRE_LOGIN L)  a member ended by a raised level
//   A 사용자 저장소 오류(N건): E            login checks the user store could not answer (E its
//                                           error), their connections ended; once a second in all
//   A 접속 거부(...) N건                    connections turned away by the limits
//   A 접속 종료(최대 접속 수 L: 로그인·입장 전 연결 정리) N건
//                                           connections holding no seat in a room, ended for new ones at a full table
//   A 로그 N줄 생략(주소당 초당 R줄 초과)   lines A caused beyond its log budget
//                                           (LOG_LINES_PER_SECOND), once a second
//
// Thread safety: the handlers run on peer threads, several at once. Every
// read and change of the rooms and of any peer's record happens under the
// room table's lock, and no frame is written while that lock is held. Log
// lines go to the LogSink, which never waits.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "audit/RelayAudit.h"
#include "CodePage.h"
#include "ControlProtocol.h"
#include "limits/MemoryBudget.h"
#include "log/LogSink.h"
#include "log/LogThrottle.h"
#include "limits/LoginScheduler.h"
#include "limits/LoginThrottle.h"
#include "net/ConnectionServer.h"
#include "net/RelayLimits.h"
#include "rooms/PeerLog.h"
#include "rooms/RelayBase.h"
#include "rooms/RelayCore.h"
#include "rooms/RoomTable.h"

namespace tarn {

// Answers whether a user id and password (both UTF-8) may log in. Called
// from peer threads, several at once, never under the room lock. May throw;
// the asking peer's connection then ends.
using LoginCheck = std::function<bool(const std::string& id, const std::string& password)>;

// Who may join a room, and how failed login checks are slowed down.
struct LoginPolicy {
  // After repeated failed checks from one address, its checks are answered
  // FALSE for a while without looking at the store.
  LoginThrottleOptions throttle;
  // The same for a whole block of sources (an IPv4 /24, an IPv6 /48): after
  // this many failed checks from its sources together, all of them are
  // penalised (0: never).
  std::uint32_t block_failure_limit = 50;
  // The turns in which checks are verified: one at a time per address, the
  // least served first, known logins before strangers, a bounded queue and a
  // deadline for those waiting. Read at start only.
  LoginSchedulerOptions scheduling{};
  // The networks whose shares of the verifications the turns weigh, widest
  // first, as prefix lengths of IPv4 and of IPv6 sources. Read at start only.
  std::vector<int> share_ipv4_prefixes{16, 24};
  std::vector<int> share_ipv6_prefixes{48, 64};
  // 0: anyone may join; 1: a viewer only after a login check on its own
  // connection was answered TRUE, and a host too when the room it joins
  // already has a member who passed a login (an empty room, or one whose
  // members passed none, may still be opened without one); 2: every join
  // needs a login. A join so refused is logged and ends the connection:
  // nothing the peer sent after it is read.
  int require_login = 0;
};

class ControlRelay final : public RelayBase {
 public:
  static constexpr std::int32_t kDefaultPort = 7777;
  // The setting that keeps the port.
  static constexpr char kPortSetting[] = "SERVER_PORT";

  // `log` and `check_login` must outlive the relay. `code_page` is the code
  // page of the clients' login texts. `audit` (null: none) is the trail the
  // relay records its events in; it must outlive the relay. Throws
  // std::invalid_argument for an unknown code page.
  ControlRelay(LogSink& log, LoginCheck check_login, RelayLimits limits, const std::string& code_page = "CP949",
               LoginPolicy policy = {}, AuditTrail* audit = nullptr);
  // Stops the server (with the disconnect handler as it is attached) and
  // waits for every peer thread.
  ~ControlRelay();


  // The handlers, bound to FServer. Each is called on the peer's own thread.
  // Creates the peer's record, logs the connect line and greets the peer.
  void FServerConnect(const std::shared_ptr<Peer>& peer);
  // Reads one message from the peer and acts on it. Throws on a malformed
  // join or login text and on connection failures; the connection then ends.
  void FServerExecute(const std::shared_ptr<Peer>& peer);
  // Logs the disconnect line and ends the peer's room membership.
  void FServerDisconnect(const std::shared_ptr<Peer>& peer);
  // Logs the error line (RelayBase) and records why the connection ends.
  void FServerException(const std::shared_ptr<Peer>& peer, const std::exception& error);
  // Logs and records connections turned away at accept. On the accept thread.
  void FServerRefused(const RefusedConnections& refused);
  // Puts new limits and a new login policy in force (a reload): the message
  // and text bounds for the next message read, the send time-out for the
  // next write, the connection limits and the join grace for the connections
  // accepted from now on, the memory budget for the next charge, the log
  // budget's rate and the login throttle's options from now on,
  // REQUIRE_LOGIN for the next join. A raised REQUIRE_LOGIN reaches the
  // members already in rooms: each that it would refuse now is ended with a
  // log line; no other connection ends. The login scheduling stays as it was
  // made. Thread safe.
  void ApplySettings(const RelayLimits& limits, const LoginPolicy& policy);
  // Records an operator's action in the audit trail (a reload, say), from
  // `address` when a console's caller did it. Thread safe.
  void RecordOperatorAction(const std::string& actor, const std::string& detail, const std::string& address = {}) {
    audit_.Operator(actor, detail, address);
  }
  // The audit trail's counters (null when the trail is off). Thread safe.
  const AuditStats* AuditCounters() const { return audit_.stats(); }
  // The turns of the login checks (how many of an address wait). Thread safe.
  const LoginScheduler& LoginTurns() const { return login_turns_; }

 private:
  RelayCore& core() override { return core_; }
  const RelayCore& core() const override { return core_; }
  void HandleJoin(const std::shared_ptr<Peer>& peer, std::string_view join_text);
  // Adds the peer to its room as host or viewer. Returns the host to tell
  // about a joining viewer, if any.
  std::shared_ptr<Peer> JoinRoom(RoomTable::Guard& rooms, const std::shared_ptr<Peer>& peer);
  // Ends the peer's membership of its room: counts a viewer out of the host
  // (with the stop notice when none is left) and removes it from the list;
  // a host's leave discards the whole list it holds (none, once another
  // host's join has replaced it). Nothing for a peer without a record.
  void LeaveRoom(const std::shared_ptr<Peer>& peer);
  // Writes `code`, 0, 0 to the earliest-accepted peer that claims to host
  // `room`, found through the server's peer list; its log line is charged to
  // `cause_address`, the peer whose leave caused it.
  void NotifyScreenStop(std::int32_t room, std::int32_t code, const std::string& cause_address);
  // Records in the audit trail that `host` opens `room` (and that the host
  // it takes the room from is displaced).
  void RecordHostJoin(RoomTable::Guard& rooms, Peer& host, std::int32_t room);
  // Records in the audit trail that `room`, hosted by `host`, closes now.
  void RecordRoomClosed(RoomTable::Guard& rooms, Peer& host, std::int32_t room);

  void HandleRoomList(Peer& peer);
  void HandleHostData(const std::shared_ptr<Peer>& peer, control::ControlMessage& message);
  void HandleControlEvent(const std::shared_ptr<Peer>& peer, const control::ControlMessage& message);
  void HandleFileRequest(const std::shared_ptr<Peer>& peer, const control::ControlMessage& message);
  void HandleFileState(const std::shared_ptr<Peer>& peer, const control::ControlMessage& message);
  void HandleLoginCheck(const std::shared_ptr<Peer>& peer, std::string_view login_text);
  // Writes `frame` to `receiver` (another peer) and counts it as passed on;
  // `fan_out`: the receivers of the same frame, `receiver` among them.
  void Forward(const std::shared_ptr<Peer>& receiver, const SharedFrame& frame, MessageKind kind,
               const SendFanOut* fan_out = nullptr);
  // Answers whether the checked id and password may log in: waits for the
  // address's turn and looks at the store only when the address is not
  // penalised; logs failures and refusals. On the peer's own thread.
  bool CheckLogin(Peer& peer, const std::string& id, const std::string& password);
  // The part of CheckLogin that runs in the address's turn.
  // `result` says how it was answered, for the audit trail.
  bool CheckLoginInTurn(const std::string& address, std::uint64_t connection, const std::string& id,
                        const std::string& password, const char*& result);
  // Counts and logs (throttled) a check answered FALSE during a penalty.
  void CountPenalised(const std::string& address);
  // Whether `source` or its block is penalised.
  bool IsPenalised(const std::string& source);
  // Why a join is refused under REQUIRE_LOGIN, if it is.
  enum class JoinRefusal {
    kNone,
    kNoLogin,    // the role needs a login the peer has not passed
    kOwnedRoom,  // a host join to a room of logged-in members, not with its host's login
  };
  // Whether the join that `peer` asks for is refused; if so the refusal is
  // logged and the connection shut down.
  bool RefuseJoinUnderLoginRule(const std::shared_ptr<Peer>& peer, const JoinText& join);
  // Why that join is refused, if it is: by the role and REQUIRE_LOGIN, and
  // for a host by the members of its room (from level 1 on, a room whose
  // members passed a login is taken over only with its host's login id).
  JoinRefusal JoinRefusalLocked(RoomTable::Guard& rooms, Peer& peer, const JoinText& join) const;
  // Ends, with a log line each, the members of rooms that REQUIRE_LOGIN at
  // `level` would not let in now.
  void EndMembersRefusedAt(int level);
  // Logs the refusal of a join and ends the connection.
  void RefuseJoin(const std::shared_ptr<Peer>& peer, std::int32_t room, JoinRefusal why);

  void Log(const std::string& line);
  // The first member of `members` whose record says IsHost, or nullptr.
  static std::shared_ptr<Peer> RoomHost(RoomTable::Guard& rooms, const MemberList& members);

  LogSink& log_;
  const LoginCheck check_login_;
  const CodePageDecoder decoder_;
  std::atomic<int> require_login_;
  LoginThrottle login_throttle_;
  LoginThrottle block_throttle_;  // per block of sources (SourceBlock)
  LoginScheduler login_turns_;
  const std::vector<int> share_ipv4_prefixes_;
  const std::vector<int> share_ipv6_prefixes_;
  LogThrottle penalised_reports_;   // checks answered during a penalty
  LogThrottle queue_full_reports_;  // checks refused for a full queue of their address
  LogThrottle deadline_reports_;    // checks given up at the deadline
  LogThrottle success_bound_reports_;  // checks of an id that passed too many lately
  LogThrottle store_error_reports_;  // checks the store failed, all addresses under one key
  const RelayAudit audit_;
  // The budgets, the rooms and the server; the lines a peer can cause at
  // will go through its log budget, charged to the peer's address.
  RelayCore core_;  // last: its server's threads use everything above
};

}  // namespace tarn
