/*
 * Helpers for the importers: testing for blank text, cutting UTF-8 text by code points, building
 * fallback session ids from a stem, and wording error messages in Python's terms (type names,
 * quoted subscripts, conversation labels).
 */
#include "sources/value_terms.hpp"

#include "text/repr.hpp"
#include "text/unicode.hpp"

namespace korvel::sources {

bool is_blank(std::string_view utf8) { return text::strip(utf8).empty(); }

std::string_view first_code_points(std::string_view utf8, std::size_t n) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    // Continuation bytes (10xxxxxx) are skipped, so the cut only lands before a lead byte: "héllo"
    // with n = 2 returns "hé", 3 bytes.
    if ((static_cast<unsigned char>(utf8[i]) & 0xC0) == 0x80) continue;
    if (seen == n) return utf8.substr(0, i);
    ++seen;
  }
  // Fewer than n code points: the whole text.
  return utf8;
}

std::string id_from_title(std::string_view stem, std::string_view title) {
  std::string out(stem);
  out += '-';
  // The title is stripped before the cut, so leading white space does not count toward the 48.
  for (char c : first_code_points(text::strip(title), 48)) out += c == ' ' ? '_' : c;
  return out;
}

std::string id_from_position(std::string_view stem, std::string_view position) {
  std::string out(stem);
  out += '-';
  out += position;
  return out;
}

const char* python_type_name(json::Value v) {
  switch (v.kind()) {
    case json::Kind::kNull: return "NoneType";
    case json::Kind::kTrue: case json::Kind::kFalse: return "bool";
    case json::Kind::kInt: case json::Kind::kBigInt: return "int";
    case json::Kind::kFloat: return "float";
    case json::Kind::kString: return "str";
    case json::Kind::kArray: return "list";
    case json::Kind::kObject: return "dict";
    case json::Kind::kOpaque: return "object";
  }
  return "object";
}

std::string conversation_label(std::size_t position, json::Value convo, std::initializer_list<const char*> id_keys) {
  std::string out = "conversation " + std::to_string(position);
  for (const char* key : id_keys) {
    // A convo that is not an object gets a label without an id.
    const json::Value id = convo.is_object() ? convo.get(key) : json::Value();
    if (id.is_string() && !id.empty()) return out + " " + text::repr(id.str());
  }
  return out;
}

std::string subscript(std::string_view key) { return "[" + text::repr(key) + "]"; }

std::string subscript(std::size_t index) { return "[" + std::to_string(index) + "]"; }

}  // namespace korvel::sources
