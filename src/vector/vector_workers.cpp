/*
 * Runs a search's slices on the calling thread and on a process-wide pool of helper threads.
 * run_slices wraps the body in a shared Job, puts it in the Workers queue, works through it
 * itself, then withdraws it and waits until every slice has reported done. Idle helpers take the
 * Job from the front of the queue and claim slices through its atomic counter, so a helper that
 * arrives late finds nothing left. workers() builds a new pool whenever the process id changes.
 */
#include "vector/vector_workers.hpp"

#include <omp.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace korvel::vector {

namespace {

struct Job {
  Job(std::size_t n, std::size_t helpers, const std::function<void(std::size_t)>& f)
      : slices(n), helpers_wanted(helpers), body(f) {}

  // Takes and runs slices until none is left.
  void work() {
    // Each thread claims a distinct index with fetch_add. An index at or past slices means every
    // slice is claimed, though other threads may still be running theirs.
    for (std::size_t s; (s = next.fetch_add(1)) < slices;) {
      try {
        body(s);
      } catch (...) {
        std::lock_guard guard(mutex);
        if (!error) error = std::current_exception();
      }
      // Only the thread that finishes the last slice notifies. It holds the job's mutex so the
      // waiter in run_slices, which tests done under that same mutex, cannot miss the wakeup.
      if (done.fetch_add(1) + 1 == slices) {
        std::lock_guard guard(mutex);
        finished.notify_all();
      }
    }
  }

  const std::size_t slices;
  std::size_t helpers_wanted;  // guarded by the pool's mutex
  const std::function<void(std::size_t)>& body;
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> done{0};
  std::mutex mutex;
  std::condition_variable finished;
  std::exception_ptr error;
};

class Workers {
 public:
  explicit Workers(std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) threads_.emplace_back([this] { loop(); });
  }

  ~Workers() {
    {
      std::lock_guard guard(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    for (auto& t : threads_) t.join();
  }

  std::size_t size() const { return threads_.size(); }

  void offer(const std::shared_ptr<Job>& job) {
    const bool one = job->helpers_wanted == 1;
    {
      std::lock_guard guard(mutex_);
      queue_.push_back(job);
    }
    if (one) {
      wake_.notify_one();
    } else {
      wake_.notify_all();
    }
  }

  void withdraw(const std::shared_ptr<Job>& job) {
    std::lock_guard guard(mutex_);
    queue_.erase(std::remove(queue_.begin(), queue_.end(), job), queue_.end());
  }

 private:
  void loop() {
    for (;;) {
      std::shared_ptr<Job> job;
      {
        std::unique_lock guard(mutex_);
        wake_.wait(guard, [&] { return stop_ || !queue_.empty(); });
        if (stop_) return;
        job = queue_.front();
        // The job stays at the front while more helpers are wanted and slices remain. With
        // helpers_wanted 2, the first helper leaves it there for a second one.
        if (--job->helpers_wanted == 0 || job->next.load() >= job->slices) queue_.pop_front();
      }
      job->work();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::shared_ptr<Job>> queue_;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

Workers& workers() {
  // Threads do not survive fork(): a child process starts a set of its own.
  static std::mutex guard;
  static Workers* current = nullptr;
  static pid_t owner = 0;
  std::lock_guard lock(guard);
  if (!current || owner != ::getpid()) {
    // Never destroyed: helpers may still be waking when the process exits.
    current = new Workers(search_threads() - 1);
    owner = ::getpid();
  }
  return *current;
}

}  // namespace

std::size_t search_threads() {
  return static_cast<std::size_t>(std::max(1, omp_get_max_threads()));
}

void run_slices(std::size_t slices, std::size_t helpers, const std::function<void(std::size_t)>& body) {
  if (slices == 0) return;
  Workers& pool = workers();
  // The caller works too, so at most slices-1 helpers are useful. Asking for 8 with 3 slices and a
  // pool of 7 gives 2.
  helpers = std::min({helpers, pool.size(), slices - 1});
  if (helpers == 0) {
    for (std::size_t s = 0; s < slices; ++s) body(s);
    return;
  }
  auto job = std::make_shared<Job>(slices, helpers, body);
  pool.offer(job);
  job->work();
  pool.withdraw(job);
  {
    std::unique_lock guard(job->mutex);
    // Withdrawing only stops new helpers. One that already holds the job may still be inside body,
    // which Job keeps by reference, so the caller waits for the done count before returning.
    job->finished.wait(guard, [&] { return job->done.load() == job->slices; });
  }
  if (job->error) std::rethrow_exception(job->error);
}

}  // namespace korvel::vector
