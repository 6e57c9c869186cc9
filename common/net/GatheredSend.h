// Sending a frame's parts with as few system calls as the kernel allows.
#pragma once

#include <cstdint>
#include <span>

namespace tarn {

// Sends `head` and then `body` on the blocking socket `fd`, one sendmsg for
// both (more only when the kernel takes part of them), retrying on EINTR and
// never raising SIGPIPE. Returns 0 once every byte is out, else the errno of
// the call that failed (EAGAIN: the socket's own send time-out passed without
// progress). Thread safe as far as the caller keeps others from writing to
// `fd` at once.
int SendGathered(int fd, std::span<const std::uint8_t> head, std::span<const std::uint8_t> body);

}  // namespace tarn
