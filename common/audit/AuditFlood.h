// Keeps a flood of connections that never take a seat from pushing honest
// sessions out of the trail: the events of such connections pass at a rate
// per source block (a token bucket each, a burst of ten seconds' worth);
// beyond it they are counted, and each second's counts come out as one
// summary event per block.
//
// Thread safety: none; the trail's writer alone uses it.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "audit/AuditEvent.h"

namespace tarn {

class AuditFlood {
 public:
  // Events a second that one block's seatless connections may record.
  static constexpr double kEventsPerSecond = 20;
  static constexpr double kBurstSeconds = 10;
  // Blocks tracked at once; beyond them, counted under "*".
  static constexpr std::size_t kMaxBlocks = 65536;

  // Whether the event of a connection without a seat from `block` at
  // `now_us` is kept; when not, it is counted for the summary.
  bool Admit(const std::string& block, AuditKind kind, std::int64_t now_us);
  // Counts `count` events of `kind` lost before they could be looked at
  // (the queue had no room for seatless events), under "*".
  void CountUnseen(AuditKind kind, std::uint64_t count);
  // The summaries of what was counted since the last call, one event per
  // block (its count in `count`, the kinds in `detail`), stamped `now_us`;
  // forgets blocks whose bucket is full again.
  std::vector<AuditEvent> TakeSummaries(std::int64_t now_us);

 private:
  struct Block {
    double tokens = kEventsPerSecond * kBurstSeconds;
    std::int64_t refilled_us = 0;
    std::array<std::uint64_t, kAuditKinds> counted{};
    std::uint64_t total = 0;
  };
  // Counts one event of `kind` for `block`.
  static void Count(Block& block, AuditKind kind, std::uint64_t count);
  std::unordered_map<std::string, Block> blocks_;
  Block unseen_;  // "*": counted without a block
};

}  // namespace tarn
