// The rates of the members of the rooms in use: each member's bytes per
// second over the last RateMeter::kSpan in the direction that matters (what
// a host sends up, what a viewer takes down). The one source of rates for
// the status bar and the room view: the room view shows each member's
// reading of the latest sample, the status bar their sums, so the two agree.
//
// UI thread only.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <vector>

#include "stats/RateMeter.h"
#include "stats/RelayStats.h"

namespace tarn {

class RoomRates {
 public:
  using Clock = RateMeter::Clock;

  // Reads every member of `rooms` at `now` and replaces the readings with
  // the new ones; members no longer in a room are forgotten.
  void Sample(Clock::time_point now, const std::vector<RoomStatus>& rooms);
  // `peer`'s reading at the latest sample: 0 when it was not in it.
  double Rate(const std::shared_ptr<Peer>& peer) const;
  // The sum of the hosts' readings (what the relay reads from hosts).
  double HostsUp() const { return hosts_up_; }
  // The sum of the viewers' readings (what the relay writes to viewers).
  double ViewersDown() const { return viewers_down_; }

 private:
  struct Member {
    std::weak_ptr<Peer> peer;  // tells a member from a later one at the same address in memory
    bool host = false;         // what the meter counts: bytes read from a host, written to a viewer
    RateMeter meter;
    double reading = 0;
    bool seen = false;  // in the latest sample
  };

  std::map<const Peer*, Member> members_;
  double hosts_up_ = 0;
  double viewers_down_ = 0;
};

}  // namespace tarn
