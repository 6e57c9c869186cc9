// Waiting in tests without a fixed sleep: a condition is polled until it
// holds or a generous deadline passes.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

#include "Patience.h"

namespace tarn::test {

// Polls `condition` every 5 ms until it holds (true) or `patience` has
// passed (false). The patience is a deadline for a broken program, never a
// speed check. Any thread.
inline bool PollUntil(const std::function<bool()>& condition, std::chrono::milliseconds patience = kPatience) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace tarn::test
