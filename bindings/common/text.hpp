#pragma once
// Text between Python's str and the core's UTF-8.
//
//   std::string_view title = korvel::bind::utf8(title_obj);  // strict: valid while title_obj lives
//   korvel::bind::StrUtf8 text(content_obj);                  // lone surrogates pass through
//   core::work(text.view());
//   return korvel::bind::to_str(core_result);                  // back to a str, surrogates and all
//
// A str may hold lone surrogates (a cut emoji read from JSON's "\ud83d"). Text that only passes
// through the core takes them in their three-byte "surrogatepass" form (StrUtf8) and comes back
// whole through to_str. Text whose exact bytes matter (hashed, written to a file or a database)
// takes the strict form, which refuses them with UnicodeEncodeError as str.encode() would.

#include <pybind11/pybind11.h>

#include <deque>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "json/document.hpp"
#include "json/string_units.hpp"

namespace korvel::bind {

// The str's UTF-8 as Python caches it in the object: no copy, valid while the str lives.
// Raises UnicodeEncodeError for a str holding lone surrogates, and TypeError for a non-str.
std::string_view utf8(pybind11::handle str);

// The UTF-8 of a str, lone surrogates kept in their "surrogatepass" form. An ASCII str is read
// in place; any other is encoded into a buffer of its own (moving a StrUtf8 keeps its view
// valid), which leaves no cached UTF-8 copy of a large text attached to the caller's str.
// The buffer has room for the longest encoding, so the text is read once; of a large buffer
// only the pages written are ever backed by memory.
class StrUtf8 {
 public:
  explicit StrUtf8(pybind11::handle str);
  std::string_view view() const { return view_; }
  operator std::string_view() const { return view_; }  // NOLINT: stands wherever a view is wanted

 private:
  std::unique_ptr<char[]> encoded_;  // owns the bytes of a str that is not ASCII
  std::string_view view_;
};

// UTF-8 views of strs that stay valid as long as the holder: each str is held with its view,
// so that one which only a call's result owned (a property's new str, str() of a value) is not
// freed under the view while later host code runs.
//
//   korvel::bind::HeldTexts texts;
//   std::string_view role = texts.add(message.attr("role"));   // lone surrogates kept
class HeldTexts {
 public:
  std::string_view add(pybind11::handle str);

 private:
  std::deque<pybind11::object> strs_;
  std::deque<StrUtf8> views_;
};

// True for a str of at least one character (a subclass of str counts).
inline bool is_nonempty_str(pybind11::handle value) {
  return PyUnicode_Check(value.ptr()) && PyUnicode_GET_LENGTH(value.ptr()) > 0;
}

// A str from UTF-8 that may hold lone surrogates in their "surrogatepass" form.
pybind11::str to_str(std::string_view utf8);

// Raises UnicodeEncodeError, as str.encode() would for the str it came from, when `utf8` holds
// a lone surrogate in its "surrogatepass" form (text made by StrUtf8 or json_dumps). For such
// text before it is stored: SQLite keeps bytes that are not UTF-8 and fails on reading them.
void require_strict_utf8(std::string_view utf8);

// Raises `error` again, unless it is a UnicodeEncodeError: that one is raised again with
// `place()` after its reason, its text, encoding and positions kept, for a text that the caller
// knows by more than a position: "'utf-8' codec can't encode character '\ud800' in position 2:
// surrogates not allowed (content of turn 3 of session 'trip')".
[[noreturn]] void raise_placing_encode_error(const pybind11::error_already_set& error,
                                             const std::function<std::string()>& place);

// One piece of a text: UTF-8, or a JSON string's content with its escapes still unresolved.
struct TextPiece {
  std::string_view raw;
  bool json_escapes = false;
  // The greatest character, as the JSON reader recorded it (json::Value::known_max_char), or
  // json::kUnmeasured.
  char32_t max_char = json::kUnmeasured;
};

inline TextPiece piece_of(const json::RawString& s) { return TextPiece{s.raw, s.escaped, s.max_char}; }

// The str of the pieces one after another, built in place at its final width: no joined
// UTF-8 copy, no widening. A piece whose greatest character is known is decoded in one pass
// into room for its raw length, the str cut to size afterwards; the others are measured first.
pybind11::str to_str(std::span<const TextPiece> pieces);

}  // namespace korvel::bind
