// The wire format shared by both relays, with no I/O in it.
//
// Every message opens with a FrameHeader: three signed 32-bit integers in
// network byte order. Depending on the code, up to two more integers follow,
// then either a text of Param1 bytes or a payload of Param2 bytes. A length of
// 0 or less means that nothing follows. Which codes carry what is decided by
// each relay's protocol header (ControlProtocol.h, FileProtocol.h).
//
// Everything here is safe to use from any thread: no shared state.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <stdexcept>
#include <string>

#include "wire/Bytes.h"

namespace tarn {

inline constexpr std::size_t kIntBytes = 4;
inline constexpr std::size_t kHeaderBytes = 3 * kIntBytes;
inline constexpr std::size_t kMaxLeadingInts = 5;  // Code, Param1..Param4

struct FrameHeader {
  std::int32_t Code = 0;
  std::int32_t Param1 = 0;
  std::int32_t Param2 = 0;
};

// Writes `value` as 4 big-endian bytes at `out`.
void EncodeInt32(std::int32_t value, std::uint8_t* out);
// Reads 4 big-endian bytes at `in` (any alignment) as a signed integer.
std::int32_t DecodeInt32(const std::uint8_t* in);

// A frame on its way out: up to five leading integers, copied in, and an
// optional body that the frame only refers to. The body must outlive the
// frame. Written whole by Connection::Write.
class OutFrame {
 public:
  // Throws std::length_error for more than five integers.
  explicit OutFrame(std::initializer_list<std::int32_t> ints,
                    std::span<const std::uint8_t> body = {});

  std::span<const std::uint8_t> head() const { return {head_.data(), head_size_}; }
  std::span<const std::uint8_t> body() const { return body_; }
  std::size_t size() const { return head_size_ + body_.size(); }
  // The whole frame as one byte string (tests and diagnostics).
  std::string ToString() const;

 private:
  std::array<std::uint8_t, kMaxLeadingInts * kIntBytes> head_{};
  std::size_t head_size_ = 0;
  std::span<const std::uint8_t> body_;
};

// Raised when a message announces a text or payload above the bound that the
// relay was given. The frame is not read; the connection ends.
class MessageTooLarge : public std::runtime_error {
 public:
  MessageTooLarge(std::int64_t announced, std::uint64_t limit);
};

// Where a message reader takes its bytes from: a connection, or memory in
// tests and fuzzers. ReadExact fills exactly `size` bytes or throws (see
// ConnectionErrors.h for what a connection throws).
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual void ReadExact(std::uint8_t* out, std::size_t size) = 0;
  // Reads between 1 and `size` (> 0) bytes: what has come, waiting only when
  // nothing has. Throws what ReadExact throws. By default, exactly `size`.
  virtual std::size_t ReadSome(std::uint8_t* out, std::size_t size) {
    ReadExact(out, size);
    return size;
  }
  // The account that the bodies read from this source are charged to; none
  // by default.
  virtual MemoryBudget::Account* body_account() { return nullptr; }
};

// Reads one big-endian signed integer.
std::int32_t ReadInt32(ByteSource& source);
// Reads Code, Param1 and Param2.
FrameHeader ReadFrameHeader(ByteSource& source);

// The tighter of two bounds, 0 standing for none.
constexpr std::uint64_t TighterBound(std::uint64_t a, std::uint64_t b) {
  return a == 0 ? b : b == 0 ? a : (a < b ? a : b);
}

// The first buffer a body gets before any of its bytes has come.
inline constexpr std::size_t kBodyChargeStep = 64 * 1024;

// Reads a text or payload of `length` bytes: nothing when `length` is 0 or
// less. A length above `max_bytes` (0: no bound) throws MessageTooLarge before
// any byte is read. The first kBodyChargeStep bytes are charged to the
// source's body account as they arrive, what each receive brought, never ahead
// of them: a header that announces gigabytes and then stalls costs nothing,
// one that stalls within the first step costs what came. Beyond it the buffer
// grows once bytes beyond the full one have come (to 1 MiB, then twice what
// has come), and each larger buffer is charged whole as it is made, so what a
// body costs the process is always charged, at most twice what has come (or
// 1 MiB); a body needs no more room in the budget than its own size. The budget may refuse a charge (MemoryBudgetExceeded).
Bytes ReadBody(ByteSource& source, std::int32_t length, std::uint64_t max_bytes);

// A ByteSource over bytes in memory; running out of them throws
// ConnectionClosed, as a peer that closes in the middle of a message would.
class MemorySource : public ByteSource {
 public:
  explicit MemorySource(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  void ReadExact(std::uint8_t* out, std::size_t size) override;
  bool AtEnd() const { return offset_ == bytes_.size(); }
  std::size_t Offset() const { return offset_; }
  std::size_t Size() const { return bytes_.size(); }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t offset_ = 0;
};

}  // namespace tarn
