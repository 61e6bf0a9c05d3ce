#pragma once
// Terms shared by the importers: blank text, cuts in code points, made-up session ids, and
// the names of JSON kinds as the host names the types of its values in error messages.

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

#include "json/document.hpp"

namespace korvel::sources {

// Empty or white space only (Python's str.isspace).
bool is_blank(std::string_view utf8);

// The first `n` code points.
std::string_view first_code_points(std::string_view utf8, std::size_t n);

// stem + "-" + the title trimmed, cut to 48 code points, spaces (U+0020 only) turned into "_".
std::string id_from_title(std::string_view stem, std::string_view title);

// stem + "-" + the position in decimal.
std::string id_from_position(std::string_view stem, std::string_view position);

// Python's type name of a value: "str", "list", "dict", "int", "float", "bool", "NoneType".
const char* python_type_name(json::Value v);

// How an error names a conversation of an archive: by its position among the archive's
// elements and, when one of `id_keys` holds a non-empty text, that text:
// "conversation 3 'trip-2024-05'".
std::string conversation_label(std::size_t position, json::Value convo, std::initializer_list<const char*> id_keys);

// One step of a field path, as Python would subscript the value: "['u1']", "[3]".
std::string subscript(std::string_view key);
std::string subscript(std::size_t index);

}  // namespace korvel::sources
