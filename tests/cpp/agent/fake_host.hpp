#pragma once
// Errors as a fake host raises them: each carries the class the host would give it.

#include <exception>
#include <string>

#include "agent/host_error.hpp"

namespace agent_test {

struct HostError {
  korvel::agent::ErrorKind kind;
  std::string class_name;
  std::string text;
};

inline HostError value_error(std::string text = "bad reply") { return {korvel::agent::ErrorKind::value, "ValueError", std::move(text)}; }
inline HostError type_error(std::string text = "not a list") { return {korvel::agent::ErrorKind::type, "TypeError", std::move(text)}; }
inline HostError key_error(std::string text = "'cases'") { return {korvel::agent::ErrorKind::key, "KeyError", std::move(text)}; }
inline HostError runtime_error(std::string text = "service down") { return {korvel::agent::ErrorKind::other, "RuntimeError", std::move(text)}; }
inline HostError interrupt() { return {korvel::agent::ErrorKind::interrupt, "KeyboardInterrupt", ""}; }

inline HostError host_error(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const HostError& e) {
    return e;
  }
}

// The host side's classify and describe, for a fake whose steps throw HostError.
#define FAKE_HOST_ERRORS                                                                         \
  korvel::agent::ErrorKind classify(const std::exception_ptr& error) override {                  \
    return agent_test::host_error(error).kind;                                                   \
  }                                                                                              \
  korvel::agent::ErrorText describe(const std::exception_ptr& error) override {                  \
    agent_test::HostError e = agent_test::host_error(error);                                     \
    return {e.class_name, e.text};                                                               \
  }

}  // namespace agent_test
