#pragma once
// Python's threading.Lock and threading.RLock interfaces over a lock of the core, so that C++
// code takes the very lock that Python code sees as a module attribute.
//
//   using ReadLock = korvel::bind::HostLock<korvel::store::RLock>;     // re-entrant: RLock's rules
//   korvel::bind::bind_lock<korvel::store::RLock>(m, "RLock", "The store's re-entrant reader lock.");
//   m.attr("READ_LOCK") = ReadLock();
//
//   // Natively when the attribute still holds our lock, through `with` when a host replaced it:
//   korvel::bind::holding<WriteLockCore>(SelfModule<"...">::attr<"_WRITE_LOCK">(), [&] {
//     return do_the_write();    // returns a py::object
//   });
//
// A core lock offers try_acquire(), acquire() (waits as long as it takes), acquire_for(seconds)
// and release() (false when the caller may not release it); a re-entrant one also
// owned_by_caller(), a plain one locked(). Waits always happen with the GIL released; on the main
// thread they run the pending signal handlers, as Python's locks do, and give up on an error.

#include <pybind11/pybind11.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <concepts>
#include <memory>

#include "common/bound_type.hpp"
#include "common/call.hpp"
#include "common/errors.hpp"
#include "common/gil.hpp"
#include "common/host_signals.hpp"

namespace korvel::bind {

template <class L>
concept CoreLock = requires(L& lock, std::chrono::duration<double> timeout) {
  { lock.try_acquire() } -> std::same_as<bool>;
  lock.acquire();
  { lock.acquire_for(timeout) } -> std::same_as<bool>;
  { lock.release() } -> std::same_as<bool>;
};

template <class L>
concept ReentrantLock = CoreLock<L> && requires(L& lock) {
  { lock.owned_by_caller() } -> std::same_as<bool>;
};

// _thread.TIMEOUT_MAX, read when the first lock type is bound.
inline double g_lock_timeout_max = 0;

template <CoreLock Core>
class HostLock {
  // How often a wait on the main thread runs the signal handlers that came due.
  static constexpr std::chrono::duration<double> kSignalsEvery{0.05};

 public:
  Core& core() { return *core_; }

  // acquire(blocking=True, timeout=-1) with the argument rules of Python's locks.
  bool acquire(bool blocking, double timeout) {
    if (!blocking && timeout != -1) raise_error(PyExc_ValueError, "can't specify a timeout for a non-blocking call");
    if (timeout < 0 && timeout != -1) raise_error(PyExc_ValueError, "timeout value must be a non-negative number");
    if (std::isnan(timeout)) raise_error(PyExc_ValueError, "Invalid value NaN (not a number)");
    if (timeout > g_lock_timeout_max) raise_error(PyExc_OverflowError, "timeout value is too large");
    if (core_->try_acquire()) return true;
    if (!blocking) return false;
    if (!on_main_thread()) {
      WithoutGil nogil;
      if (timeout == -1) {
        core_->acquire();
        return true;
      }
      return core_->acquire_for(std::chrono::duration<double>(timeout));
    }
    // Python runs signal handlers on the main thread only, and its own locks run them while they
    // wait there: a handler that raises (Ctrl-C's) ends the wait with its error and without the
    // lock, never after the lock was taken, where an acquire() before a `try` would keep it.
    std::chrono::duration<double> left(timeout);
    for (;;) {
      const auto slice = timeout == -1 ? kSignalsEvery : std::min(left, kSignalsEvery);
      const auto start = std::chrono::steady_clock::now();
      bool taken;
      {
        WithoutGil nogil;
        taken = core_->acquire_for(slice);
      }
      if (taken) return true;
      if (timeout != -1) {
        left -= std::chrono::steady_clock::now() - start;
        if (left <= std::chrono::duration<double>::zero()) return false;
      }
      if (PyErr_CheckSignals() != 0) throw pybind11::error_already_set();
    }
  }

  void release() {
    if (core_->release()) return;
    raise_error(PyExc_RuntimeError, ReentrantLock<Core> ? "cannot release un-acquired lock" : "release unlocked lock");
  }

 private:
  // Shared, so that a copy of the Python object (pybind11 copies on return) is the same lock.
  std::shared_ptr<Core> core_ = std::make_shared<Core>();
};

// Registers HostLock<Core> as the Python class `name` of `m`: acquire, release, the `with`
// protocol, and locked() for a plain lock or _is_owned() for a re-entrant one.
template <CoreLock Core>
pybind11::class_<HostLock<Core>> bind_lock(pybind11::module_& m, const char* name, const char* doc) {
  namespace py = pybind11;
  g_lock_timeout_max = module_attr("_thread", "TIMEOUT_MAX").cast<double>();
  using Lock = HostLock<Core>;
  py::class_<Lock> type(m, name, doc);
  type.def(py::init<>())
      .def("acquire", &Lock::acquire, py::arg("blocking") = true, py::arg("timeout") = -1.0)
      .def("release", &Lock::release)
      .def("__enter__", [](Lock& l) { return l.acquire(true, -1); })
      .def("__exit__", [](Lock& l, py::handle, py::handle, py::handle) {
        l.release();
        return false;
      });
  if constexpr (ReentrantLock<Core>)
    type.def("_is_owned", [](Lock& l) { return l.core().owned_by_caller(); });
  else
    type.def("locked", [](Lock& l) { return l.core().locked(); });
  return type;
}

// Runs `body` (returning a py::object) holding `lock`: natively when it is a HostLock<Core>
// itself, through Python's `with` (with_scope) when a host replaced it by another lock, a proxy
// of ours or a subclass of ours included (whose __enter__ and __exit__ may log, trace or lock).
template <CoreLock Core, class Body>
pybind11::object holding(pybind11::handle lock, Body&& body) {
  if (!is_bound_instance<HostLock<Core>>(lock, false)) return with_scope(lock, std::forward<Body>(body));
  HostLock<Core>& native = lock.cast<HostLock<Core>&>();
  native.acquire(true, -1);
  struct Release {
    Core& core;
    ~Release() { core.release(); }
  } release{native.core()};
  return body();
}

}  // namespace korvel::bind
