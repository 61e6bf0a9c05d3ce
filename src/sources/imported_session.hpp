#pragma once
// The records every importer produces, and the one error type they throw.

#include <stdexcept>
#include <string>
#include <vector>

namespace korvel::sources {

struct Turn {
  std::string role;     // "user", "assistant" or "system"
  std::string content;  // never blank
};

struct ImportedSession {
  std::string session_id;
  std::string session_date;  // YYYY-MM-DD as read or computed; unchecked when cut from text
  std::vector<Turn> turns;   // never empty
};

// The host's exception class that an import error stands for: the importers reproduce the
// failures that reading a value of the wrong kind causes in the host.
enum class ErrorClass { Value, Type, Attribute, Overflow };

class ImportError : public std::runtime_error {
 public:
  ImportError(ErrorClass cls, const std::string& message)
      : std::runtime_error(message), cls_(cls) {}
  ErrorClass error_class() const { return cls_; }

 private:
  ErrorClass cls_;
};

}  // namespace korvel::sources
