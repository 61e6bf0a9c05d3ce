/*
 * Reads and builds a parsed JSON document held as a flat array of nodes. Document's add_ methods
 * append one node each, copying digits and string bytes to the end of an arena and recording their
 * offset and length there. Value pairs a document pointer with a node index and reads that node's
 * kind, number or flags. Its string accessors decode escapes only when the node carries the
 * escaped flag.
 */
#include "json/document.hpp"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "text/unicode.hpp"

namespace korvel::json {

namespace {

// UTF-8 of any code point below 0x110000, surrogates included.
void append_wtf8(std::string& out, char32_t cp) {
  // Surrogates are written directly as three bytes with lead 0xE0 | (cp >> 12), so U+D800 becomes
  // ED A0 80; every other code point goes to the ordinary UTF-8 encoder.
  if (cp >= 0xD800 && cp <= 0xDFFF) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    return;
  }
  text::append_utf8(out, cp);
}

}  // namespace

void unescape_into(std::string_view raw, std::string& out) {
  std::size_t i = 0;
  while (i < raw.size()) {
    std::size_t slash = raw.find('\\', i);
    if (slash == std::string_view::npos) {
      out.append(raw.substr(i));
      return;
    }
    out.append(raw.substr(i, slash - i));
    char e = raw[slash + 1];
    i = slash + 2;
    switch (e) {
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        char32_t cp = hex4(raw.data() + i);
        i += 4;
        // A high surrogate joins a following low-surrogate escape; anything else leaves it alone.
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 6 <= raw.size() && raw[i] == '\\' &&
            raw[i + 1] == 'u') {
          char32_t lo = hex4(raw.data() + i + 2);
          if (lo >= 0xDC00 && lo <= 0xDFFF) {
            cp = 0x10000 + (((cp - 0xD800) << 10) | (lo - 0xDC00));
            i += 6;
          }
        }
        append_wtf8(out, cp);
        break;
      }
      default: out.push_back(e); break;  // '"', '\\', '/'
    }
  }
}

// Tells whether a string holds only white space. An escaped one is scanned escape by escape, so
// \n\t counts as blank without decoding into a buffer.
bool is_blank(RawString s) {
  if (!s.escaped) return text::strip(s.raw).empty();
  std::string_view raw = s.raw;
  std::size_t i = 0;
  while (i < raw.size()) {
    if (raw[i] != '\\') {
      if (!text::is_space(text::next_code_point(raw, i))) return false;
      continue;
    }
    // An escape yields one character; \u escapes of white space are all below U+D800.
    const char e = raw[i + 1];
    char32_t cp = static_cast<unsigned char>(e);
    switch (e) {
      case 'b': cp = '\b'; break;
      case 'f': cp = '\f'; break;
      case 'n': cp = '\n'; break;
      case 'r': cp = '\r'; break;
      case 't': cp = '\t'; break;
      case 'u': cp = hex4(raw.data() + i + 2); break;
      default: break;
    }
    if (!text::is_space(cp)) return false;
    i += e == 'u' ? 6 : 2;
  }
  return true;
}

bool Value::is_number() const {
  switch (kind()) {
    case Kind::kInt: case Kind::kBigInt: case Kind::kFloat: case Kind::kTrue: case Kind::kFalse:
      return true;
    default:
      return false;
  }
}

// A value without a document counts as empty, as do null, false, zero, an empty string or
// container, and an opaque handle added without the truthy flag.
bool Value::empty() const {
  if (!doc_) return true;
  const Node& n = node();
  switch (n.kind) {
    case Kind::kNull: case Kind::kFalse: return true;
    case Kind::kTrue: return false;
    case Kind::kInt: return n.i == 0;
    case Kind::kBigInt: return false;  // only values beyond 64 bits are kept as digits
    case Kind::kFloat: return n.d == 0.0;
    case Kind::kString: case Kind::kArray: case Kind::kObject: return n.size == 0;
    case Kind::kOpaque: return (n.flags & Node::kTruthy) == 0;
  }
  return true;
}

std::int64_t Value::as_int() const { return node().i; }

double Value::as_double() const {
  switch (kind()) {
    case Kind::kTrue: return 1.0;
    case Kind::kInt: return static_cast<double>(node().i);
    case Kind::kFloat: return node().d;
    // Big integers are kept as digit text and parsed to a double from it; false and non-numbers
    // give 0.0.
    case Kind::kBigInt: return std::strtod(std::string(raw()).c_str(), nullptr);
    default: return 0.0;
  }
}

std::string_view Value::raw() const {
  const Node& n = node();
  return doc_->text().substr(n.offset, n.size);
}

bool Value::escaped() const { return (node().flags & Node::kEscaped) != 0; }

std::string Value::str() const {
  if (!escaped()) return std::string(raw());
  std::string out;
  out.reserve(node().size);
  unescape_into(raw(), out);
  return out;
}

// Unescaped strings compare their raw bytes without a copy; only escaped ones are decoded first.
bool Value::str_equals(std::string_view s) const {
  if (!is_string()) return false;
  if (!escaped()) return raw() == s;
  return str() == s;
}

std::uint64_t Value::handle() const { return node().handle; }

std::uint32_t Value::size() const { return doc_ ? node().size : 0; }

// Scans the object's key and value nodes in pairs. A key that is not a string never matches, and
// when a key repeats, the last match wins because found is overwritten.
Value Value::get(std::string_view key) const {
  if (!is_object()) return {};
  // The importers read a few keys of every record: an unescaped key (nearly all of them) is
  // compared by length before its bytes, and only an escaped one is decoded.
  const std::string_view text = doc_->text();
  const std::uint32_t end = next_index();
  Value found;
  for (std::uint32_t i = index_ + 1; i < end;) {
    const Node& k = doc_->node(i);
    const Node& v = doc_->node(i + 1);
    bool match;
    if (k.kind != Kind::kString) match = false;
    else if (k.flags & Node::kEscaped) match = Value(doc_, i).str_equals(key);
    else
      match = k.size == key.size() &&
              (key.empty() || (text[k.offset] == key[0] &&
                               std::memcmp(text.data() + k.offset, key.data(), key.size()) == 0));
    if (match) found = Value(doc_, i + 1);
    // A container value records in end the index past its contents, so the scan jumps to the next
    // key instead of stepping into the nested nodes.
    i = (v.kind == Kind::kArray || v.kind == Kind::kObject) ? static_cast<std::uint32_t>(v.end) : i + 2;
  }
  return found;
}

void Document::add_scalar(Kind kind) {
  Node n{};
  n.kind = kind;
  nodes_.push_back(n);
}

void Document::add_int(std::int64_t v) {
  Node n{};
  n.kind = Kind::kInt;
  n.i = v;
  nodes_.push_back(n);
}

void Document::add_double(double v) {
  Node n{};
  n.kind = Kind::kFloat;
  n.d = v;
  nodes_.push_back(n);
}

void Document::add_big_int(std::string_view digits) {
  Node n{};
  n.kind = Kind::kBigInt;
  n.size = static_cast<std::uint32_t>(digits.size());
  // The offset is taken before appending, so it marks the first byte of the copied digits.
  n.offset = arena_.size();
  arena_.append(digits);
  nodes_.push_back(n);
}

void Document::add_string(std::string_view utf8) {
  Node n{};
  n.kind = Kind::kString;
  n.size = static_cast<std::uint32_t>(utf8.size());
  n.offset = arena_.size();
  arena_.append(utf8);
  nodes_.push_back(n);
}

void Document::add_opaque(std::uint64_t handle, bool truthy) {
  Node n{};
  n.kind = Kind::kOpaque;
  n.flags = truthy ? Node::kTruthy : 0;
  n.handle = handle;
  nodes_.push_back(n);
}


}  // namespace korvel::json
