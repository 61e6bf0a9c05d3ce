#pragma once
// The lock that serialises the write phases of episode storing in the process: a plain,
// non-recursive lock with the semantics of the host's threading.Lock (any thread may release
// it, not only the one that took it).
//
// Thread safety: every operation may be called from any thread at any time. Waiting callers
// block on a condition variable; a binding must release the host's interpreter lock before
// calling acquire() or acquire_for() so that the holder can make progress.

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "base/deadline_wait.hpp"

namespace korvel::conversation {

class WriteLock {
 public:
  bool try_acquire() {
    std::lock_guard guard(mutex_);
    if (locked_) return false;
    locked_ = true;
    return true;
  }

  void acquire() {
    std::unique_lock guard(mutex_);
    freed_.wait(guard, [this] { return !locked_; });
    locked_ = true;
  }

  // False when the lock stayed taken for the whole of `timeout`.
  bool acquire_for(std::chrono::duration<double> timeout) {
    std::unique_lock guard(mutex_);
    if (!wait_at_most(freed_, guard, timeout, [this] { return !locked_; })) return false;
    locked_ = true;
    return true;
  }

  // False (and nothing changes) when the lock was not taken.
  bool release() {
    {
      std::lock_guard guard(mutex_);
      if (!locked_) return false;
      locked_ = false;
    }
    freed_.notify_one();
    return true;
  }

  bool locked() {
    std::lock_guard guard(mutex_);
    return locked_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable freed_;
  bool locked_ = false;
};

}  // namespace korvel::conversation
