/*
 * Tests RLock as a reentrant lock. The holding thread may take it again through each acquire call
 * and must release it as many times. Another thread can neither take nor release it until the
 * holder lets go. A timeout too large for the clock must still wait for the release rather than
 * fail.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "store/rlock.hpp"

namespace korvel::store {
namespace {

using std::chrono::duration;

TEST(RLock, TheHolderTakesItAgainAndReleasesAsOften) {
  RLock lock;
  EXPECT_TRUE(lock.try_acquire());
  EXPECT_TRUE(lock.acquire_for(duration<double>(0)));
  lock.acquire();
  EXPECT_TRUE(lock.owned_by_caller());
  // Three acquisitions, so exactly three releases succeed.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(lock.release());
  EXPECT_FALSE(lock.owned_by_caller());
  EXPECT_FALSE(lock.release()) << "released once more than taken";
}

TEST(RLock, OtherThreadsWaitAndMayNotRelease) {
  RLock lock;
  lock.acquire();
  bool taken = true, released = true, waited = false;
  std::promise<void> checked;
  std::thread other([&] {
    taken = lock.try_acquire() || lock.acquire_for(duration<double>(0.01));
    released = lock.release();
    checked.set_value();
    waited = lock.acquire_for(duration<double>(10));
    lock.release();
  });
  // The main thread releases only after the other thread has failed to take and release, so the
  // 10-second wait is what gets the lock.
  checked.get_future().wait();
  EXPECT_TRUE(lock.release());
  other.join();
  EXPECT_FALSE(taken);
  EXPECT_FALSE(released);
  EXPECT_TRUE(waited);
}

TEST(RLock, ATimeoutBeyondTheClockWaitsForTheRelease) {
  RLock lock;
  lock.acquire();
  bool waited = false;
  std::thread other([&] {
    // 1e300 seconds is far beyond what a steady_clock duration can hold.
    waited = lock.acquire_for(duration<double>(1e300));
    lock.release();
  });
  // Gives the other thread time to be waiting when the release comes.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  lock.release();
  other.join();
  EXPECT_TRUE(waited);
}

}  // namespace
}  // namespace korvel::store
