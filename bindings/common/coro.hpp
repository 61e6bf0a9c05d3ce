#pragma once
// C++20 coroutines that Python awaits as coroutines, and the sync-over-async bridge.
//
//   korvel::bind::Coro fetch(py::object client, py::object messages) {   // parameters by value:
//     py::object pending = call(client.attr("chat"), {messages});         // the frame outlives the call
//     py::object reply = co_await pending;  // (a braced list cannot live across a co_await)
//     co_return reply.attr("content");
//   }
//   m.def("fetch", [](py::object c, py::object m) { return fetch(c, m).named("fetch"); });
//
// From Python, `fetch(...)` returns an object with `__await__`, `send`, `throw` and `close`,
// registered as a collections.abc.Coroutine, so `await`, asyncio.run, asyncio.gather and
// asyncio.create_task take it like a native coroutine. Inside, `co_await` takes any Python
// awaitable (a coroutine, a Future, asyncio.to_thread(...), another Coro) and returns its
// result or throws its exception as py::error_already_set. An exception that leaves the body
// reaches the awaiting Python code with its own class (C++ exceptions go through pybind11's
// translators). A cancellation thrown in by the event loop is thrown into the awaited object
// first and then, as py::error_already_set holding CancelledError, at the co_await, so RAII
// and catch blocks of the body run; closing a suspended coroutine does the same with
// GeneratorExit.
//
//   py::object value = korvel::bind::run_sync(awaitable);
//
// runs one awaitable to completion on a new event loop, for synchronous entry points; it
// refuses with RuntimeError when the calling thread is already running an event loop.
//
// Everything here runs with the GIL held; the body runs inside the event loop's thread, so a
// blocking call in it must be offloaded (co_await asyncio.to_thread(...)).

#include <pybind11/pybind11.h>

#include <coroutine>
#include <exception>
#include <optional>
#include <utility>

namespace korvel::bind {

class Coro {
 public:
  struct promise_type;
  using handle_type = std::coroutine_handle<promise_type>;

  // What a co_await suspended on, and what it is resumed with.
  class Awaiter {
   public:
    explicit Awaiter(pybind11::object iterator) : iterator_(std::move(iterator)) {}
    bool await_ready() const noexcept { return false; }
    void await_suspend(handle_type h) noexcept;
    pybind11::object await_resume();

   private:
    pybind11::object iterator_;
    promise_type* promise_ = nullptr;
  };

  struct promise_type {
    pybind11::object result;
    std::exception_ptr error;
    pybind11::object awaiting;                               // iterator of the pending co_await
    pybind11::object resume_value;                           // its result, or
    std::optional<pybind11::error_already_set> resume_error; // its error

    Coro get_return_object() { return Coro(handle_type::from_promise(*this)); }
    std::suspend_always initial_suspend() noexcept { return {}; }
    std::suspend_always final_suspend() noexcept { return {}; }
    void return_value(pybind11::object value) { result = std::move(value); }
    void unhandled_exception() noexcept { error = std::current_exception(); }
    Awaiter await_transform(pybind11::object awaitable);
    Awaiter await_transform(Coro&& inner);  // another C++ coroutine, awaited as Python would
  };

  Coro(Coro&& other) noexcept : handle_(std::exchange(other.handle_, {})), name_(other.name_) {}
  Coro& operator=(Coro&&) = delete;
  ~Coro() {
    if (handle_) handle_.destroy();
  }

  // The name shown by repr() and asyncio's task repr.
  Coro&& named(const char* qualname) && {
    name_ = qualname;
    return std::move(*this);
  }

  // The Python coroutine object that now owns the frame.
  pybind11::object to_python() &&;

 private:
  explicit Coro(handle_type h) : handle_(h) {}
  handle_type handle_;
  const char* name_ = "coroutine";
};

// Runs `awaitable` to completion on a fresh event loop (asyncio.run) and returns its result.
// Raises RuntimeError, after closing a coroutine it was given, when the calling thread runs an
// event loop.
pybind11::object run_sync(pybind11::object awaitable);

// The iterator that `await awaitable` would drive; TypeError when it is not awaitable.
pybind11::object awaitable_iterator(pybind11::handle awaitable);

}  // namespace korvel::bind

namespace pybind11::detail {

// Lets a bound function return a Coro: Python receives the coroutine object. (pybind11's own way
// to convert a type of one's own; see pybind11_internals.hpp.)
template <>
struct type_caster<korvel::bind::Coro> {
  static constexpr auto name = const_name("collections.abc.Coroutine");
  static handle cast(korvel::bind::Coro&& coro, return_value_policy, handle) {
    return std::move(coro).to_python().release();
  }
  bool load(handle, bool) { return false; }
};

}  // namespace pybind11::detail
