#pragma once
// A parsed JSON value held as one flat array of nodes in document order. Strings and big
// integers are not copied: their nodes point into the text they were read from (a document
// built by hand points into its own arena), so a document costs 16 bytes per value on top of
// its text, whatever the length of the strings.
//
// Thread safety: a finished Document is read-only and may be read from any number of threads.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "json/string_units.hpp"

namespace korvel::json {

enum class Kind : std::uint8_t {
  kNull,
  kFalse,
  kTrue,
  kInt,     // fits in 64 bits
  kBigInt,  // digits (with sign) kept as text
  kFloat,   // NaN and the infinities included
  kString,
  kArray,
  kObject,  // members stored as key node (a kString) followed by the value's nodes
  kOpaque,  // a value of another kind, known only by its truthiness and a caller's handle
};

struct Node {
  Kind kind;
  std::uint8_t flags;  // String: kEscaped, kAsciiBytes and the escape width; Opaque: kTruthy
  std::uint16_t reserved = 0;
  std::uint32_t size;  // String/BigInt: byte length; Array: elements; Object: members
  union {
    std::int64_t i;
    double d;
    std::uint64_t offset;  // String/BigInt: byte offset of the content
    std::uint64_t end;     // Array/Object: index one past the last node of the subtree
    std::uint64_t handle;  // Opaque
  };
  static constexpr std::uint8_t kEscaped = 1;  // content still holds JSON escapes
  // Set by the reader, which sees every byte anyway: the content has no byte of 0x80 or more,
  // so its greatest character is the greatest its escapes give, whose width class (0 ASCII,
  // 1 up to U+00FF, 2 up to U+FFFF, 3 beyond) the two bits at kEscapeWidthShift hold.
  static constexpr std::uint8_t kAsciiBytes = 2;
  static constexpr int kEscapeWidthShift = 2;
  static constexpr std::uint8_t kTruthy = 1;
};
static_assert(sizeof(Node) == 16);

class Document;

// The content of one JSON string as written in its text, escapes not yet resolved.
struct RawString {
  std::string_view raw;
  bool escaped = false;
  // The content's greatest character as far as a width needs it, when the reader learned it
  // (see StringUnits::max_char); kUnmeasured when only measuring the content tells.
  char32_t max_char = kUnmeasured;
};

// Whether a string's content, escapes resolved, is empty or white space only (str.isspace).
// Stops at the first other character, so a long text costs little.
bool is_blank(RawString s);

// A reference to one node of a Document (or to nothing: a missing key, which reads as null).
class Value {
 public:
  Value() = default;
  Value(const Document* doc, std::uint32_t index) : doc_(doc), index_(index) {}

  bool missing() const { return doc_ == nullptr; }
  Kind kind() const;
  bool is_null() const { return kind() == Kind::kNull; }
  bool is_string() const { return kind() == Kind::kString; }
  bool is_array() const { return kind() == Kind::kArray; }
  bool is_object() const { return kind() == Kind::kObject; }
  // Int, BigInt, Float, and true/false counting as 1 and 0.
  bool is_number() const;

  // Null, false, zero, "", [] and {} are empty; an Opaque value by its truthiness.
  bool empty() const;

  std::int64_t as_int() const;
  double as_double() const;  // any number; a BigInt beyond double range gives an infinity
  std::string_view raw() const;  // String: content as written; BigInt: its digits
  bool escaped() const;
  std::string str() const;  // String content with escapes resolved (UTF-8)
  RawString raw_string() const { return RawString{raw(), escaped(), known_max_char()}; }
  // A String's greatest character as the reader recorded it, or kUnmeasured.
  char32_t known_max_char() const;
  bool str_equals(std::string_view s) const;
  std::uint64_t handle() const;

  std::uint32_t size() const;  // elements or members
  // Members and elements in document order.
  template <class F> void for_each_element(F&& f) const;
  template <class F> void for_each_member(F&& f) const;  // f(Value key, Value value)
  // The value of the last member named `key` (a repeated key keeps its last value), else a
  // missing value.
  Value get(std::string_view key) const;

  const Document* document() const { return doc_; }
  std::uint32_t index() const { return index_; }

 private:
  friend class Document;
  const Node& node() const;
  std::uint32_t next_index() const;  // first node after this value's subtree

  const Document* doc_ = nullptr;
  std::uint32_t index_ = 0;
};

// Resolves the escapes of a JSON string's content (validated beforehand) into UTF-8; a lone
// surrogate escape becomes its 3-byte form, as the "surrogatepass" handler writes it.
void unescape_into(std::string_view raw, std::string& out);

class Document {
 public:
  Value root() const { return nodes_.empty() ? Value() : Value(this, 0); }
  const Node& node(std::uint32_t i) const { return nodes_[i]; }
  std::string_view text() const { return owns_text_ ? std::string_view(arena_) : text_; }
  std::size_t node_count() const { return nodes_.size(); }

  // Building, in document order; used by the reader and by callers that turn their own values
  // into a Document. Strings given to add_string are copied into the document's arena.
  void set_text(std::string_view text) { text_ = text; }
  std::vector<Node>& nodes() { return nodes_; }
  void add_scalar(Kind kind);
  void add_int(std::int64_t v);
  void add_double(double v);
  void add_big_int(std::string_view digits);
  void add_string(std::string_view utf8);
  void add_opaque(std::uint64_t handle, bool truthy);
  std::uint32_t open(Kind kind);  // Array or Object; returns its index
  void close(std::uint32_t index, std::uint32_t count);
  // After building with add_*: points the string nodes at the arena.
  void finish_arena() { owns_text_ = true; }

 private:
  std::vector<Node> nodes_;
  std::string_view text_;
  std::string arena_;
  bool owns_text_ = false;
};

inline std::uint32_t Document::open(Kind kind) {
  Node n{};
  n.kind = kind;
  nodes_.push_back(n);
  return static_cast<std::uint32_t>(nodes_.size() - 1);
}

inline void Document::close(std::uint32_t index, std::uint32_t count) {
  nodes_[index].size = count;
  nodes_[index].end = nodes_.size();
}

inline const Node& Value::node() const { return doc_->node(index_); }

inline Kind Value::kind() const { return doc_ ? node().kind : Kind::kNull; }

inline char32_t Value::known_max_char() const {
  const Node& n = node();
  if (n.kind != Kind::kString || !(n.flags & Node::kAsciiBytes)) return kUnmeasured;
  static constexpr char32_t kWidest[] = {0x7F, 0xFF, 0xFFFF, 0x10FFFF};
  return kWidest[(n.flags >> Node::kEscapeWidthShift) & 3];
}

inline std::uint32_t Value::next_index() const {
  const Node& n = node();
  if (n.kind == Kind::kArray || n.kind == Kind::kObject) return static_cast<std::uint32_t>(n.end);
  return index_ + 1;
}

template <class F> void Value::for_each_element(F&& f) const {
  if (!is_array()) return;
  std::uint32_t end = next_index();
  for (std::uint32_t i = index_ + 1; i < end;) {
    Value v(doc_, i);
    i = v.next_index();
    f(v);
  }
}

template <class F> void Value::for_each_member(F&& f) const {
  if (!is_object()) return;
  std::uint32_t end = next_index();
  for (std::uint32_t i = index_ + 1; i < end;) {
    Value k(doc_, i);
    Value v(doc_, i + 1);
    i = v.next_index();
    f(k, v);
  }
}

}  // namespace korvel::json
