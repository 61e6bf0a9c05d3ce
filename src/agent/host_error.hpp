#pragma once
// Errors raised by the host's steps, as the ingestion rules see them. The core never looks inside
// such an error: it asks the steps how the host classes it, rethrows it unchanged, and keeps only
// the class name and text that a status record reports.

#include <cstddef>
#include <exception>
#include <string>
#include <string_view>

namespace korvel::agent {

// The host's class of an error, as far as retries and caught steps tell them apart. Each class
// includes the classes derived from it.
enum class ErrorKind {
  value,      // ValueError
  type,       // TypeError
  key,        // KeyError
  other,      // any other ordinary error (Exception)
  interrupt,  // not an ordinary error: interrupts, exit requests, cancellation
};

inline bool is_ordinary(ErrorKind kind) { return kind != ErrorKind::interrupt; }

// What a step tells of an error: the name of its class and its text, both UTF-8 (a lone
// surrogate of the host's text in its three-byte form).
struct ErrorText {
  std::string class_name;
  std::string text;
};

// Classes and describes the errors that steps throw. Implemented by the host side of each
// interface of steps.
class HostErrors {
 public:
  virtual ~HostErrors() = default;
  virtual ErrorKind classify(const std::exception_ptr& error) = 0;
  virtual ErrorText describe(const std::exception_ptr& error) = 0;
};

inline constexpr std::size_t kErrorTextCodePoints = 160;

// "<class name>: <first 160 code points of the text>", the error of a failed step's entry.
std::string failure_text(const ErrorText& error);

}  // namespace korvel::agent
