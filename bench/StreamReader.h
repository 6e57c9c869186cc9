// Reads a socket through a large buffer of its own, so that small headers and
// big bodies alike cost few system calls, and bodies can be checked in place
// without a copy. It is a ByteSource, so the wire codec's readers
// (ReadFrameHeader, ReadInt32) work on it.
//
// Not thread safe: used by the one thread that reads the socket.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "wire/WireCodec.h"

namespace tarn::bench {

class StreamReader : public ByteSource {
 public:
  // Reads from the socket `fd` (not owned) through `buffer_bytes` of buffer.
  StreamReader(int fd, std::size_t buffer_bytes);

  // Fills `out` with the next `size` bytes. Throws std::runtime_error when
  // the stream ends, fails or stays silent past the socket's time-out.
  void ReadExact(std::uint8_t* out, std::size_t size) override;

  // Hands the next `size` bytes to `visit(data, length)`, piece by piece,
  // straight from the buffer. Throws as ReadExact does.
  template <class Visit>
  void Consume(std::size_t size, Visit&& visit) {
    while (size > 0) {
      if (begin_ == end_) Fill();
      const std::size_t take = std::min(size, end_ - begin_);
      visit(buffer_.get() + begin_, take);
      begin_ += take;
      size -= take;
    }
  }

 private:
  // Refills the empty buffer with one receive.
  void Fill();

  int fd_;
  std::unique_ptr<std::uint8_t[]> buffer_;
  std::size_t capacity_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

}  // namespace tarn::bench
