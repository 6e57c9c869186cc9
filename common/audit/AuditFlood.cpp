/*
 * Gives each source block a token bucket, lets its events through while a token is left, and
 * counts the rest by kind. TakeSummaries turns those counts into one event per block and resets
 * them. Events with no tracked block share one extra record, reported under "*".
 */
#include "audit/AuditFlood.h"

#include <algorithm>

namespace tarn {

void AuditFlood::Count(Block& block, AuditKind kind, std::uint64_t count) {
  block.counted[static_cast<std::size_t>(kind)] += count;
  block.total += count;
}

bool AuditFlood::Admit(const std::string& block_key, AuditKind kind, std::int64_t now_us) {
  auto found = blocks_.find(block_key);
  if (found == blocks_.end()) {
    // Blocks already tracked keep their buckets at the limit; an event from a new one is refused
    // and counted under "*".
    if (blocks_.size() >= kMaxBlocks) {
      Count(unseen_, kind, 1);
      return false;
    }
    found = blocks_.emplace(block_key, Block{}).first;
    found->second.refilled_us = now_us;
  }
  Block& block = found->second;
  // A clock that steps back counts as no time passed, so no tokens are taken away.
  const double elapsed = static_cast<double>(std::max<std::int64_t>(0, now_us - block.refilled_us)) / 1e6;
  block.tokens = std::min(kEventsPerSecond * kBurstSeconds, block.tokens + elapsed * kEventsPerSecond);
  block.refilled_us = now_us;
  if (block.tokens >= 1) {
    block.tokens -= 1;
    return true;
  }
  Count(block, kind, 1);
  return false;
}

void AuditFlood::CountUnseen(AuditKind kind, std::uint64_t count) {
  if (count > 0) Count(unseen_, kind, count);
}

std::vector<AuditEvent> AuditFlood::TakeSummaries(std::int64_t now_us) {
  std::vector<AuditEvent> summaries;
  const auto summarise = [&](const std::string& key, Block& block) {
    if (block.total == 0) return;
    AuditEvent summary(AuditKind::kFloodSummary);
    summary.time_us = now_us;
    summary.address = key;
    summary.count = block.total;
    for (std::size_t kind = 0; kind < kAuditKinds; ++kind) {
      if (block.counted[kind] == 0) continue;
      if (!summary.detail.empty()) summary.detail += ", ";
      summary.detail += std::string(AuditKindName(static_cast<AuditKind>(kind))) + " " +
                        std::to_string(block.counted[kind]);
    }
    summaries.push_back(std::move(summary));
    block.counted = {};
    block.total = 0;
  };
  for (auto it = blocks_.begin(); it != blocks_.end();) {
    summarise(it->first, it->second);
    const double elapsed = static_cast<double>(std::max<std::int64_t>(0, now_us - it->second.refilled_us)) / 1e6;
    // A bucket left at 50 tokens holds 150 after five seconds and stays; at 200 it equals a new
    // block's, so erasing it loses nothing once its counts are reported.
    const bool full = it->second.tokens + elapsed * kEventsPerSecond >= kEventsPerSecond * kBurstSeconds;
    it = full ? blocks_.erase(it) : std::next(it);
  }
  summarise("*", unseen_);
  return summaries;
}

}  // namespace tarn
