// The byte buffer of message bodies, see BodyAllocator.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <new>
#include <memory>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "limits/MemoryBudget.h"

namespace tarn {

// The allocator of message bodies. Growth does not zero-fill (bodies are
// written over at once by the socket, so clearing them first would only cost
// time). An allocator made for a connection gives a buffer's bytes back to
// that connection's account of the memory budget when the buffer is freed,
// whoever frees it; charging them is the reader's part (ReadBody: a body's
// first step as its bytes arrive, every larger buffer whole as it is made).
// A buffer must be charged whole before it is freed. A body must not outlive
// the account it is charged to. A default-made allocator charges nothing.
template <class T>
class BodyAllocator {
 public:
  using value_type = T;
  using propagate_on_container_move_assignment = std::true_type;
  using propagate_on_container_swap = std::true_type;
  using is_always_equal = std::false_type;

  BodyAllocator() noexcept = default;
  explicit BodyAllocator(MemoryBudget::Account* account) noexcept : account_(account) {}
  template <class U>
  BodyAllocator(const BodyAllocator<U>& other) noexcept : account_(other.account()) {}

  // Buffers of this size and more are mapped from the system on their own
  // and given back to it when freed: from malloc's arenas, the big steps of
  // growing bodies would stay with the process after they are freed, so the
  // memory of bodies long gone would still count against the machine.
  static constexpr std::size_t kMappedBytes = std::size_t{2} << 20;

  // Charges nothing: the reader charges the buffer (see above). Throws
  // std::bad_alloc when the memory cannot be had.
  T* allocate(std::size_t count) {
    if (count * sizeof(T) < kMappedBytes) return std::allocator<T>().allocate(count);
    void* place = ::mmap(nullptr, count * sizeof(T), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (place == MAP_FAILED) throw std::bad_alloc();
    return static_cast<T*>(place);
  }
  void deallocate(T* place, std::size_t count) noexcept {
    if (count * sizeof(T) < kMappedBytes) {
      if (account_ && account_->ended()) GiveBackPages(place, count * sizeof(T));
      std::allocator<T>().deallocate(place, count);
    } else {
      ::munmap(place, count * sizeof(T));
    }
    if (account_) account_->Release(count * sizeof(T));
  }

  template <class U>
  void construct(U* place) noexcept {
    ::new (static_cast<void*>(place)) U;
  }
  template <class U, class... Args>
  void construct(U* place, Args&&... args) {
    ::new (static_cast<void*>(place)) U(std::forward<Args>(args)...);
  }

  // A copy of a body is nobody's reservation.
  BodyAllocator select_on_container_copy_construction() const noexcept { return {}; }

  MemoryBudget::Account* account() const noexcept { return account_; }

  // The whole pages inside a buffer about to be freed into malloc's arenas,
  // given back to the system first: the bodies of a connection that the
  // budget ended go back at once, not when the arenas are next trimmed, so
  // memory freed to make room is room. Malloc's own writes at the buffer's
  // edges come after, and find zeroed pages.
  static void GiveBackPages(void* place, std::size_t bytes) noexcept {
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto begin = (reinterpret_cast<std::uintptr_t>(place) + page - 1) & ~(page - 1);
    const auto end = (reinterpret_cast<std::uintptr_t>(place) + bytes) & ~(page - 1);
    if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
  }

  friend bool operator==(const BodyAllocator& a, const BodyAllocator& b) noexcept {
    return a.account_ == b.account_;
  }

 private:
  MemoryBudget::Account* account_ = nullptr;
};

using Bytes = std::vector<std::uint8_t, BodyAllocator<std::uint8_t>>;

// The bytes of a text, for a frame body; valid while the text lives.
inline std::span<const std::uint8_t> AsBytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Bytes read as text (a JoinText, a login text); valid while the bytes live.
inline std::string_view AsText(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace tarn
