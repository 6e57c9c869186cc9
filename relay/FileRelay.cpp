#include "FileRelay.h"

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "rooms/PeerLog.h"

namespace tarn {

using namespace file;
namespace {

constexpr const char* kHostJoinsText = " 번방 원격 대기 시작";
constexpr const char* kViewerJoinsText = " 번방 원격 제어 시작";
constexpr const char* kHostLeavesText = " 번방 원격 대기 종료";
constexpr const char* kViewerLeavesText = " 번방 원격 제어 종료";
constexpr const char* kViewerRemovedText = " 번방 원격 제어 쓰레드 하나 닫음";

std::string RoomLine(std::int32_t room, const char* text) { return std::to_string(room) + text; }

}  // namespace

FileRelay::FileRelay(LogSink& log, RelayLimits limits, AuditTrail* audit)
    : audit_(audit), core_(this, log, kDefaultPort, limits) {}

void FileRelay::FServerConnect(const std::shared_ptr<Peer>& peer) {
  {
    auto rooms = core_.rooms().Lock();
    rooms.Record(*peer).emplace();  // Room -1, IsHost false
  }
  core_.LogConnect(*peer);
  audit_.ConnectionOpened(*peer);
}

void FileRelay::FServerExecute(const std::shared_ptr<Peer>& peer) {
  // Store and forward: the whole message is in memory before anything is
  // written, so a message that does not arrive whole is never passed on.
  FileMessage message =
      ReadFileMessage(peer->connection(), core_.limits().max_message_bytes(), core_.limits().max_text_bytes());
  RelayStats& stats = core_.server().Stats();
  stats.CountIn(KindOf(message.header.Code), WireBytes(message));

  if (ShapeOf(message.header.Code) == MessageShape::kJoinRoom) {
    Join(peer, AsText(message.body));
    return;
  }

  const std::optional<OutFrame> frame = ForwardFrame(message);
  if (!frame) return;  // 3003, unknown codes, chunks without data
  const std::shared_ptr<Peer> receiver = ChooseReceiver(*peer, frame->size());
  if (!receiver) return;  // alone, or no room: dropped
  // The body goes to the receiver's queue as it is, no copy. A receiver that
  // must end for it (a failed write, its lag) is ended and logged on its own
  // thread; the sender goes on with its next message.
  const std::size_t size = frame->size();
  if (core_.server().SendToPeer(receiver, SharedFrame(*frame, std::move(message.body), peer))) {
    stats.CountOut(KindOf(message.header.Code), size);
  }
}

void FileRelay::FServerDisconnect(const std::shared_ptr<Peer>& peer) {
  core_.LogDisconnect(*peer);
  std::int32_t room = TUserClient::kNoRoom;
  {
    auto rooms = core_.rooms().Lock();
    std::optional<TUserClient>& record = rooms.Record(*peer);
    if (record) LeaveRoom(rooms, *record, peer);
    if (record) room = record->Room;
  }
  // A party's share of its room's transfer: what its connection carried.
  if (RoomTable::IsRoomNumber(room)) {
    audit_.FileTransfer(*peer, room, peer->connection().bytes_received(), peer->connection().bytes_written());
  }
  audit_.ConnectionClosed(core_.rooms(), *peer);
}

void FileRelay::FServerException(const std::shared_ptr<Peer>& peer, const std::exception& error) {
  RelayBase::FServerException(peer, error);
  audit_.Ended(core_.rooms(), *peer, error);
}

void FileRelay::FServerRefused(const RefusedConnections& refused) {
  RelayBase::FServerRefused(refused);
  audit_.Refused(refused);
}

void FileRelay::Join(const std::shared_ptr<Peer>& peer, std::string_view join_text) {
  const JoinText join = ReadJoinText(join_text);  // an empty text throws and changes nothing

  auto rooms = core_.rooms().Lock();
  std::optional<TUserClient>& slot = rooms.Record(*peer);
  if (!slot) throw std::logic_error("join before the connect handler created the record");
  TUserClient& record = *slot;

  // A peer that is already a member leaves first, so that it is never in two
  // lists, or twice in one.
  const MemberList* current = rooms.Find(record.Room);
  if (current && std::find(current->begin(), current->end(), peer) != current->end()) {
    LeaveRoom(rooms, record, peer);
  }

  record.Room = join.room;  // stored before the role is looked at
  if (!join.is_host) throw JoinTextError();
  record.IsHost = *join.is_host;
  JoinRoom(rooms, record, peer);
}

void FileRelay::JoinRoom(RoomTable::Guard& rooms, TUserClient& record, const std::shared_ptr<Peer>& peer) {
  if (!RoomTable::IsRoomNumber(record.Room)) return;  // addresses no slot: no list, no line
  MemberList* list = rooms.Find(record.Room);
  if (list && !list->empty() && core_.RoomIsFull(list->size() - 1)) {
    // Not a member: its leave must touch no list.
    const std::int32_t room = std::exchange(record.Room, TUserClient::kNoRoom);
    audit_.Security(*peer, room, "join refused: the room is full");
    core_.RefuseFullRoom(*peer, room);
    return;
  }
  if (!list) {
    list = &rooms.Replace(record.Room);
    audit_.RoomOpened(*peer, record.Room, std::string());
  }
  rooms.Seat(*list, peer);
  audit_.Joined(*peer, record.Room, record.IsHost, std::string());
  peer->connection().ClearJoinDeadline();  // on the peer's own thread: the join is its message
  core_.LogFor(*peer, RoomLine(record.Room, record.IsHost ? kHostJoinsText : kViewerJoinsText));
}

void FileRelay::LeaveRoom(RoomTable::Guard& rooms, TUserClient& record, const std::shared_ptr<Peer>& peer) {
  MemberList* list = rooms.Find(record.Room);
  if (!list) return;  // no slot, or an empty one

  if (record.IsHost) {
    // A host's leave discards the whole list it is in; the other members are
    // not told and keep their Room and role. A list it is not in (another
    // host's, made after its own was discarded) stays.
    if (std::find(list->begin(), list->end(), peer) == list->end()) return;
    RecordLeave(rooms, record, *peer, true);
    rooms.Remove(record.Room);
    core_.LogFor(*peer, LogCeiling::kExempt, RoomLine(record.Room, kHostLeavesText));  // seated until Remove
    return;
  }

  // The list changes before the lines go out, so a failing log cannot leave
  // the peer behind in it. The list stays in its slot even when empty.
  const bool removed = rooms.Unseat(*list, *peer);
  if (removed) RecordLeave(rooms, record, *peer, false);  // the list stays, empty or not
  // A viewer that left its seat just now is still a member for its lines.
  const LogCeiling ceiling = removed ? LogCeiling::kExempt : RelayCore::CeilingFor(*peer);
  core_.LogFor(*peer, ceiling, RoomLine(record.Room, kViewerLeavesText));
  if (removed) core_.LogFor(*peer, ceiling, RoomLine(record.Room, kViewerRemovedText));
}

void FileRelay::RecordLeave(RoomTable::Guard& rooms, const TUserClient& record, Peer& peer, bool closes_room) {
  if (!audit_.on()) return;
  audit_.Left(peer, record.Room, record.IsHost, std::string());
  if (!closes_room) return;
  if (const auto usage = rooms.UsageOf(record.Room)) {
    audit_.RoomClosed(peer, record.Room, std::chrono::system_clock::now() - usage->first, 0, usage->second,
                      std::string());
  }
}

std::shared_ptr<Peer> FileRelay::ChooseReceiver(Peer& sender, std::size_t bytes) {
  auto rooms = core_.rooms().Lock();
  const std::optional<TUserClient>& record = rooms.Record(sender);
  if (!record) return nullptr;
  const MemberList* list = rooms.Find(record->Room);
  if (!list) return nullptr;
  for (const std::shared_ptr<Peer>& member : *list) {
    if (member.get() != &sender) {
      rooms.AddRelayed(record->Room, bytes);
      return member;
    }
  }
  return nullptr;
}

}  // namespace tarn
