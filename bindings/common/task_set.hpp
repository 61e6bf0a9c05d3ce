#pragma once
// Several awaitables running at once on the running event loop, each under a key of its
// caller, taken back one at a time in the order they finish: for a Coro (coro.hpp) that keeps
// some operations in flight and handles each as it ends, as asyncio.wait(FIRST_COMPLETED) would
// without a new set at every wait.
//
//   korvel::bind::TaskSet tasks;
//   tasks.start(i, call(parse, {raw}));           // a coroutine runs at once, up to its first wait
//   while (...) {
//     if (py::object wait = tasks.wait()) co_await std::move(wait);
//     auto [i, task] = tasks.take();               // the one that finished first
//     py::object value = call(task.attr("result"), {});  // its result, or its error raised
//   }
//
// Keys are small indexes (the set keeps a slot for each key up to the largest); a key may be
// used again once its task was taken or cancelled.
//
// A Coro that ends with an error cancels what is still running (cancel, cancel_all; dropping
// the set cancels the rest too) and does not wait for it. The errors of tasks it never takes,
// whether they ended before the cancellation or answered it with an error, are retrieved and
// dropped: asyncio does not log them as never retrieved, and only the error the caller raised
// reaches its own caller.
//
// A set belongs to one coroutine: every call, and the tasks' done callback, runs on the event
// loop's thread with the GIL held.

#include <pybind11/pybind11.h>

#include <cstddef>
#include <memory>
#include <vector>

namespace korvel::bind {

class TaskSet {
 public:
  struct Finished {
    std::size_t key;
    pybind11::object task;  // done: result() returns its value or raises its error
  };

  TaskSet();
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;
  ~TaskSet();  // cancel_all()

  // Starts `awaitable` under `key`, which no running task holds: a coroutine as a task of the
  // running loop that runs at once up to its first wait, as it would when awaited in place; any
  // other awaitable as asyncio.ensure_future wraps it.
  void start(std::size_t key, pybind11::object awaitable);

  // A future to await until the next task finishes; a null object when one has finished
  // already, so that an awaitable that never waited costs no turn of the event loop.
  pybind11::object wait();

  // The task not yet taken that finished first. Only after wait() gave a null object or its
  // future completed.
  Finished take();

  // Cancels the task under `key` unless it was taken; it is never taken after this.
  void cancel(std::size_t key) noexcept;
  void cancel_all() noexcept;  // every task not yet taken, in key order

 private:
  struct Ended;

  pybind11::handle on_done();

  std::vector<pybind11::object> tasks_;  // by key; null once taken or cancelled
  std::shared_ptr<Ended> ended_;         // shared with the done callback, which may outlive the set
  pybind11::object on_done_;             // made at the first task that has to wait
};

}  // namespace korvel::bind
