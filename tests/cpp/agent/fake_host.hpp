#pragma once
// Errors as a fake host raises them: each carries the class the host would give it.

#include <exception>
#include <string>

#include "base/host_error.hpp"

namespace agent_test {

struct HostError {
  korvel::HostErrorKind kind;
  std::string class_name;
  std::string text;
};

inline HostError value_error(std::string text = "bad reply") { return {korvel::HostErrorKind::kValue, "ValueError", std::move(text)}; }
inline HostError type_error(std::string text = "not a list") { return {korvel::HostErrorKind::kType, "TypeError", std::move(text)}; }
inline HostError key_error(std::string text = "'cases'") { return {korvel::HostErrorKind::kKey, "KeyError", std::move(text)}; }
inline HostError runtime_error(std::string text = "service down") { return {korvel::HostErrorKind::kOther, "RuntimeError", std::move(text)}; }
inline HostError interrupt() { return {korvel::HostErrorKind::kInterrupt, "KeyboardInterrupt", ""}; }

inline HostError host_error(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const HostError& e) {
    return e;
  }
}

// The host side's classify, for a fake whose steps throw HostError.
#define FAKE_HOST_ERRORS                                                        \
  korvel::HostErrorKind classify(const std::exception_ptr& error) override {    \
    return agent_test::host_error(error).kind;                                  \
  }

}  // namespace agent_test
