#pragma once
// Tries of a step that may fail: which host errors start another attempt, what happens between
// two attempts (a wait, a log line), and what is left when every attempt failed.
//
//   const RetryPolicy policy{.retried = {HostErrorKind::kValue},
//                            .after_failure = [&](const std::exception_ptr&, long long i) { steps.sleep(i + 1.0); },
//                            .last_too = true};
//   Episode ep = with_attempts(steps.attempts(), "_EPISODE_ATTEMPTS", policy, steps, [&] { return steps.extract(); });

#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/host_error.hpp"
#include "base/invalid_value.hpp"

namespace korvel {

// Thrown when a step's number of attempts is set below one.
class AttemptsError : public InvalidValue {
 public:
  using InvalidValue::InvalidValue;
};

struct RetryPolicy {
  HostErrorKinds retried;  // errors that start the next attempt; any other leaves at once
  // Runs after an attempt (counted from 0) that failed with a retried error, before the next one:
  // a wait through a step, a log line. Its own errors leave at once.
  std::function<void(const std::exception_ptr& error, long long attempt)> after_failure = nullptr;
  bool last_too = false;  // after_failure also follows the last attempt, before its error leaves
};

namespace detail {

// Up to `attempts` calls; the first result, or no result with `last` holding the error that ended
// the tries. An error the policy does not retry is raised, unless `ends` holds its kind.
template <class Attempt>
auto attempts_loop(long long attempts, const RetryPolicy& policy, HostErrors& errors, HostErrorKinds ends,
                   Attempt& attempt, std::exception_ptr& last) -> std::optional<decltype(attempt())> {
  for (long long i = 0; i < attempts; ++i) {
    try {
      return attempt();
    } catch (...) {
      last = std::current_exception();
      const HostErrorKind kind = errors.classify(last);
      if (!policy.retried.contains(kind)) {
        if (ends.contains(kind)) return std::nullopt;
        throw;
      }
    }
    if (policy.after_failure && (i + 1 < attempts || policy.last_too)) policy.after_failure(last, i);
  }
  return std::nullopt;
}

}  // namespace detail

// Calls `attempt()` up to `attempts` times and returns its first result; when every attempt
// failed, the last error is raised again unchanged. Fewer than one attempt is refused with an
// AttemptsError that names `setting`.
template <class Attempt>
auto with_attempts(long long attempts, std::string_view setting, const RetryPolicy& policy, HostErrors& errors,
                   Attempt&& attempt) -> decltype(attempt()) {
  if (attempts < 1)
    throw AttemptsError(std::string(setting) + " must be at least 1, got " + std::to_string(attempts));
  std::exception_ptr last;
  if constexpr (std::is_void_v<decltype(attempt())>) {
    auto done = [&] {
      attempt();
      return true;
    };
    if (!detail::attempts_loop(attempts, policy, errors, {}, done, last)) std::rethrow_exception(last);
  } else {
    auto result = detail::attempts_loop(attempts, policy, errors, {}, attempt, last);
    if (!result) std::rethrow_exception(last);
    return std::move(*result);
  }
}

// For a step whose failure the caller survives: no result when every attempt failed, or when an
// ordinary error of a kind the policy does not retry ended the tries. The errors are dropped;
// interrupts are raised. Fewer than one attempt makes none.
template <class Attempt>
auto try_attempts(long long attempts, const RetryPolicy& policy, HostErrors& errors, Attempt&& attempt)
    -> std::optional<decltype(attempt())> {
  std::exception_ptr last;
  return detail::attempts_loop(attempts, policy, errors, HostErrorKinds::ordinary(), attempt, last);
}

}  // namespace korvel
