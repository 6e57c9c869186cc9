#include "net/SendPump.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>
#include <vector>

#include "net/SendQueue.h"

namespace tarn {
namespace {

// How often queues with frames waiting are asked whether one is overdue.
constexpr std::chrono::milliseconds kOverdueCheck{100};
// The epoll data of the wake-up descriptor; queues' ids start at 1.
constexpr std::uint64_t kWakeId = 0;

int Checked(int result, const char* what) {
  if (result < 0) throw std::system_error(errno, std::generic_category(), what);
  return result;
}

}  // namespace

SendPump::SendPump()
    : epoll_fd_(Checked(::epoll_create1(EPOLL_CLOEXEC), "epoll_create1")),
      wake_fd_(Checked(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK), "eventfd")) {
  epoll_event wake{.events = EPOLLIN, .data = {.u64 = kWakeId}};
  Checked(::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &wake), "epoll_ctl");
  thread_ = std::thread([this] { Run(); });
}

SendPump::~SendPump() {
  {
    MutexLock lock(mutex_);
    stopping_ = true;
  }
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t ignored = ::write(wake_fd_, &one, sizeof one);
  thread_.join();
  ::close(wake_fd_);
  ::close(epoll_fd_);
}

SendPump& SendPump::Process() {
  static SendPump* const pump = new SendPump();  // never freed: see the header
  return *pump;
}

void SendPump::Watch(SendQueue& queue, int fd) {
  MutexLock lock(mutex_);
  epoll_event wanted{.events = EPOLLOUT | EPOLLONESHOT, .data = {.u64 = queue.id()}};
  const bool known = watched_.contains(queue.id());
  // Cannot fail for an open socket; were it to, the overdue check would
  // still end the receiver once its frames stop moving.
  ::epoll_ctl(epoll_fd_, known ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &wanted);
  watched_[queue.id()] = &queue;
  waiting_[queue.id()] = ++watches_;
  const std::uint64_t one = 1;
  if (waiting_.size() == 1) {
    // The wait may have no time-out yet: let it take up the overdue checks.
    [[maybe_unused]] const ssize_t ignored = ::write(wake_fd_, &one, sizeof one);
  }
}

void SendPump::Forget(SendQueue& queue, int fd) {
  std::unique_lock lock(mutex_.native());
  if (watched_.erase(queue.id()) == 0) return;
  waiting_.erase(queue.id());
  ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
  if (thread_.get_id() == std::this_thread::get_id()) return;  // not calling it: this thread is here
  idle_.wait(lock, [&]() NO_THREAD_SAFETY_ANALYSIS { return busy_ != queue.id(); });
}

void SendPump::WaitForCurrentVisit() {
  std::unique_lock lock(mutex_.native());
  const std::uint64_t current = busy_;
  idle_.wait(lock, [&]() NO_THREAD_SAFETY_ANALYSIS { return busy_ != current || current == 0; });
}

std::size_t SendPump::Watched() const {
  MutexLock lock(mutex_);
  return waiting_.size();
}

template <class Visitor>
void SendPump::Visit(std::uint64_t id, Visitor&& visit) {
  SendQueue* queue = nullptr;
  std::uint64_t watch = 0;  // the Watch that made it wait, if any
  {
    MutexLock lock(mutex_);
    const auto found = watched_.find(id);
    if (found == watched_.end()) return;
    queue = found->second;
    busy_ = id;
    if (const auto waiting = waiting_.find(id); waiting != waiting_.end()) watch = waiting->second;
  }
  const bool waiting = visit(*queue);
  MutexLock lock(mutex_);
  busy_ = 0;
  // A queue found empty may have been given frames and watched again
  // meanwhile: then it stays.
  if (const auto entry = waiting_.find(id); !waiting && entry != waiting_.end() && entry->second == watch) {
    waiting_.erase(entry);
  }
  idle_.notify_all();
}

void SendPump::Run() {
  std::vector<epoll_event> events(64);
  auto next_check = std::chrono::steady_clock::now() + kOverdueCheck;
  for (;;) {
    int timeout = -1;
    {
      MutexLock lock(mutex_);
      if (stopping_) return;
      if (!waiting_.empty()) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(next_check - std::chrono::steady_clock::now());
        timeout = static_cast<int>(std::max<std::int64_t>(0, left.count()));
      }
    }
    const int ready = ::epoll_wait(epoll_fd_, events.data(), static_cast<int>(events.size()), timeout);
    for (int i = 0; i < ready; ++i) {
      const std::uint64_t id = events[static_cast<std::size_t>(i)].data.u64;
      if (id == kWakeId) {
        std::uint64_t count = 0;
        [[maybe_unused]] const ssize_t ignored = ::read(wake_fd_, &count, sizeof count);
        continue;
      }
      // Still waiting or not, the overdue check finds out.
      Visit(id, [](SendQueue& queue) {
        queue.OnWritable();
        return true;
      });
    }
    const auto now = std::chrono::steady_clock::now();
    if (now < next_check) continue;
    next_check = now + kOverdueCheck;
    std::vector<std::uint64_t> ids;
    {
      MutexLock lock(mutex_);
      for (const auto& [id, watch] : waiting_) ids.push_back(id);
    }
    for (const std::uint64_t id : ids) {
      Visit(id, [now](SendQueue& queue) { return queue.CheckOverdue(now); });
    }
  }
}

}  // namespace tarn
