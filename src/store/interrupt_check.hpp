#pragma once
// How a long query on this library's connection learns that its caller wants it stopped, and
// what happens once it has stopped: a host gives it a pending Ctrl-C this way.
//
// The two halves run at different times on purpose. `requested` runs inside the statement, with
// the connection's lock held, so it may only look at a flag: anything of the caller's that ran
// there (a signal handler, a finalizer) could want the connection and wait for itself. It is also
// asked while the statement waits for another thread's to end. `respond` runs after the
// statement has unwound (or its wait was given up) and the lock is free, where the caller's own
// code may do anything, the connection included.

#include <chrono>
#include <cstddef>
#include <exception>

namespace korvel::store {

class InterruptCheck {
 public:
  virtual ~InterruptCheck() = default;

  // Whether the statement should stop. Asked on the thread that runs the statement, with the
  // connection's lock held or while it waits for it: it must not run any code that could use the
  // connection.
  virtual bool requested() noexcept = 0;

  // Asked once a statement that `requested` stopped has unwound, with no lock held: the error to
  // end the call with, or null when the caller wants the statement to go on (it then waits, or
  // runs again from its start).
  virtual std::exception_ptr respond() = 0;

  // How long a statement runs (or waits) before `requested` is first asked, and then at least
  // between two asks: a statement that ends sooner never asks.
  virtual std::chrono::steady_clock::duration interval() const { return std::chrono::milliseconds(50); }
};

// When long work asks an InterruptCheck: once its interval has passed since the work began, then
// at most once an interval, so that work that ends sooner never asks. A null check is never
// asked. Shared by a running statement (InterruptWatch) and the library's own work (InterruptPoll).
class InterruptPacing {
 public:
  explicit InterruptPacing(InterruptCheck* check)
      : check_(check), next_(check ? Clock::now() + check->interval() : Clock::time_point{}) {}

  // Whether the check asks for a stop; false, without asking it, until the next ask is due.
  bool stop_requested() {
    if (check_ == nullptr || Clock::now() < next_) return false;
    const bool stop = check_->requested();
    next_ = Clock::now() + check_->interval();
    return stop;
  }

 private:
  using Clock = std::chrono::steady_clock;
  InterruptCheck* check_;
  Clock::time_point next_;
};

// Asks an InterruptCheck during long work of the library's own that holds no lock and no
// statement (preparing a question of a million words): `step` counts units of work and reads the
// clock only every kUnits of them, so that short work costs nothing, and asks as InterruptPacing
// says. A stop is answered at once, where the work is: the response's error is thrown, and the
// work goes on when there is none. A null check is never asked.
class InterruptPoll {
 public:
  explicit InterruptPoll(InterruptCheck* check) : check_(check), pacing_(check) {}

  void step(std::size_t units = 1) {
    if (check_ == nullptr) return;
    units_ += units;
    if (units_ < kUnits) return;
    units_ = 0;
    if (!pacing_.stop_requested()) return;
    if (std::exception_ptr reason = check_->respond()) std::rethrow_exception(reason);
  }

  static constexpr std::size_t kUnits = 4096;

 private:
  InterruptCheck* check_;
  InterruptPacing pacing_;
  std::size_t units_ = 0;
};

}  // namespace korvel::store
