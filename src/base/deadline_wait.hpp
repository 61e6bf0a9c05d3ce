#pragma once
// The bounded wait of the core's locks, written once: a lock's acquire_for(timeout) waits on its
// condition variable until the lock is free or the timeout has passed.

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace korvel {

// Waits on `cv` (with `guard` locked) until `ready()` holds, at most `timeout`; false when it
// still does not. A timeout whose deadline lies beyond the steady clock's range (a host's "wait
// for ever" spelled as a huge number) waits as long as it takes: the deadline would wrap around
// into the past.
template <class Ready>
bool wait_at_most(std::condition_variable& cv, std::unique_lock<std::mutex>& guard,
                  std::chrono::duration<double> timeout, Ready ready) {
  using Clock = std::chrono::steady_clock;
  const auto now = Clock::now();
  if (!(timeout < std::chrono::duration<double>(Clock::time_point::max() - now))) {
    cv.wait(guard, ready);
    return true;
  }
  return cv.wait_until(guard, now + std::chrono::duration_cast<Clock::duration>(timeout), ready);
}

}  // namespace korvel
