#include "common/task_set.hpp"

#include <algorithm>
#include <cassert>
#include <deque>
#include <utility>

#include "common/call.hpp"
#include "common/module_attr.hpp"

namespace py = pybind11;

namespace korvel::bind {

// Tasks that have ended, in the order they ended; `waiter`, when set, is the future the
// coroutine sleeps on.
struct TaskSet::Ended {
  py::dict key_of;  // task -> its key, for the tasks whose end the done callback reports
  std::deque<std::size_t> keys;
  py::object waiter;
};

namespace {

py::object start_task(py::object awaitable) {
  py::module_ asyncio = module_named(interned<"asyncio">());
  if (!truthy(call(asyncio.attr(interned<"iscoroutine">()), {awaitable})))
    return call(asyncio.attr(interned<"ensure_future">()), {awaitable});
  py::object loop = call(asyncio.attr(interned<"get_running_loop">()), {});
  return call(asyncio.attr(interned<"Task">()), {awaitable}, kw_names<"loop", "eager_start">(), {loop, py::bool_(true)});
}

}  // namespace

TaskSet::TaskSet() : ended_(std::make_shared<Ended>()) {}

TaskSet::~TaskSet() { cancel_all(); }

// The done callback of every task of the set that had to wait.
py::handle TaskSet::on_done() {
  if (on_done_) return on_done_;
  on_done_ = py::cpp_function([ended = ended_](py::handle task) {
    // Retrieved here, so that an error left behind by a coroutine that ended first is not
    // reported again as never retrieved.
    if (!truthy(call(task.attr(interned<"cancelled">()), {}))) call(task.attr(interned<"exception">()), {});
    PyObject* key = nullptr;
    const int found = PyDict_Pop(ended->key_of.ptr(), task.ptr(), &key);
    if (found < 0) throw py::error_already_set();
    if (found == 0) return;  // cancelled
    ended->keys.push_back(steal(key).cast<std::size_t>());
    if (ended->waiter && !truthy(call(ended->waiter.attr(interned<"done">()), {})))
      call(ended->waiter.attr(interned<"set_result">()), {py::none()});
  });
  return on_done_;
}

void TaskSet::start(std::size_t key, py::object awaitable) {
  py::object task = start_task(std::move(awaitable));
  if (key >= tasks_.size()) tasks_.resize(key + 1);
  assert(!tasks_[key]);
  tasks_[key] = task;
  if (truthy(call(task.attr(interned<"done">()), {}))) {
    ended_->keys.push_back(key);
    return;
  }
  if (PyDict_SetItem(ended_->key_of.ptr(), task.ptr(), py::int_(key).ptr()) != 0) throw py::error_already_set();
  call(task.attr(interned<"add_done_callback">()), {on_done()});
}

py::object TaskSet::wait() {
  if (!ended_->keys.empty()) return {};
  py::object loop = call(module_named(interned<"asyncio">()).attr(interned<"get_running_loop">()), {});
  ended_->waiter = call(loop.attr(interned<"create_future">()), {});
  return ended_->waiter;
}

TaskSet::Finished TaskSet::take() {
  assert(!ended_->keys.empty());
  const std::size_t key = ended_->keys.front();
  ended_->keys.pop_front();
  return {key, std::move(tasks_[key])};
}

void TaskSet::cancel(std::size_t key) noexcept {
  if (key >= tasks_.size() || !tasks_[key]) return;
  py::object task = std::move(tasks_[key]);
  std::erase(ended_->keys, key);
  try {
    if (PyDict_Pop(ended_->key_of.ptr(), task.ptr(), nullptr) < 0) throw py::error_already_set();
    // A task that has ended already keeps its error to itself: it is retrieved, not reported.
    if (!truthy(call(task.attr(interned<"cancel">()), {})) && !truthy(call(task.attr(interned<"cancelled">()), {})))
      call(task.attr(interned<"exception">()), {});
  } catch (py::error_already_set&) {
    // A task that cannot be cancelled finishes on its own; its caller is on its way out.
  }
}

void TaskSet::cancel_all() noexcept {
  for (std::size_t key = 0; key < tasks_.size(); ++key) cancel(key);
}

}  // namespace korvel::bind
