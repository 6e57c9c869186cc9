// Sending a frame's parts with as few system calls as the kernel allows.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>

namespace tarn {

// Sends `head` and then `body` on the blocking socket `fd`, one sendmsg for
// both (more only when the kernel takes part of them), retrying on EINTR and
// never raising SIGPIPE. Returns 0 once every byte is out, else the errno of
// the call that failed (EAGAIN: the socket's own send time-out passed without
// progress). Thread safe as far as the caller keeps others from writing to
// `fd` at once.
int SendGathered(int fd, std::span<const std::uint8_t> head, std::span<const std::uint8_t> body);

// As SendGathered, but the whole of both parts must be out by `deadline`
// (none: no bound), however slowly the receiver takes them: the first
// sendmsg takes what fits without waiting (one call when all of it fits);
// the rest goes by blocking calls whose send time-out (SO_SNDTIMEO, which
// this sets) is the time left. Returns 0,
// ETIMEDOUT when the deadline passed first, or the errno of the call that
// failed. Every byte handed to the kernel is added to `sent` as it goes, so
// that a reader of `sent` never sees more than the socket has taken. Same
// thread safety as SendGathered.
int SendGatheredBy(int fd, std::span<const std::uint8_t> head, std::span<const std::uint8_t> body,
                   std::optional<std::chrono::steady_clock::time_point> deadline, std::atomic<std::uint64_t>& sent);

}  // namespace tarn
