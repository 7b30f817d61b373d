#pragma once

#include <chrono>

#include "pkgs/threads/mutex.h"

namespace threads {

// A one-shot signal: starts unset, is set once (later sets change
// nothing), and wakes every thread waiting for it.
class OneShot {
 public:
  void set() EXCLUDES(mu_) {
    {
      MutexLock lock(mu_);
      set_ = true;
    }
    cv_.notifyAll();
  }
  bool isSet() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return set_;
  }
  void wait() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    while (!set_) cv_.wait(mu_);
  }
  // Waits for d or until set, which cuts a back-off short; true when set.
  bool waitFor(std::chrono::milliseconds d) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    const auto deadline = std::chrono::steady_clock::now() + d;
    while (!set_ && cv_.waitUntil(mu_, deadline)) {
    }
    return set_;
  }

 private:
  Mutex mu_;
  CondVar cv_;
  bool set_ GUARDED_BY(mu_) = false;
};

}  // namespace threads
