// The one thread that writes what receivers' sockets could not take at once:
// it waits (epoll) until such a socket can take bytes again and lets its
// SendQueue write them, without ever waiting for one socket. Every
// 100 milliseconds while some queue is watched it also asks each of them
// whether its oldest frame is overdue (the send time-out, the lag limit).
//
// Thread safety: every public method is thread safe. The pump's lock is a
// leaf: no queue is called while it is held, and queues call the pump
// outside their own lock.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <thread>

#include "base/Mutex.h"
#include "net/SendQueue.h"

namespace tarn {

class SendPump final : public SendQueueWatcher {
 public:
  // Starts the thread. Throws std::system_error when the system refuses
  // the epoll instance, the wake-up descriptor or the thread.
  SendPump();
  // Stops the thread. Every queue must have been forgotten first; not on the
  // pump's own thread.
  ~SendPump();

  // The pump of the process, made at first use and never destroyed (peers
  // held by room lists may outlive every server).
  static SendPump& Process();
  SendPump(const SendPump&) = delete;
  SendPump& operator=(const SendPump&) = delete;

  // Asks for queue.OnWritable() once the socket `fd` can take bytes, and for
  // its overdue checks until it is forgotten.
  void Watch(SendQueue& queue, int fd) override EXCLUDES(mutex_);
  // Stops watching `queue`: once this returns, the pump no longer calls it
  // (it waits while the pump is calling it). Not on the pump's own thread.
  void Forget(SendQueue& queue, int fd) EXCLUDES(mutex_);

  // Returns once the pump is done with the queue it is writing or checking
  // now, if any: after every queue of a server has been closed, no frame of
  // theirs is freed by the pump later. Not on the pump's own thread.
  void WaitForCurrentVisit() EXCLUDES(mutex_);

  // Queues that may hold frames now.
  std::size_t Watched() const EXCLUDES(mutex_);

 private:
  void Run();
  // Calls `visit` on the queue with this id, if it is still watched, with
  // the lock released and the queue marked busy so that Forget waits.
  // `visit` returns whether the queue may still hold frames.
  template <class Visitor>
  void Visit(std::uint64_t id, Visitor&& visit) EXCLUDES(mutex_);

  const int epoll_fd_;
  const int wake_fd_;  // an eventfd that ends the wait, for the stop
  mutable Mutex mutex_;
  std::condition_variable idle_;  // busy_ cleared
  // Every queue that has needed the pump, until it is forgotten; and those
  // of them that may still hold frames (for the overdue checks).
  std::map<std::uint64_t, SendQueue*> watched_ GUARDED_BY(mutex_);
  // Each with the number of the Watch that put it there: an overdue check
  // that found a queue empty takes it off only if no Watch came since.
  std::map<std::uint64_t, std::uint64_t> waiting_ GUARDED_BY(mutex_);
  std::uint64_t watches_ GUARDED_BY(mutex_) = 0;
  std::uint64_t busy_ GUARDED_BY(mutex_) = 0;  // the id being called now (0: none)
  bool stopping_ GUARDED_BY(mutex_) = false;
  std::thread thread_;
};

}  // namespace tarn
