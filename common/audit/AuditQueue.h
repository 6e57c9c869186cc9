// A bounded queue of events between the threads that record them and the
// trail's one writer: a ring of cells, each with its own sequence number
// (after Dmitry Vyukov's bounded queue). A push is a compare-and-swap and a
// move, never a lock nor a wait; when the ring is full it fails at once.
//
// Thread safety: TryPush from any thread, several at once; TryPop from one
// thread at a time (the writer); Size from any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

namespace tarn {

template <class T>
class AuditQueue {
 public:
  // A queue of at least `capacity` cells (rounded up to a power of two, at
  // least 2).
  explicit AuditQueue(std::size_t capacity) {
    std::size_t size = 2;
    while (size < capacity) size *= 2;
    mask_ = size - 1;
    cells_ = std::make_unique<Cell[]>(size);
    for (std::size_t i = 0; i < size; ++i) cells_[i].sequence.store(i, std::memory_order_relaxed);
  }
  AuditQueue(const AuditQueue&) = delete;
  AuditQueue& operator=(const AuditQueue&) = delete;

  std::size_t capacity() const { return mask_ + 1; }

  // Moves `value` in. False, with `value` untouched, when the queue is full.
  bool TryPush(T& value) {
    std::size_t position = push_at_.load(std::memory_order_relaxed);
    Cell* cell = nullptr;
    for (;;) {
      cell = &cells_[position & mask_];
      const std::size_t sequence = cell->sequence.load(std::memory_order_acquire);
      const auto ahead = static_cast<std::intptr_t>(sequence) - static_cast<std::intptr_t>(position);
      if (ahead == 0) {
        if (push_at_.compare_exchange_weak(position, position + 1, std::memory_order_relaxed)) break;
      } else if (ahead < 0) {
        return false;  // the cell still holds a value a whole ring ago: full
      } else {
        position = push_at_.load(std::memory_order_relaxed);
      }
    }
    cell->value = std::move(value);
    cell->sequence.store(position + 1, std::memory_order_release);
    return true;
  }

  // Moves the oldest value out into `out`. False when the queue is empty.
  bool TryPop(T& out) {
    const std::size_t position = pop_at_.load(std::memory_order_relaxed);
    Cell& cell = cells_[position & mask_];
    const std::size_t sequence = cell.sequence.load(std::memory_order_acquire);
    if (static_cast<std::intptr_t>(sequence) - static_cast<std::intptr_t>(position + 1) < 0) return false;
    out = std::move(cell.value);
    cell.value = T();  // what the cell held goes now, not a ring later
    pop_at_.store(position + 1, std::memory_order_relaxed);
    cell.sequence.store(position + mask_ + 1, std::memory_order_release);
    return true;
  }

  // How many values wait, as seen a moment ago.
  std::size_t Size() const {
    const std::size_t pushed = push_at_.load(std::memory_order_relaxed);
    const std::size_t popped = pop_at_.load(std::memory_order_relaxed);
    return pushed > popped ? pushed - popped : 0;
  }

 private:
  struct Cell {
    std::atomic<std::size_t> sequence{0};
    T value{};
  };
  std::unique_ptr<Cell[]> cells_;
  std::size_t mask_ = 0;
  alignas(64) std::atomic<std::size_t> push_at_{0};
  alignas(64) std::atomic<std::size_t> pop_at_{0};
};

}  // namespace tarn
