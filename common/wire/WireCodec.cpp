#include "wire/WireCodec.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "wire/ConnectionErrors.h"

namespace tarn {

void EncodeInt32(std::int32_t value, std::uint8_t* out) {
  const auto bits = static_cast<std::uint32_t>(value);
  out[0] = static_cast<std::uint8_t>(bits >> 24);
  out[1] = static_cast<std::uint8_t>(bits >> 16);
  out[2] = static_cast<std::uint8_t>(bits >> 8);
  out[3] = static_cast<std::uint8_t>(bits);
}

std::int32_t DecodeInt32(const std::uint8_t* in) {
  const std::uint32_t bits = (std::uint32_t{in[0]} << 24) | (std::uint32_t{in[1]} << 16) |
                             (std::uint32_t{in[2]} << 8) | std::uint32_t{in[3]};
  return static_cast<std::int32_t>(bits);
}

OutFrame::OutFrame(std::initializer_list<std::int32_t> ints, std::span<const std::uint8_t> body)
    : body_(body) {
  if (ints.size() > kMaxLeadingInts) throw std::length_error("a frame opens with at most five integers");
  for (std::int32_t value : ints) {
    EncodeInt32(value, head_.data() + head_size_);
    head_size_ += kIntBytes;
  }
}

std::string OutFrame::ToString() const {
  std::string all(reinterpret_cast<const char*>(head_.data()), head_size_);
  all.append(reinterpret_cast<const char*>(body_.data()), body_.size());
  return all;
}

MessageTooLarge::MessageTooLarge(std::int64_t announced, std::uint64_t limit)
    : std::runtime_error("메시지 " + std::to_string(announced) + "바이트가 한도 " + std::to_string(limit) +
                         "바이트를 넘었습니다(MAX_MESSAGE_BYTES)") {}

std::int32_t ReadInt32(ByteSource& source) {
  std::uint8_t bytes[kIntBytes];
  source.ReadExact(bytes, sizeof bytes);
  return DecodeInt32(bytes);
}

FrameHeader ReadFrameHeader(ByteSource& source) {
  std::uint8_t bytes[kHeaderBytes];
  source.ReadExact(bytes, sizeof bytes);
  return {DecodeInt32(bytes), DecodeInt32(bytes + kIntBytes), DecodeInt32(bytes + 2 * kIntBytes)};
}

Bytes ReadBody(ByteSource& source, std::int32_t length, std::uint64_t max_bytes) {
  MemoryBudget::Account* const account = source.body_account();
  Bytes body{BodyAllocator<std::uint8_t>(account)};
  if (length <= 0) return body;
  const auto total = static_cast<std::size_t>(length);
  if (max_bytes != 0 && total > max_bytes) throw MessageTooLarge(length, max_bytes);

  // The first step is charged as its bytes arrive, so a header that announces
  // a body and stalls costs only what came. Once it is full and more has
  // come, the buffer takes up to 1 MiB at once, then doubles each time the
  // bytes have filled it; each such buffer is charged whole as it is made,
  // since the memory it takes may be the process's already (freed by another
  // body into malloc's arenas), whatever part of it the bytes have reached.
  constexpr std::size_t kSecondStep = std::size_t{1} << 20;
  std::size_t received = 0;   // bytes that have come
  std::size_t uncharged = 0;  // of the buffer now in use, what is not charged yet
  try {
    while (received < total) {
      if (received == 0) {
        const std::size_t first = std::min(total, kBodyChargeStep);
        body.reserve(first);  // exactly: resize alone would round up to twice the size
        body.resize(first);
        uncharged = first;
      } else if (received == body.size()) {
        // A larger buffer only once bytes beyond the full one have come, so
        // that a body stalling at a step's end costs what came.
        std::array<std::uint8_t, 4096> ahead;
        const std::size_t got = source.ReadSome(ahead.data(), std::min(ahead.size(), total - received));
        const std::size_t target = std::min(total, std::max(kSecondStep, received * 2));
        if (account) {
          // The new buffer is asked for; the old one, charged whole, is
          // given back as it is freed after the copy, which holds the bytes
          // twice for a moment without asking anyone for that.
          account->HoldAhead(target - received);  // may end others, or this connection
          account->Charge(received);
        }
        try {
          Bytes grown{body.get_allocator()};
          grown.reserve(target);  // exactly, as the first step
          grown.resize(target);
          std::memcpy(grown.data(), body.data(), received);
          // Under pressure the old buffer's pages go back to the system as
          // it is freed: kept in malloc's arenas they would still be the
          // process's, and no longer charged.
          if (account && account->UnderPressure()) BodyAllocator<std::uint8_t>::GiveBackPages(body.data(), received);
          body = std::move(grown);
        } catch (...) {
          if (account) {
            account->ForgetAhead();
            account->Release(target);
          }
          throw;
        }
        std::memcpy(body.data() + received, ahead.data(), got);
        received += got;
        if (account) account->NoteReceived(got);
        continue;
      }
      const std::size_t got = source.ReadSome(body.data() + received, body.size() - received);
      received += got;
      if (!account) continue;
      // What one receive brings is progress, and within the first step it is
      // charged as soon as it is there.
      const std::size_t charge = std::min(got, uncharged);
      if (charge != 0) {
        account->Reserve(charge);  // may end others, or this connection
        uncharged -= charge;
      }
      if (charge != got) account->NoteReceived(got - charge);
    }
  } catch (...) {
    // The buffer is given back whole as it is freed: charge what never came.
    if (account) {
      account->Charge(uncharged);
      account->ForgetAhead();
    }
    throw;
  }
  return body;
}

void MemorySource::ReadExact(std::uint8_t* out, std::size_t size) {
  if (size > bytes_.size() - offset_) {
    offset_ = bytes_.size();
    throw ConnectionClosed();
  }
  if (size != 0) std::memcpy(out, bytes_.data() + offset_, size);
  offset_ += size;
}

}  // namespace tarn
