#pragma once
// Content items as enrichment reads them: which items it parses, where an item's raw file
// comes from, and the text that a turn shows for its items.
//
// Items are keyed records (dicts) of the caller. The core never holds one: it asks for the few facts
// and text forms (the value itself when it is a text, else its ordinary rendering) that its
// rules need, when they need them. A value is given when it is present and true in
// Python's sense (not absent, false, zero or empty).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace korvel::knowledge {

// What the target rule needs of one item.
struct ItemFacts {
  bool type_is_text = false;        // "type" is exactly the text "text"
  bool has_parsed_content = false;  // the key "parsed_content" is present, whatever its value
};

// A multimodal item (any "type" but exactly "text", a missing one included) that has no
// "parsed_content" yet: the items that enrichment parses.
constexpr bool is_unparsed_multimodal(ItemFacts facts) { return !facts.type_is_text && !facts.has_parsed_content; }

enum class RawFileSource {
  kUri,        // handed to the parser unchanged
  kLocalFile,  // a file URI, read from disk
  kBase64,     // the inline payload, decoded
};

// What raw_file_source reads of an item, each only when the rules get to it.
class RawFileKeys {
 public:
  virtual ~RawFileKeys() = default;
  virtual std::optional<std::string_view> uri() = 0;  // text form of "uri", when given
  virtual bool base64_given() = 0;
  virtual std::string printable_type() = 0;  // printable form of "type" (None when absent)
};

// Where an item's raw file comes from: a given "uri" decides alone, else a given "base64".
// With `read_local_files` (build_raw_file) a file URI is read from disk; without
// (to_raw_file) every URI is handed on. Throws InvalidContent for an item with neither, and
// the URI splitter's InvalidContent from the scheme test.
RawFileSource raw_file_source(RawFileKeys& item, bool read_local_files);

// The items of one list, read in order, each value only when the rules need it.
class ItemTexts {
 public:
  virtual ~ItemTexts() = default;
  virtual bool next() = 0;                                  // moves to the next item; false after the last
  virtual std::optional<std::string> kind() = 0;            // text form of "type", when given
  virtual std::optional<std::string> text() = 0;            // text form of "text", when given
  virtual std::optional<std::string> parsed_content() = 0;  // text form of "parsed_content", unless missing or None
  virtual std::optional<std::string> name() = 0;            // text form of "name", when given
};

struct DerivedText {
  std::string text;
  std::size_t unparsed = 0;  // items of a kind other than "text" without parsed content
};

// The text of the items: a text item's text; a parsed item's header ("[KIND]" or
// "[KIND: name]", the kind upper-cased) with its parsed text on the next line; parts joined
// by line feeds. An item without "type" counts as a text item here.
DerivedText derive_text(ItemTexts& items);

}  // namespace korvel::knowledge
