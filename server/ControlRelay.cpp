#include "ControlRelay.h"

#include <algorithm>
#include <stdexcept>

#include "base/Utf8.h"
#include "limits/SourceKey.h"
#include "rooms/PeerLog.h"
#include "UserBackend.h"
#include "wire/CommaText.h"

namespace tarn {

using namespace control;

namespace {

// A login check that the user store could not answer: logged (throttled)
// and counted where it happened; its connection ends without an answer.
class StoreFailed : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A message that breaks the protocol; the sender's connection ends.
class ProtocolError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The penalty of a whole block of sources: the address penalty's, at the
// block's own failure limit.
LoginThrottleOptions BlockThrottleOptions(const LoginPolicy& policy) {
  LoginThrottleOptions options = policy.throttle;
  options.failure_limit = policy.block_failure_limit;
  return options;
}

}  // namespace

ControlRelay::ControlRelay(LogSink& log, LoginCheck check_login, RelayLimits limits, const std::string& code_page,
                           LoginPolicy policy, AuditTrail* audit)
    : log_(log),
      check_login_(std::move(check_login)),
      decoder_(code_page),
      require_login_(policy.require_login),
      login_throttle_(policy.throttle),
      block_throttle_(BlockThrottleOptions(policy)),
      login_turns_(policy.scheduling),
      share_ipv4_prefixes_(policy.share_ipv4_prefixes),
      share_ipv6_prefixes_(policy.share_ipv6_prefixes),
      audit_(audit),
      core_(this, log, kDefaultPort, limits) {}

ControlRelay::~ControlRelay() = default;

void ControlRelay::ApplySettings(const RelayLimits& limits, const LoginPolicy& policy) {
  core_.ApplyLimits(limits);
  login_throttle_.SetOptions(policy.throttle);
  block_throttle_.SetOptions(BlockThrottleOptions(policy));
  const int before = require_login_.exchange(policy.require_login, std::memory_order_relaxed);
  if (policy.require_login > before) EndMembersRefusedAt(policy.require_login);
}

void ControlRelay::EndMembersRefusedAt(int level) {
  std::vector<std::pair<std::shared_ptr<Peer>, std::int32_t>> refused;
  {
    auto rooms = core_.rooms().Lock();
    for (std::int32_t room : rooms.OpenRooms()) {
      for (const auto& member : *rooms.Find(room)) {
        const JoinText as_joined{.room = room, .is_host = rooms.Record(*member)->IsHost};
        if (JoinRefusalLocked(rooms, *member, as_joined) != JoinRefusal::kNone) refused.emplace_back(member, room);
      }
    }
  }
  for (const auto& [member, room] : refused) {
    // The operator's reload ends it: never held back by the ceiling.
    core_.LogFor(*member, LogCeiling::kExempt,
                 member->address() + " 로그인 없이 " + std::to_string(room) + " 번방 이용 중 종료(REQUIRE_LOGIN " +
                     std::to_string(level) + ")");
    audit_.Security(*member, room, "ended by a raised REQUIRE_LOGIN " + std::to_string(level));
    member->connection().Shutdown();
  }
}

void ControlRelay::Log(const std::string& line) { log_.AddLogLine(line); }

std::shared_ptr<Peer> ControlRelay::RoomHost(RoomTable::Guard& rooms, const MemberList& members) {
  for (const auto& member : members) {
    const auto& record = rooms.Record(*member);
    if (record && record->IsHost) return member;
  }
  return nullptr;
}

void ControlRelay::FServerConnect(const std::shared_ptr<Peer>& peer) {
  {
    auto rooms = core_.rooms().Lock();
    rooms.Record(*peer).emplace();
  }
  core_.LogConnect(*peer);
  audit_.ConnectionOpened(*peer);
  peer->connection().Write(OutFrame({CMD_WELCOME, 0, 0}));
}

void ControlRelay::FServerDisconnect(const std::shared_ptr<Peer>& peer) {
  // The leave below runs whatever happens.
  core_.LogDisconnect(*peer);
  LeaveRoom(peer);
  audit_.ConnectionClosed(core_.rooms(), *peer);
}

void ControlRelay::FServerException(const std::shared_ptr<Peer>& peer, const std::exception& error) {
  RelayBase::FServerException(peer, error);
  audit_.Ended(core_.rooms(), *peer, error);
}

void ControlRelay::FServerRefused(const RefusedConnections& refused) {
  RelayBase::FServerRefused(refused);
  audit_.Refused(refused);
}

void ControlRelay::Forward(const std::shared_ptr<Peer>& receiver, const SharedFrame& frame, MessageKind kind,
                           const SendFanOut* fan_out) {
  if (receiver->connection().Send(frame, fan_out)) core_.server().Stats().CountOut(kind, frame.size());
}

void ControlRelay::FServerExecute(const std::shared_ptr<Peer>& peer) {
  ControlMessage message =
      ReadControlMessage(peer->connection(), core_.limits().max_message_bytes(), core_.limits().max_text_bytes());
  const std::int32_t code = message.header.Code;
  core_.server().Stats().CountIn(KindOf(code), WireBytes(message));
  switch (code) {
    case CMD_JOIN_ROOM:
      HandleJoin(peer, AsText(message.body));
      break;
    case CMD_ROOM_LIST:
      HandleRoomList(*peer);
      break;
    case CMD_HOST_BROADCAST_A:
    case CMD_HOST_BROADCAST_B:
      HandleHostData(peer, message);  // takes the body
      break;
    case CMD_FILE_REQUEST:
      HandleFileRequest(peer, message);
      break;
    case CMD_FILE_STATE:
      HandleFileState(peer, message);
      break;
    case CMD_LOGIN_CHECK:
      HandleLoginCheck(peer, AsText(message.body));
      break;
    default:
      if (IsControlEvent(code)) HandleControlEvent(peer, message);
      // Texts 3002 and 3003 and unknown codes have been read whole; nothing
      // more to do.
      break;
  }
}

// ---- rooms ----------------------------------------------------------------

void ControlRelay::HandleJoin(const std::shared_ptr<Peer>& peer, std::string_view join_text) {
  const JoinText join = ReadJoinText(join_text);  // an empty text throws and changes nothing
  if (RefuseJoinUnderLoginRule(peer, join)) return;

  // A peer that is already a member of a list leaves it first, exactly as a
  // disconnect would, so that nobody is ever in two lists or twice in one.
  bool is_member = false;
  {
    auto rooms = core_.rooms().Lock();
    const auto& record = rooms.Record(*peer);
    const MemberList* members = record ? rooms.Find(record->Room) : nullptr;
    is_member = members && std::find(members->begin(), members->end(), peer) != members->end();
  }
  if (is_member) LeaveRoom(peer);

  std::shared_ptr<Peer> host_to_tell;
  JoinRefusal refused = JoinRefusal::kNone;
  {
    auto rooms = core_.rooms().Lock();
    // Asked again in the step that joins: a member who passed a login may
    // have come into the room since.
    refused = JoinRefusalLocked(rooms, *peer, join);
    if (refused == JoinRefusal::kNone) {
      auto& record = rooms.Record(*peer);
      record->Room = join.room;  // stored before the role is looked at
      if (!join.is_host) throw JoinTextError();
      record->IsHost = *join.is_host;
      host_to_tell = JoinRoom(rooms, peer);
    }
  }
  if (refused != JoinRefusal::kNone) {
    RefuseJoin(peer, join.room, refused);
    return;
  }
  if (host_to_tell) core_.server().SendToPeer(host_to_tell, OutFrame({CMD_VIEWER_JOINED, 0, 0}));
}

bool ControlRelay::RefuseJoinUnderLoginRule(const std::shared_ptr<Peer>& peer, const JoinText& join) {
  if (require_login_.load(std::memory_order_relaxed) <= 0) return false;
  JoinRefusal refused = JoinRefusal::kNone;
  {
    auto rooms = core_.rooms().Lock();
    refused = JoinRefusalLocked(rooms, *peer, join);
  }
  if (refused == JoinRefusal::kNone) return false;
  RefuseJoin(peer, join.room, refused);
  return true;
}

ControlRelay::JoinRefusal ControlRelay::JoinRefusalLocked(RoomTable::Guard& rooms, Peer& peer,
                                                          const JoinText& join) const {
  const int require_login = require_login_.load(std::memory_order_relaxed);
  if (require_login <= 0) return JoinRefusal::kNone;
  const TUserClient& joiner = *rooms.Record(peer);
  // A join that names no role is refused as a viewer's would be.
  if (!joiner.LoggedIn && (require_login >= 2 || !join.is_host.value_or(false))) return JoinRefusal::kNoLogin;
  if (!join.is_host.value_or(false)) return JoinRefusal::kNone;
  // A host may open an empty room, or take over one whose members passed no
  // login; a room of logged-in members belongs to them: only its own host's
  // login (a reconnect) may take it over.
  const MemberList* members = rooms.Find(join.room);
  if (!members) return JoinRefusal::kNone;
  const bool members_logged_in =
      std::any_of(members->begin(), members->end(), [&](const std::shared_ptr<Peer>& member) {
        const auto& record = rooms.Record(*member);
        return record && record->LoggedIn;
      });
  if (!members_logged_in) return JoinRefusal::kNone;
  if (!joiner.LoggedIn) return JoinRefusal::kNoLogin;
  const std::shared_ptr<Peer> host = RoomHost(rooms, *members);
  const TUserClient* host_record = host ? &*rooms.Record(*host) : nullptr;
  const bool same_login = host_record && host_record->LoggedIn && host_record->LoginId == joiner.LoginId;
  return same_login ? JoinRefusal::kNone : JoinRefusal::kOwnedRoom;
}

void ControlRelay::RefuseJoin(const std::shared_ptr<Peer>& peer, std::int32_t room, JoinRefusal why) {
  audit_.Security(*peer, room, why == JoinRefusal::kNoLogin ? "join refused: no login" : "join refused: a room of other logins");
  core_.LogFor(*peer, why == JoinRefusal::kNoLogin
                          ? peer->address() + " 로그인 없이 " + std::to_string(room) + " 번방 입장 거부"
                          : peer->address() + " " + std::to_string(room) + " 번방 입장 거부(다른 사용자가 로그인한 방)");
  // No reply exists for a refused join: the connection ends, quietly, as if
  // the peer had closed it, and nothing it sent after the join is read.
  peer->connection().Shutdown();
}

std::shared_ptr<Peer> ControlRelay::JoinRoom(RoomTable::Guard& rooms, const std::shared_ptr<Peer>& peer) {
  auto& record = *rooms.Record(*peer);
  const std::int32_t room = record.Room;
  if (!RoomTable::IsRoomNumber(room)) return nullptr;

  if (record.IsHost) {
    // A new list in place of any list the room held: the members of a list
    // so replaced are neither told nor moved.
    record.ViewerCount = 0;
    record.MostViewers = 0;
    RecordHostJoin(rooms, *peer, room);
    rooms.Seat(rooms.Replace(room), peer);
    peer->connection().ClearJoinDeadline();  // on the peer's own thread: the join is its message
    core_.LogFor(*peer, std::to_string(room) + " 번방 원격 대기 시작");
    return nullptr;
  }

  MemberList* members = rooms.Find(room);
  if (!members) return nullptr;  // a viewer cannot open a room
  if (core_.RoomIsFull(members->size() - (RoomHost(rooms, *members) ? 1 : 0))) {
    record.Room = TUserClient::kNoRoom;  // not a member: its leave must count nobody out
    audit_.Security(*peer, room, "join refused: the room is full");
    core_.RefuseFullRoom(*peer, room);
    return nullptr;
  }
  rooms.Seat(*members, peer);
  peer->connection().ClearJoinDeadline();
  std::shared_ptr<Peer> host = RoomHost(rooms, *members);
  if (!host) return nullptr;
  TUserClient& host_record = *rooms.Record(*host);
  const std::int32_t count = ++host_record.ViewerCount;
  host_record.MostViewers = std::max(host_record.MostViewers, count);
  audit_.Joined(*peer, room, false, record.LoginId);
  core_.LogFor(*peer, std::to_string(room) + " 번방 원격 제어 시작(" + std::to_string(count) + ")");
  return host;
}

void ControlRelay::LeaveRoom(const std::shared_ptr<Peer>& peer) {
  std::int32_t room = TUserClient::kNoRoom;
  std::int32_t stop_room = TUserClient::kNoRoom;
  bool notify = false;
  {
    auto rooms = core_.rooms().Lock();
    const std::optional<TUserClient>& slot = rooms.Record(*peer);
    if (!slot) return;  // the connect handler never made it
    const TUserClient& record = *slot;
    room = record.Room;
    MemberList* members = rooms.Find(room);
    if (!members) return;
    if (record.IsHost) {
      // Only the list the host holds: a host displaced by another's join
      // leaves the room that is no longer its own alone.
      if (std::find(members->begin(), members->end(), peer) == members->end()) return;
      if (audit_.on()) {
        audit_.Left(*peer, room, true, record.LoginId);
        RecordRoomClosed(rooms, *peer, room);
      }
      rooms.Remove(room);
      // Seated until the removal just above: a member's line.
      core_.LogQuietlyFor(peer->address(), LogCeiling::kExempt,
                          [&] { return std::to_string(room) + " 번방 원격 대기 종료"; });
      return;
    }
    // Counted out whether or not the peer is still in the list.
    if (std::shared_ptr<Peer> host = RoomHost(rooms, *members)) {
      TUserClient& host_record = *rooms.Record(*host);
      const std::int32_t count = --host_record.ViewerCount;
      core_.LogQuietlyFor(*peer, [&] {  // still seated when in the list: its seat goes below
        return std::to_string(room) + " 번방 원격 제어 종료(" + std::to_string(count) + ")";
      });
      notify = count <= 0;
      stop_room = host_record.Room;
    }
  }

  if (notify) NotifyScreenStop(stop_room, CMD_SCREEN_STOP, peer->address());

  auto rooms = core_.rooms().Lock();
  MemberList* members = rooms.Find(room);
  if (!members) return;
  if (!rooms.Unseat(*members, *peer)) return;
  if (audit_.on()) audit_.Left(*peer, room, false, rooms.Record(*peer)->LoginId);
  // Seated until the Unseat just above.
  core_.LogQuietlyFor(peer->address(), LogCeiling::kExempt,
                      [&] { return std::to_string(room) + " 번방 원격 제어 쓰레드 하나 닫음"; });
}

void ControlRelay::RecordHostJoin(RoomTable::Guard& rooms, Peer& host, std::int32_t room) {
  if (!audit_.on()) return;
  if (const MemberList* old = rooms.Find(room)) {
    if (const std::shared_ptr<Peer> displaced = RoomHost(rooms, *old)) {
      audit_.Displaced(*displaced, room, rooms.Record(*displaced)->LoginId);
      RecordRoomClosed(rooms, *displaced, room);
    }
  }
  const std::string& login_id = rooms.Record(host)->LoginId;
  audit_.RoomOpened(host, room, login_id);
  audit_.Joined(host, room, true, login_id);
}

void ControlRelay::RecordRoomClosed(RoomTable::Guard& rooms, Peer& host, std::int32_t room) {
  const auto usage = rooms.UsageOf(room);
  if (!usage) return;
  const TUserClient& record = *rooms.Record(host);
  audit_.RoomClosed(host, room, std::chrono::system_clock::now() - usage->first,
                    static_cast<std::uint64_t>(record.MostViewers), usage->second, record.LoginId);
}

void ControlRelay::NotifyScreenStop(std::int32_t room, std::int32_t code, const std::string& cause_address) {
  // The host is looked up among all peers in accept order, not in the list:
  // the earliest peer that still claims to host the room gets the notice.
  std::shared_ptr<Peer> host;
  {
    auto rooms = core_.rooms().Lock();
    core_.server().WithPeerList([&](const std::vector<std::shared_ptr<Peer>>& peers) {
      for (const auto& candidate : peers) {
        const auto& record = rooms.Record(*candidate);
        if (record && record->Room == room && record->IsHost) {
          host = candidate;
          return;
        }
      }
    });
  }
  if (host && core_.server().SendToPeer(host, OutFrame({code, 0, 0}))) {
    core_.LogQuietlyFor(cause_address, [&] { return std::to_string(room) + " 번방 화면 전송 멈춤"; });
  }
}

void ControlRelay::HandleRoomList(Peer& peer) {
  std::string text;
  {
    auto rooms = core_.rooms().Lock();
    // At level 2 the rooms are shown to logged-in peers only.
    const bool shown = require_login_.load(std::memory_order_relaxed) < 2 || rooms.Record(peer)->LoggedIn;
    for (std::int32_t room : shown ? rooms.OpenRooms() : std::vector<std::int32_t>{}) {
      if (!text.empty()) text += ',';
      text += std::to_string(room);
    }
  }
  peer.connection().Write(OutFrame({CMD_ROOM_LIST, static_cast<std::int32_t>(text.size()), 0}, AsBytes(text)));
}

// ---- traffic between the members of a room ---------------------------------

void ControlRelay::HandleHostData(const std::shared_ptr<Peer>& peer, ControlMessage& message) {
  const FrameHeader& header = message.header;
  // Without a payload Param1 is not passed on.
  const OutFrame head = message.body.empty() ? OutFrame({header.Code, 0, 0})
                                             : OutFrame({header.Code, header.Param1, header.Param2}, message.body);
  MemberList viewers;
  // The viewers see each other's queues: with company, a viewer is the
  // room's pace only while the others are behind as well.
  std::vector<SendQueue*> queues;
  {
    auto rooms = core_.rooms().Lock();
    const std::int32_t room = rooms.Record(*peer)->Room;
    const MemberList* members = rooms.Find(room);
    if (!members) return;
    bool is_member = false;
    for (const auto& member : *members) {
      is_member = is_member || member == peer;
      if (rooms.Record(*member)->IsHost) continue;
      viewers.push_back(member);
      queues.push_back(&member->connection().send_queue());
    }
    // Only a member's data reaches the room: a host displaced by another's
    // join no longer speaks to the viewers of the room it lost.
    if (!is_member) return;
    rooms.AddRelayed(room, head.size() * viewers.size());
  }
  if (viewers.empty()) return;
  // A viewer that sends host data gets it back as well: its own copy, since
  // a shared body keeps its sender alive and must never sit in the sender's
  // own queue.
  const bool echo = std::find(viewers.begin(), viewers.end(), peer) != viewers.end();
  const SharedFrame own_copy = echo ? SharedFrame(head) : SharedFrame();
  // One buffer for every other viewer's queue.
  const SharedFrame frame(head, std::move(message.body), peer);
  const SendFanOut fan_out(std::move(queues));
  for (const auto& viewer : viewers) {
    Forward(viewer, viewer == peer ? own_copy : frame, MessageKind::kHostData, &fan_out);
  }
}

void ControlRelay::HandleControlEvent(const std::shared_ptr<Peer>& peer, const ControlMessage& message) {
  const FrameHeader& header = message.header;
  const OutFrame event({header.Code, header.Param1, header.Param2, message.Param3});
  std::int32_t room = TUserClient::kNoRoom;
  bool has_list = false;
  std::shared_ptr<Peer> host;
  {
    auto rooms = core_.rooms().Lock();
    room = rooms.Record(*peer)->Room;
    if (room == TUserClient::kNoRoom) return;
    if (const MemberList* members = rooms.Find(room)) {
      has_list = true;
      host = RoomHost(rooms, *members);
      if (host) rooms.AddRelayed(room, event.size());
    }
  }
  if (!has_list) {
    core_.LogFor(*peer, LogCeiling::kApplies, std::to_string(room) + "번방 리스트에 없음.");
    peer->connection().Write(OutFrame({CMD_SCREEN_STOP, 0, 0}));
    return;
  }
  if (host) Forward(host, SharedFrame(event), MessageKind::kControlEvent);
}

void ControlRelay::HandleFileRequest(const std::shared_ptr<Peer>& peer, const ControlMessage& message) {
  std::shared_ptr<Peer> host;
  bool host_busy = false;
  std::int32_t room = TUserClient::kNoRoom;
  {
    // The test of the host's flag and the setting of both flags are one
    // step, so two viewers asking at once cannot both be granted.
    auto rooms = core_.rooms().Lock();
    TUserClient& record = *rooms.Record(*peer);
    room = record.Room;
    const MemberList* members = rooms.Find(record.Room);
    if (!members) return;
    host = RoomHost(rooms, *members);
    if (!host) return;
    TUserClient& host_record = *rooms.Record(*host);
    host_busy = host_record.FileBusy;
    if (!host_busy) {
      host_record.FileBusy = true;
      record.FileBusy = true;
    }
  }
  const FrameHeader& header = message.header;
  audit_.FileHandshake(*peer, AuditKind::kFileRequest, room, host_busy ? "busy" : "granted", header.Param1,
                       header.Param2, message.Param3);
  if (host_busy) {
    peer->connection().Write(OutFrame({CMD_FILE_BUSY, 0, 0, 0}));
    return;
  }
  const OutFrame grant({CMD_FILE_REQUEST, header.Param1, header.Param2, message.Param3});
  Forward(host, SharedFrame(grant), MessageKind::kFileHandshake);
  peer->connection().Write(grant);
}

void ControlRelay::HandleFileState(const std::shared_ptr<Peer>& peer, const ControlMessage& message) {
  std::shared_ptr<Peer> other_side;
  std::int32_t room = TUserClient::kNoRoom;
  {
    // The search and the clearing are one step.
    auto rooms = core_.rooms().Lock();
    TUserClient& record = *rooms.Record(*peer);
    room = record.Room;
    const MemberList* members = rooms.Find(record.Room);
    if (!members) return;
    // Lines its messages cause are held to the ceiling, seated or not.
    core_.LogFor(*peer, LogCeiling::kApplies, "MK_FILE_STATE");
    const bool sender_is_host = record.IsHost;
    for (const auto& member : *members) {
      TUserClient& member_record = *rooms.Record(*member);
      // A host's state goes to the first busy viewer, a viewer's to the busy host.
      if (member_record.IsHost != sender_is_host && member_record.FileBusy) {
        member_record.FileBusy = false;
        other_side = member;
        break;
      }
    }
    if (other_side) {
      core_.LogFor(*peer, LogCeiling::kApplies,
                   sender_is_host ? "MK_FILE_STATE - Find Server" : "MK_FILE_STATE - Find Client");
    }
    // A viewer stays marked until a host's state finds it.
    if (sender_is_host) record.FileBusy = false;
  }
  const FrameHeader& header = message.header;
  audit_.FileHandshake(*peer, AuditKind::kFileState, room, other_side ? "passed on" : "no other side", header.Param1,
                       header.Param2, message.Param3);
  if (other_side) {
    Forward(other_side, SharedFrame(OutFrame({CMD_FILE_STATE, header.Param1, header.Param2, message.Param3})),
            MessageKind::kFileHandshake);
  }
}

// ---- login check ------------------------------------------------------------

void ControlRelay::HandleLoginCheck(const std::shared_ptr<Peer>& peer, std::string_view login_text) {
  const std::vector<std::string> items = SplitCommaText(login_text, 2);  // the id and the password
  if (items.empty()) throw ProtocolError("Login text needs an id");
  const std::string& id = items[0];
  const std::string password = items.size() >= 2 ? items[1] : std::string();

  const bool allowed = CheckLogin(*peer, id, password);
  // A connection shut down meanwhile (the relay stopping, say) gets no reply.
  if (peer->connection().IsShutDown()) return;
  if (allowed) {
    {
      auto rooms = core_.rooms().Lock();
      auto& record = *rooms.Record(*peer);
      record.LoggedIn = true;
      record.LoginId = id;
    }
    peer->connection().ClearJoinDeadline();
  }

  // The reply names the id exactly as the client sent it.
  const std::string reply = id + (allowed ? ",TRUE" : ",FALSE");
  peer->connection().Write(OutFrame({CMD_LOGIN_CHECK, static_cast<std::int32_t>(reply.size()), 0}, AsBytes(reply)));
}

bool ControlRelay::CheckLogin(Peer& peer, const std::string& id, const std::string& password) {
  const std::string& address = peer.address();
  // The penalty and the turns are the source's: an IPv6 block shares them.
  const std::string source = core_.server().SourceKeyOf(address);
  RelayStats& stats = core_.server().Stats();
  // A penalised address does not even queue.
  if (IsPenalised(source)) {
    CountPenalised(source);
    audit_.Login(peer, id, "penalised");
    return false;
  }
  LoginSource where{.networks = {}, .key = source};
  const bool ipv6 = source.find(':') != std::string::npos;
  for (const int prefix : ipv6 ? share_ipv6_prefixes_ : share_ipv4_prefixes_) {
    where.networks.push_back(SourceNetwork(source, prefix, prefix));
  }
  bool allowed = false;
  const char* result = "false";
  LoginScheduler::Outcome outcome;
  try {
    outcome = login_turns_.Run(
        where, id,
        [&] {
          allowed = CheckLoginInTurn(address, peer.connection().serial(), id, password, result);
          return allowed;
        },
        [&peer] { return peer.connection().IsShutDown(); });
  } catch (const StoreFailed&) {
    audit_.Login(peer, id, "store_error");
    peer.connection().Shutdown();  // no answer: the connection ends, its line already written
    return false;
  }
  switch (outcome) {
    case LoginScheduler::Outcome::kRan:
      audit_.Login(peer, id, result);
      return allowed;
    case LoginScheduler::Outcome::kQueueFull:
      audit_.Login(peer, id, "queue_full");
      stats.logins_queue_full.fetch_add(1, std::memory_order_relaxed);
      if (const auto count = queue_full_reports_.Count(source)) {
        Log(source + " 로그인 대기 초과: 확인 없이 거절 " + std::to_string(*count) + "건");
      }
      return false;
    case LoginScheduler::Outcome::kTooManySuccesses:
      audit_.Login(peer, id, "too_many_successes");
      stats.logins_success_bound.fetch_add(1, std::memory_order_relaxed);
      if (const auto count = success_bound_reports_.Count(source)) {
        Log(source + " 로그인 과다(같은 아이디의 성공이 분당 한도 초과): 확인 없이 거절 " + std::to_string(*count) +
            "건");
      }
      return false;
    case LoginScheduler::Outcome::kDeadline:
      audit_.Login(peer, id, "deadline");
      stats.logins_deadline.fetch_add(1, std::memory_order_relaxed);
      if (const auto count = deadline_reports_.Count(source)) {
        Log(source + " 로그인 대기 시간 초과: 확인 없이 거절 " + std::to_string(*count) + "건");
      }
      return false;
    case LoginScheduler::Outcome::kAbandoned:
    case LoginScheduler::Outcome::kDisplaced:  // the relay never displaces
      break;
  }
  return false;  // its connection is gone; nobody reads the answer
}

bool ControlRelay::CheckLoginInTurn(const std::string& address, std::uint64_t connection, const std::string& id,
                                    const std::string& password, const char*& result) {
  RelayStats& stats = core_.server().Stats();
  const std::string source = core_.server().SourceKeyOf(address);
  // The failure of the check before this one may have started a penalty.
  if (IsPenalised(source)) {
    CountPenalised(source);
    result = "penalised";
    return false;
  }

  // A text that is not valid in the clients' code page cannot name a user.
  const auto id_utf8 = decoder_.ToUtf8(id);
  const auto password_utf8 = decoder_.ToUtf8(password);
  bool passed = false;
  if (id_utf8 && password_utf8) {
    const auto started = std::chrono::steady_clock::now();
    try {
      passed = check_login_(*id_utf8, *password_utf8);
    } catch (const UserStoreError& error) {
      stats.check_durations.Observe(
          std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started));
      stats.store_ok.store(0, std::memory_order_relaxed);
      stats.logins_store_error.fetch_add(1, std::memory_order_relaxed);
      // An outage fails every check: one line a second for all of them.
      if (const auto count = store_error_reports_.Count(std::string())) {
        log_.AddLogLineAt(LogLevel::kError, address + " 사용자 저장소 오류(" + std::to_string(*count) + "건): " + error.what());
      }
      throw StoreFailed(error.what());
    }
    stats.store_ok.store(1, std::memory_order_relaxed);
    stats.check_durations.Observe(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started));
  }
  if (passed) {
    stats.logins_true.fetch_add(1, std::memory_order_relaxed);
    login_throttle_.RecordSuccess(source, id, connection);
    block_throttle_.RecordSuccess(SourceBlock(source), id, connection);
    result = "true";
    return true;
  }
  stats.logins_false.fetch_add(1, std::memory_order_relaxed);
  core_.log_budget().AddLogLine(source, address + " 로그인 실패(아이디: " + PrintableText(id_utf8.value_or(id)) + ")");
  // Recorded before the address's next check is taken: its turn ends after this.
  if (const auto penalty = login_throttle_.RecordFailure(source, id, connection)) {
    Log(source + " 로그인 실패 반복: " + std::to_string(penalty->count()) + "초 동안 로그인 제한");
    audit_.Security(source, "login penalty started: " + std::to_string(penalty->count()) + " s");
  }
  const std::string block = SourceBlock(source);
  if (const auto penalty = block_throttle_.RecordFailure(block, id, connection)) {
    Log(block + " 로그인 실패 반복: " + std::to_string(penalty->count()) + "초 동안 로그인 제한");
    audit_.Security(block, "login penalty started for the block: " + std::to_string(penalty->count()) + " s");
  }
  return false;
}

bool ControlRelay::IsPenalised(const std::string& source) {
  return login_throttle_.IsPenalised(source) || block_throttle_.IsPenalised(SourceBlock(source));
}

void ControlRelay::CountPenalised(const std::string& address) {
  core_.server().Stats().logins_penalised.fetch_add(1, std::memory_order_relaxed);
  // Answered at once and the store left alone, so that a guess made during
  // the penalty learns nothing, not even when it is right.
  if (const auto count = penalised_reports_.Count(address)) {
    Log(address + " 로그인 제한 중: 확인 없이 거절 " + std::to_string(*count) + "건");
  }
}

}  // namespace tarn
