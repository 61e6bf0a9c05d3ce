#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

namespace korvel::store {

// A re-entrant lock: the thread that holds it may take it again and must release it as often.
// Any thread may call any member; waiting never holds anything but the internal mutex, so a
// caller that dropped the host interpreter's lock before waiting cannot deadlock with it.
class RecursiveLock {
 public:
  // Takes the lock, waiting at most `timeout` (forever when absent). False when it timed out.
  bool acquire(std::optional<std::chrono::duration<double>> timeout = std::nullopt) {
    auto me = std::this_thread::get_id();
    std::unique_lock guard(mutex_);
    if (count_ > 0 && owner_ == me) {
      ++count_;
      return true;
    }
    auto free = [&] { return count_ == 0; };
    using Clock = std::chrono::steady_clock;
    auto now = Clock::now();
    if (!timeout || *timeout >= std::chrono::duration<double>(Clock::time_point::max() - now)) {
      // A deadline past the clock's range would wrap around into the past.
      released_.wait(guard, free);
    } else if (!released_.wait_until(
                   guard, now + std::chrono::duration_cast<Clock::duration>(*timeout), free)) {
      return false;
    }
    owner_ = me;
    count_ = 1;
    return true;
  }

  bool try_acquire() { return acquire(std::chrono::duration<double>(0)); }

  void release() {
    std::lock_guard guard(mutex_);
    if (count_ == 0 || owner_ != std::this_thread::get_id())
      throw std::logic_error("cannot release un-acquired lock");
    if (--count_ == 0) {
      owner_ = {};
      released_.notify_one();
    }
  }

  bool owned_by_caller() {
    std::lock_guard guard(mutex_);
    return count_ > 0 && owner_ == std::this_thread::get_id();
  }

 private:
  std::mutex mutex_;
  std::condition_variable released_;
  std::thread::id owner_;
  unsigned long count_ = 0;
};

}  // namespace korvel::store
