#pragma once
// The errors of multimodal enrichment's core: InvalidContent and its kinds are value errors
// (a base64 payload that does not decode, a file URI whose path cannot be resolved, which
// carries the operating-system error behind it); HomeDirectoryUnknown is a runtime error.
// Operating-system errors after the checks are std::filesystem::filesystem_error.

#include <stdexcept>
#include <string>
#include <system_error>

#include "base/invalid_value.hpp"

namespace korvel::knowledge {

// A content item or a file URI that cannot become a raw file.
class InvalidContent : public InvalidValue {
 public:
  using InvalidValue::InvalidValue;
};

// A base64 payload that does not decode.
class Base64Error : public InvalidContent {
 public:
  using InvalidContent::InvalidContent;
};

// A file URI whose path cannot be resolved; carries the operating-system error that caused it.
class UnresolvedFileUri : public InvalidContent {
 public:
  UnresolvedFileUri(const std::string& message, std::error_code cause, std::string cause_path)
      : InvalidContent(message), cause_(cause), cause_path_(std::move(cause_path)) {}
  std::error_code cause() const { return cause_; }
  // The file name of the cause, as the file system holds it (no name: none).
  const std::string& cause_path() const { return cause_path_; }

 private:
  std::error_code cause_;
  std::string cause_path_;
};

// A leading "~" whose home directory cannot be found.
class HomeDirectoryUnknown : public std::runtime_error {
 public:
  HomeDirectoryUnknown() : std::runtime_error("Could not determine home directory.") {}
};

}  // namespace korvel::knowledge
