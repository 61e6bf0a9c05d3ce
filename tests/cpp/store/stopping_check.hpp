#pragma once
// An InterruptCheck for tests: without an interval of its own it is asked at every progress step
// of a statement; it counts the asks, asks for a stop at its `stop_at`-th, and responds to the
// stop with a Stopped error, or, when `go_on`, by letting the statement run again.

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

  explicit StoppingCheck(int stop_at, std::chrono::steady_clock::duration interval = {}, bool go_on = false)
      : stop_at_(stop_at), interval_(interval), go_on_(go_on) {}

  bool requested() noexcept override { return ++asks == stop_at_; }
  std::exception_ptr respond() override {
    ++responses;
    return go_on_ ? nullptr : std::make_exception_ptr(Stopped());
  }
  std::chrono::steady_clock::duration interval() const override { return interval_; }

  int asks = 0;
  int responses = 0;

 private:
  int stop_at_;
  std::chrono::steady_clock::duration interval_;
  bool go_on_;
};

}  // namespace korvel::store::testing
