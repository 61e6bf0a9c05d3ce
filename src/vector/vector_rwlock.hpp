#pragma once
// The readers-writer lock of a `VectorStore`: any number of searches together, or one change.
//
// Writers go first: once a writer waits, new readers wait behind it. The system's searches run
// back to back from many threads without any lock of their own, and a lock that lets readers
// overtake (as pthread's default rwlock does) would keep an add waiting for as long as they keep
// coming. Meets the SharedMutex requirements used by std::unique_lock and std::shared_lock.

#include <condition_variable>
#include <mutex>

namespace korvel::vector {

class VectorRwLock {
 public:
  void lock() {
    std::unique_lock guard(mutex_);
    ++writers_waiting_;
    writer_turn_.wait(guard, [&] { return !writing_ && readers_ == 0; });
    --writers_waiting_;
    writing_ = true;
  }

  void unlock() {
    {
      std::lock_guard guard(mutex_);
      writing_ = false;
    }
    writer_turn_.notify_one();
    reader_turn_.notify_all();
  }

  void lock_shared() {
    std::unique_lock guard(mutex_);
    reader_turn_.wait(guard, [&] { return !writing_ && writers_waiting_ == 0; });
    ++readers_;
  }

  void unlock_shared() {
    bool last = false;
    {
      std::lock_guard guard(mutex_);
      last = --readers_ == 0;
    }
    if (last) writer_turn_.notify_one();
  }

 private:
  std::mutex mutex_;
  std::condition_variable writer_turn_;
  std::condition_variable reader_turn_;
  int readers_ = 0;
  int writers_waiting_ = 0;
  bool writing_ = false;
};

}  // namespace korvel::vector
