#include "llm/format_fields.hpp"

namespace korvel::llm {
namespace {

// Every delimiter of the grammar is ASCII, so scanning UTF-8 bytes finds exactly the
// positions a scan over code points would.
struct Cursor {
  std::string_view s;
  std::size_t pos = 0;
  bool at_end() const { return pos >= s.size(); }
  char take() { return s[pos++]; }
  char peek() const { return s[pos]; }
};

// Reads one field after its opening "{" and leaves the cursor after its closing "}".
std::string read_field(Cursor& in) {
  const std::size_t name_start = in.pos;
  char c = 0;
  bool terminated = false;
  while (!in.at_end()) {
    c = in.take();
    if (c == '{') throw FormatStringError("unexpected '{' in field name");
    if (c == '[') {
      // An index may hold any of the delimiters: "{a[}]}" names the field "a[}]".
      while (!in.at_end() && in.peek() != ']') ++in.pos;
      continue;
    }
    if (c == '}' || c == ':' || c == '!') {
      terminated = true;
      break;
    }
  }
  if (!terminated) throw FormatStringError("expected '}' before end of string");
  std::string name(in.s.substr(name_start, in.pos - 1 - name_start));
  if (c == '}') return name;

  if (c == '!') {
    if (in.at_end()) throw FormatStringError("end of string while looking for conversion specifier");
    in.take();  // the conversion character, whatever it is
    if (!in.at_end()) {
      c = in.take();
      if (c == '}') return name;
      if (c != ':') throw FormatStringError("expected ':' after conversion specifier");
    }
  }
  int depth = 1;
  while (!in.at_end()) {
    c = in.take();
    if (c == '{') {
      ++depth;
    } else if (c == '}') {
      if (--depth == 0) return name;
    }
  }
  throw FormatStringError("unmatched '{' in format spec");
}

}  // namespace

std::vector<std::string> format_field_names(std::string_view tmpl) {
  std::vector<std::string> names;
  Cursor in{tmpl};
  while (!in.at_end()) {
    char c = 0;
    bool brace = false;
    while (!in.at_end()) {
      c = in.take();
      if (c == '{' || c == '}') {
        brace = true;
        break;
      }
    }
    if (!brace) break;
    const bool at_end = in.at_end();
    if (c == '}' && (at_end || in.peek() != '}'))
      throw FormatStringError("Single '}' encountered in format string");
    if (c == '{' && at_end) throw FormatStringError("Single '{' encountered in format string");
    if (in.peek() == c) {  // "{{" or "}}": a literal brace
      ++in.pos;
      continue;
    }
    names.push_back(read_field(in));
  }
  return names;
}

std::set<std::string> placeholder_roots(std::string_view tmpl) {
  std::set<std::string> roots;
  for (const std::string& name : format_field_names(tmpl)) {
    if (name.empty()) continue;
    std::string root = name.substr(0, name.find('.'));
    root = root.substr(0, root.find('['));
    roots.insert(std::move(root));
  }
  return roots;
}

}  // namespace korvel::llm
