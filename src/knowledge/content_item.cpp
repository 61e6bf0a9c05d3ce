/*
 * Decides where a content item's raw file comes from, and builds the text shown for a list of
 * items, asking the caller's interfaces for each value only when a rule needs it.
 */
#include "knowledge/content_item.hpp"

#include "knowledge/errors.hpp"
#include "knowledge/uri_split.hpp"
#include "text/unicode.hpp"

namespace korvel::knowledge {

RawFileSource raw_file_source(RawFileKeys& item, bool read_local_files) {
  if (const std::optional<std::string_view> uri = item.uri()) {
    // A given uri decides alone, even when base64 is also given; the file-scheme test, which may
    // throw, runs only when local files are read.
    return read_local_files && is_file_uri(*uri) ? RawFileSource::kLocalFile : RawFileSource::kUri;
  }
  if (item.base64_given()) return RawFileSource::kBase64;
  throw InvalidContent("content item has neither uri nor base64 (type=" + item.printable_type() + ")");
}

DerivedText derive_text(ItemTexts& items) {
  DerivedText out;
  bool first = true;
  auto add = [&](std::string_view part) {
    if (!first) out.text.push_back('\n');
    out.text += part;
    first = false;
  };
  while (items.next()) {
    // An item without a type takes the text branch, so it adds its text and is never counted as
    // unparsed.
    const std::string kind = items.kind().value_or("text");
    if (kind == "text") {
      if (std::optional<std::string> text = items.text()) add(*text);
      continue;
    }
    std::optional<std::string> parsed = items.parsed_content();
    if (!parsed) {
      ++out.unparsed;
      continue;
    }
    const std::optional<std::string> name = items.name();
    add("[" + text::upper(kind) + (name ? ": " + *name : "") + "]\n" + *parsed);
  }
  return out;
}

}  // namespace korvel::knowledge
