#pragma once
// The re-entrant lock behind the store's READ_LOCK and the native connection's own lock: the
// thread that holds it may take it again and must release it as often.
//
// Any thread may call any member; waiting never holds anything but the internal mutex, so a
// caller that dropped the interpreter's lock before waiting cannot deadlock with it.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/deadline_wait.hpp"

namespace korvel::store {

class RLock {
 public:
  bool try_acquire() {
    std::lock_guard guard(mutex_);
    return take_if_free();
  }

  void acquire() {
    std::unique_lock guard(mutex_);
    if (take_if_free()) return;
    released_.wait(guard, [&] { return count_ == 0; });
    take_if_free();
  }

  // False when another thread held it for the whole of `timeout`.
  bool acquire_for(std::chrono::duration<double> timeout) {
    std::unique_lock guard(mutex_);
    if (take_if_free()) return true;
    if (!wait_at_most(released_, guard, timeout, [&] { return count_ == 0; })) return false;
    return take_if_free();
  }

  // False (and nothing changes) when the calling thread does not hold it.
  bool release() {
    {
      std::lock_guard guard(mutex_);
      if (count_ == 0 || owner_ != std::this_thread::get_id()) return false;
      if (--count_ > 0) return true;
      owner_ = {};
    }
    released_.notify_one();
    return true;
  }

  bool owned_by_caller() {
    std::lock_guard guard(mutex_);
    return count_ > 0 && owner_ == std::this_thread::get_id();
  }

 private:
  // Takes the lock when it is free or already the caller's; the mutex is held.
  bool take_if_free() {
    const auto me = std::this_thread::get_id();
    if (count_ > 0 && owner_ != me) return false;
    owner_ = me;
    ++count_;
    return true;
  }

  std::mutex mutex_;
  std::condition_variable released_;
  std::thread::id owner_;
  unsigned long count_ = 0;
};

}  // namespace korvel::store
