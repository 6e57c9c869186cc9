// FNV-1a over 64-bit words in four interleaved lanes: every received byte is
// checked against what was sent, at memory speed, so the check does not
// become what the benchmark measures. Bytes may arrive in pieces of any size;
// the result depends only on the whole sequence.
//
// Not thread safe: one instance per stream.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace tarn::bench {

class StreamHash {
 public:
  // Adds `size` bytes at `data` to the stream.
  void Update(const std::uint8_t* data, std::size_t size) {
    total_ += size;
    if (pending_size_ > 0) {
      const std::size_t take = std::min(size, kBlockBytes - pending_size_);
      std::memcpy(pending_.data() + pending_size_, data, take);
      pending_size_ += take;
      data += take;
      size -= take;
      if (pending_size_ < kBlockBytes) return;
      MixBlock(pending_.data());
      pending_size_ = 0;
    }
    for (; size >= kBlockBytes; data += kBlockBytes, size -= kBlockBytes) MixBlock(data);
    std::memcpy(pending_.data(), data, size);
    pending_size_ = size;
  }

  // The hash of everything added so far; the stream may go on after it.
  std::uint64_t Final() const {
    std::uint64_t folded = kOffset;
    for (std::size_t i = 0; i < pending_size_; ++i) folded = (folded ^ pending_[i]) * kPrime;
    for (std::uint64_t lane : lanes_) folded = (folded ^ lane) * kPrime;
    return (folded ^ total_) * kPrime;
  }

 private:
  static constexpr std::uint64_t kOffset = 0xcbf29ce484222325ULL;
  static constexpr std::uint64_t kPrime = 0x100000001b3ULL;
  static constexpr std::size_t kBlockBytes = 32;

  // One 32-byte block: one 64-bit word into each lane.
  void MixBlock(const std::uint8_t* block) {
    for (std::size_t lane = 0; lane < lanes_.size(); ++lane) {
      std::uint64_t word;
      std::memcpy(&word, block + lane * sizeof word, sizeof word);
      lanes_[lane] = (lanes_[lane] ^ word) * kPrime;
    }
  }

  std::array<std::uint64_t, 4> lanes_{kOffset, kOffset + 1, kOffset + 2, kOffset + 3};
  std::array<std::uint8_t, kBlockBytes> pending_{};
  std::size_t pending_size_ = 0;
  std::uint64_t total_ = 0;
};

// The hash of `bytes` as one stream.
inline std::uint64_t HashOf(std::span<const std::uint8_t> bytes) {
  StreamHash hash;
  hash.Update(bytes.data(), bytes.size());
  return hash.Final();
}

}  // namespace tarn::bench
