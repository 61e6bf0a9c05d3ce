#pragma once
// What a long statement on this library's connection asks, now and then, to learn whether its
// caller wants it stopped: a host gives it a pending interrupt (Ctrl-C) this way.

#include <chrono>
#include <exception>

namespace korvel::store {

class InterruptCheck {
 public:
  virtual ~InterruptCheck() = default;

  // The error to end the statement with, or null to let it go on. Asked on the thread that runs
  // the statement, with the connection's lock held: it must not run statements itself.
  virtual std::exception_ptr pending() = 0;

  // How long a statement runs before it first asks, and then at least between two asks: a
  // statement that ends sooner never asks.
  virtual std::chrono::steady_clock::duration interval() const { return std::chrono::milliseconds(50); }
};

}  // namespace korvel::store
