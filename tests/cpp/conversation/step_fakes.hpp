#pragma once
// What the fakes of the extraction pipelines share: the error a fake step throws, and the kind the
// pipeline is told it has.

#include <exception>
#include <string>

#include "base/host_error.hpp"

namespace korvel::conversation::testing {

// Thrown by a fake step; `what` names the call that failed, so a test sees which error came out.
struct StepFailure {
  HostErrorKind kind;
  std::string what;
};

inline HostErrorKind kind_of_failure(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const StepFailure& failure) {
    return failure.kind;
  } catch (...) {
    return HostErrorKind::kInterrupt;
  }
}

// The `what` of the StepFailure that `call` throws; empty when it returns or throws something else.
template <class Call>
std::string failure_of(Call&& call) {
  try {
    call();
  } catch (const StepFailure& failure) {
    return failure.what;
  }
  return "";
}

}  // namespace korvel::conversation::testing
