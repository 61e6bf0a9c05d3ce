#pragma once
// The one error type of recall: what was wrong with the rows or values it was given, classed as
// the host reports the same fault of its own mappings and numbers.

#include <stdexcept>
#include <string>

namespace korvel::search {

class RecallError : public std::runtime_error {
 public:
  enum class Kind {
    kMissingColumn,  // a row lacks a column it is read by (the host's IndexError of a row)
    kMissingKey,     // a keyed record lacks a key (KeyError; the message is the key itself)
    kType,           // a value of a kind that cannot serve (TypeError)
    kValue,          // a value of the right kind that cannot serve (ValueError)
    kOverflow,       // a number beyond 64 bits (OverflowError)
  };
  RecallError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

}  // namespace korvel::search
