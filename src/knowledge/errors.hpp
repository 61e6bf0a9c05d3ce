#pragma once
// The errors of multimodal enrichment's core. Each stands for one class of the host:
// InvalidContent for ValueError, Base64Error for the base64 decoder's ValueError subclass,
// UnresolvedFileUri for a ValueError caused by an operating-system error, and
// HomeDirectoryUnknown for RuntimeError. Operating-system errors after the checks are
// std::filesystem::filesystem_error.

#include <stdexcept>
#include <string>
#include <system_error>

namespace korvel::knowledge {

// A content item or a file URI that cannot become a raw file.
class InvalidContent : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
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
  // The file name of the cause, as text (see text::fs_decode).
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
