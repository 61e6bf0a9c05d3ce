#pragma once
// Reads JSON text the way Python's json.loads does: the same grammar (NaN, Infinity and
// -Infinity accepted, integers of any size, lone surrogate escapes kept), the same error
// messages at the same positions, a nesting limit close to Python's.

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

#include "json/document.hpp"

namespace korvel::json {

// Every error of reading.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Malformed text. `pos` is a byte offset into the text; Python reports positions in code
// points (see char_offset).
class DecodeError : public Error {
 public:
  DecodeError(std::string msg, std::size_t pos) : Error(msg), msg_(std::move(msg)), pos_(pos) {}
  const std::string& msg() const { return msg_; }
  std::size_t pos() const { return pos_; }

 private:
  std::string msg_;
  std::size_t pos_;
};

// Nesting deeper than ParseOptions::max_depth; `in_object` names the container that overflowed.
class DepthError : public Error {
 public:
  explicit DepthError(bool in_object)
      : Error(in_object ? "maximum recursion depth exceeded while decoding a JSON object"
                                     : "maximum recursion depth exceeded while decoding a JSON array"),
        in_object_(in_object) {}
  bool in_object() const { return in_object_; }

 private:
  bool in_object_;
};

// An integer with more digits than ParseOptions::max_int_digits allows.
class IntDigitsError : public Error {
 public:
  IntDigitsError(std::size_t digits, std::size_t limit)
      : Error("integer of " + std::to_string(digits) + " digits exceeds the limit of " +
                           std::to_string(limit)),
        digits_(digits), limit_(limit) {}
  std::size_t digits() const { return digits_; }
  std::size_t limit() const { return limit_; }

 private:
  std::size_t digits_, limit_;
};

struct ParseOptions {
  // Python's limit on the digits of an integer read from text; 0 means none.
  std::size_t max_int_digits = 0;
  // Python's json.loads gives up at about this depth when called from shallow code.
  std::size_t max_depth = 9998;
};

// Parses `text` (UTF-8; lone surrogates in their 3-byte form are accepted). The Document
// points into `text`, which must outlive it. Throws DecodeError, DepthError, IntDigitsError.
Document parse(std::string_view text, const ParseOptions& options = {});

// The position in code points of byte offset `pos`.
std::size_t char_offset(std::string_view text, std::size_t pos);

}  // namespace korvel::json
