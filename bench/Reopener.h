// What a persistent attacker does with the connections a server ends: opens
// them again at once. A Reopener looks over a crowd's sockets every
// kReopenEvery on a thread of its own and opens anew each one the server has
// closed or reset.
#pragma once

#include <poll.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <thread>
#include <utility>
#include <vector>

#include "LoopbackSocket.h"

namespace tarn::bench {

// Whether the server has closed or reset `fd`, seen without reading from it.
inline bool EndedByServer(int fd) {
  pollfd state{fd, static_cast<short>(POLLIN | POLLRDHUP), 0};
  if (::poll(&state, 1, 0) <= 0) return false;
  return (state.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

class Reopener {
 public:
  static constexpr auto kReopenEvery = std::chrono::milliseconds(10);

  // `sockets` are the crowd's, the reopener's alone between Start and Stop;
  // `open(i)` makes connection i anew (an empty Socket when it fails).
  Reopener(std::vector<Socket>& sockets, std::function<Socket(std::size_t)> open)
      : sockets_(sockets), open_(std::move(open)) {}
  ~Reopener() { Stop(); }
  Reopener(const Reopener&) = delete;
  Reopener& operator=(const Reopener&) = delete;

  void Start() {
    thread_ = std::thread([this] {
      while (!stop_.load()) {
        for (std::size_t i = 0; i < sockets_.size() && !stop_.load(); ++i) {
          if (sockets_[i].fd() >= 0 && !EndedByServer(sockets_[i].fd())) continue;
          sockets_[i] = open_(i);
          reopened_.fetch_add(1);
        }
        std::this_thread::sleep_for(kReopenEvery);
      }
    });
  }
  void Stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }
  // Connections opened again so far.
  long reopened() const { return reopened_.load(); }

 private:
  std::vector<Socket>& sockets_;
  const std::function<Socket(std::size_t)> open_;
  std::atomic<bool> stop_{false};
  std::atomic<long> reopened_{0};
  std::thread thread_;
};

}  // namespace tarn::bench
