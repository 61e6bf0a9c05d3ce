#pragma once
// An InterruptCheck for tests: without an interval of its own it is asked at every progress step
// of a statement; it counts the asks and, from its `stop_at`-th on, stops the statement with a
// Stopped error.

#include <chrono>
#include <limits>
#include <stdexcept>

#include "store/interrupt_check.hpp"

namespace korvel::store::testing {

struct Stopped : std::runtime_error {
  Stopped() : std::runtime_error("stopped by the check") {}
};

class StoppingCheck final : public InterruptCheck {
 public:
  static constexpr int kNever = std::numeric_limits<int>::max();

  explicit StoppingCheck(int stop_at, std::chrono::steady_clock::duration interval = {})
      : stop_at_(stop_at), interval_(interval) {}

  std::exception_ptr pending() override { return ++asks >= stop_at_ ? std::make_exception_ptr(Stopped()) : nullptr; }
  std::chrono::steady_clock::duration interval() const override { return interval_; }

  int asks = 0;

 private:
  int stop_at_;
  std::chrono::steady_clock::duration interval_;
};

}  // namespace korvel::store::testing
