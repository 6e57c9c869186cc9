// A frame on its way to one or more receivers' send queues: its leading
// integers copied in, its body held by reference count, so a frame passed to
// sixteen viewers is one buffer, freed when the last queue has sent it.
//
// Thread safety: immutable once made; copies may be used on any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "wire/Bytes.h"
#include "wire/WireCodec.h"

namespace tarn {

// A message body handed over from its reader to the send queues. While it is
// shared, the account of the connection that read it no longer counts it:
// each queue charges the bytes it holds to its own connection's account
// instead (see SendQueue). `keep_alive` keeps that reader's account alive
// until the bytes are freed, since a queue may hold them after the reader has
// gone.
class SharedBody {
 public:
  SharedBody(Bytes bytes, std::shared_ptr<const void> keep_alive);
  ~SharedBody();
  SharedBody(const SharedBody&) = delete;
  SharedBody& operator=(const SharedBody&) = delete;

  std::span<const std::uint8_t> bytes() const { return {bytes_.data(), bytes_.size()}; }

 private:
  const std::shared_ptr<const void> keep_alive_;  // declared first: it goes after the bytes
  Bytes bytes_;
};

class SharedFrame {
 public:
  // An empty frame (nothing to send).
  SharedFrame() = default;
  // `frame` whole, its body copied (a reply or a notice: small).
  explicit SharedFrame(const OutFrame& frame);
  // `frame`'s leading integers and `body`, handed over without a copy
  // (SharedBody: `keep_alive` keeps body's account alive); frame.body() must
  // be body's bytes. Never queue such a frame for the peer that `keep_alive`
  // holds: a connection must not be kept alive by its own queue (send it a
  // copy instead).
  SharedFrame(const OutFrame& frame, Bytes&& body, std::shared_ptr<const void> keep_alive);

  std::span<const std::uint8_t> head() const { return {head_.data(), head_size_}; }
  std::span<const std::uint8_t> body() const { return body_; }
  std::size_t size() const { return head_size_ + body_.size(); }
  // Gives up this frame's hold on its body (the frame is done with): the
  // caller frees it when it lets the result go.
  std::shared_ptr<const void> ReleaseBody() {
    body_ = {};
    return std::move(owner_);
  }

 private:
  std::array<std::uint8_t, kMaxLeadingInts * kIntBytes> head_{};
  std::size_t head_size_ = 0;
  std::span<const std::uint8_t> body_;
  std::shared_ptr<const void> owner_;  // keeps body_ alive
};

}  // namespace tarn
