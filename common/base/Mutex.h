// A std::mutex that clang's thread-safety analysis understands, and its
// scoped guard. Use these for every lock that guards annotated fields.
#pragma once

#include <condition_variable>
#include <mutex>

#include "base/ThreadAnnotations.h"

namespace tarn {

class CAPABILITY("mutex") Mutex {
 public:
  void Lock() ACQUIRE() { mutex_.lock(); }
  void Unlock() RELEASE() { mutex_.unlock(); }
  // For condition variables only.
  std::mutex& native() { return mutex_; }

 private:
  std::mutex mutex_;
};

// Holds a Mutex for the lifetime of the guard. Always give it a name:
// `MutexLock lock(mutex_);`, never an unnamed temporary.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.Lock(); }
  ~MutexLock() RELEASE() { mutex_.Unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mutex_;
};

}  // namespace tarn
