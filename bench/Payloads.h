// Payloads for the load generator: a few distinct buffers of pseudo-random
// bytes, made once, with their hashes worked out in advance, so that senders
// spend no time on them and receivers can check every byte they get.
//
// Thread safe once built (read only).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <random>
#include <span>
#include <vector>

#include "StreamHash.h"

namespace tarn::bench {

class PayloadSet {
 public:
  // `count` buffers of `bytes` bytes each; `seed` makes them differ between uses.
  PayloadSet(std::size_t count, std::size_t bytes, std::uint64_t seed) {
    std::mt19937_64 random(seed);
    for (std::size_t i = 0; i < count; ++i) {
      std::vector<std::uint8_t> buffer(bytes);
      for (std::size_t at = 0; at + 8 <= bytes; at += 8) {
        const std::uint64_t word = random();
        std::memcpy(buffer.data() + at, &word, 8);
      }
      hashes_.push_back(HashOf(buffer));
      buffers_.push_back(std::move(buffer));
    }
  }

  // The buffer that message number `sequence` carries, and its hash.
  std::span<const std::uint8_t> For(std::int64_t sequence) const { return buffers_[Slot(sequence)]; }
  std::uint64_t HashFor(std::int64_t sequence) const { return hashes_[Slot(sequence)]; }
  std::size_t bytes() const { return buffers_.front().size(); }

 private:
  std::size_t Slot(std::int64_t sequence) const { return static_cast<std::size_t>(sequence) % buffers_.size(); }

  std::vector<std::vector<std::uint8_t>> buffers_;
  std::vector<std::uint64_t> hashes_;
};

}  // namespace tarn::bench
