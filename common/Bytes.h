// The byte buffer of message bodies, see BodyAllocator.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "MemoryBudget.h"

namespace tarn {

// The allocator of message bodies. Growth does not zero-fill (bodies are
// written over at once by the socket, so clearing them first would only cost
// time), and an allocator made for a connection charges what it allocates to
// that connection's account of the memory budget: the count follows the
// bytes, whoever frees them. A body must not outlive the account it is
// charged to. A default-made allocator charges nothing.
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

  // May throw MemoryBudgetExceeded (see MemoryBudget::Account::Reserve).
  T* allocate(std::size_t count) {
    const std::size_t bytes = count * sizeof(T);
    if (account_) account_->Reserve(bytes);
    try {
      return std::allocator<T>().allocate(count);
    } catch (...) {
      if (account_) account_->Release(bytes);
      throw;
    }
  }
  void deallocate(T* place, std::size_t count) noexcept {
    std::allocator<T>().deallocate(place, count);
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
