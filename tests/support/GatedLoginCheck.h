// A login check for tests of the turns in which checks are verified: the
// real user store, except the id "gate", whose check holds its turn (and its
// worker) until the test opens the gate, and then fails. Records the ids in
// the order they were looked up, so that a test can read the order of turns.
//
// Thread safety: the check is called from the relay's peer threads, the
// other functions from the test's; one lock guards the record.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "Patience.h"
#include "UserStore.h"

namespace tarn::test {

class GatedLoginCheck {
 public:
  // `store` must outlive every check.
  explicit GatedLoginCheck(UserStore& store) : store_(store) {}

  // The relay's login check.
  bool Check(const std::string& id, const std::string& password) {
    std::unique_lock lock(mutex_);
    order_.push_back(id);
    if (id != "gate") {
      lock.unlock();
      return store_.CheckLogin(id, password);
    }
    gate_entered_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return gate_open_; });
    return false;
  }
  // Waits until a "gate" check holds its turn; false when none came within
  // kPatience.
  bool WaitForGate() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kPatience, [this] { return gate_entered_; });
  }
  void Open() {
    std::lock_guard lock(mutex_);
    gate_open_ = true;
    changed_.notify_all();
  }
  // The ids looked up so far, in order.
  std::vector<std::string> Order() {
    std::lock_guard lock(mutex_);
    return order_;
  }
  // Forgets the order and shuts the gate again (between runs of a test).
  void Reset() {
    std::lock_guard lock(mutex_);
    order_.clear();
    gate_entered_ = gate_open_ = false;
  }

 private:
  UserStore& store_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> order_;
  bool gate_entered_ = false;
  bool gate_open_ = false;
};

}  // namespace tarn::test
