#pragma once
// The interpreter's lock, let go around work that touches no Python object and taken back after
// it, in the form every binding uses in place of pybind11's gil_scoped_release and
// gil_scoped_acquire.
//
//   {
//     korvel::bind::WithoutGil nogil;
//     recalled = search::sparse_recall(*db, q);
//   }
//   korvel::bind::WithGil gil;  // in code that such work calls back
//
// When a program ends while another thread is inside such work, CPython 3.13 ends that thread as
// it asks for the lock back, with pthread_exit. Its forced unwind would cross a noexcept frame (a
// guard's destructor, the interrupt check) and abort the whole process at exit. These guards
// park such a thread for good instead, as later CPythons do themselves: the process then exits
// as it would have without our call.

#include <pybind11/pybind11.h>

namespace korvel::bind {

// Blocks the calling thread for good; for a thread that the interpreter has ended.
[[noreturn]] void park_for_good() noexcept;

class WithoutGil {
 public:
  WithoutGil() : state_(PyEval_SaveThread()) {}
  ~WithoutGil();
  WithoutGil(const WithoutGil&) = delete;
  WithoutGil& operator=(const WithoutGil&) = delete;

 private:
  PyThreadState* state_;
};

// Safe whether or not the thread holds the lock already.
class WithGil {
 public:
  WithGil();
  ~WithGil();
  WithGil(const WithGil&) = delete;
  WithGil& operator=(const WithGil&) = delete;

 private:
  PyGILState_STATE state_;
};

}  // namespace korvel::bind
