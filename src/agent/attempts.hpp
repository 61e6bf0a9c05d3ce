#pragma once
// Tries of a model-driven operator: an error of a retried class starts the next attempt at once
// (no pause), any other error leaves at once, and when every attempt failed the last error is
// raised again unchanged.

#include <exception>
#include <string>
#include <utility>

#include "base/invalid_value.hpp"

namespace korvel::agent {

// Calls `attempt()` up to `attempts` times and returns its first result. `retried(error, attempt)`
// (attempt counted from 0) decides whether `error` starts the next attempt; it may log.
template <class Attempt, class Retried>
auto with_attempts(long long attempts, const char* setting, Attempt&& attempt, Retried&& retried) -> decltype(attempt()) {
  if (attempts < 1) throw InvalidValue(std::string(setting) + " must be at least 1, got " + std::to_string(attempts));
  std::exception_ptr last;
  for (long long i = 0; i < attempts; ++i) {
    try {
      return attempt();
    } catch (...) {
      last = std::current_exception();
      if (!retried(last, i)) throw;
    }
  }
  std::rethrow_exception(last);
}

}  // namespace korvel::agent
