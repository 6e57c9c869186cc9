/*
 * Turns blocking receives into exact-length reads: ReadExact copies out of the buffer through
 * Consume, which calls Fill whenever begin_ has caught up with end_, so one request may span
 * several receives.
 */
#include "StreamReader.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace tarn::bench {

StreamReader::StreamReader(int fd, std::size_t buffer_bytes)
    : fd_(fd), buffer_(new std::uint8_t[buffer_bytes]()), capacity_(buffer_bytes) {
  // Value-initialised above: the pages are touched now, during set-up, not on
  // the first receive of a timed run.
}

void StreamReader::ReadExact(std::uint8_t* out, std::size_t size) {
  // `out` is captured by reference, so its advance carries over to the next piece.
  Consume(size, [&out](const std::uint8_t* data, std::size_t length) {
    std::memcpy(out, data, length);
    out += length;
  });
}

void StreamReader::Fill() {
  for (;;) {
    const ssize_t got = ::recv(fd_, buffer_.get(), capacity_, 0);
    // A short receive is enough, because Consume keeps asking until it has its count.
    if (got > 0) {
      begin_ = 0;
      end_ = static_cast<std::size_t>(got);
      return;
    }
    if (got == 0) throw std::runtime_error("the connection ended in the middle of the stream");
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) throw std::runtime_error("nothing arrived within the time-out");
    throw std::runtime_error(std::string("receive failed: ") + std::strerror(errno));
  }
}

}  // namespace tarn::bench
