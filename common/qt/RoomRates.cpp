/*
 * Measures how fast each room member moves bytes and sums the rates for hosts and for viewers.
 * Sample feeds each peer's byte counter to a meter kept under the peer's address; Rate returns the
 * reading of the last Sample.
 */
#include "qt/RoomRates.h"

#include "net/Peer.h"

namespace tarn {
namespace {

// Whether `a` and `b` share one owner (are the same object's pointers).
bool SameOwner(const std::weak_ptr<Peer>& a, const std::shared_ptr<Peer>& b) {
  return !a.owner_before(b) && !b.owner_before(a);
}

}  // namespace

void RoomRates::Sample(Clock::time_point now, const std::vector<RoomStatus>& rooms) {
  for (auto& [key, member] : members_) member.seen = false;
  hosts_up_ = 0;
  viewers_down_ = 0;
  for (const RoomStatus& room : rooms) {
    for (const MemberStatus& status : room.members) {
      const std::shared_ptr<Peer> peer = status.peer.lock();
      if (!peer) continue;
      Member& member = members_[peer.get()];
      // A new peer can get the address of a destroyed one, so the owner is compared too. A changed
      // role also starts afresh, since the meter then follows the other byte counter.
      if (!SameOwner(member.peer, peer) || member.host != status.host) {
        member = Member{};
        member.peer = peer;
        member.host = status.host;
      }
      member.seen = true;
      const Connection& connection = peer->connection();
      member.reading = member.meter.Add(now, status.host ? connection.bytes_received() : connection.bytes_written());
      (status.host ? hosts_up_ : viewers_down_) += member.reading;
    }
  }
  // Members not met in this sample go, so the map does not grow with departed peers.
  std::erase_if(members_, [](const auto& entry) { return !entry.second.seen; });
}

double RoomRates::Rate(const std::shared_ptr<Peer>& peer) const {
  const auto found = members_.find(peer.get());
  if (found == members_.end() || !SameOwner(found->second.peer, peer)) return 0;
  return found->second.reading;
}

}  // namespace tarn
