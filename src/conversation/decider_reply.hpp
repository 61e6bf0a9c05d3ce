#pragma once
// The decider's reply: free text (prose, code fences) around one JSON object whose "core" lists
// the global indices of the evidence lines it accepts and whose "next_queries" lists follow-up
// queries. Parsing is tolerant: the object is looked for anywhere in the text, and entries of
// the wrong kind are dropped rather than refused.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/invalid_value.hpp"
#include "json/document.hpp"
#include "json/reader.hpp"

namespace korvel::conversation {

// No candidate of the reply is a JSON object.
class NoDecisionError : public InvalidValue {
 public:
  NoDecisionError() : InvalidValue("no JSON object in decider reply") {}
};

// A "core" entry that passes the digit test without being an integer text ("--1", "²").
class CoreIndexError : public InvalidValue {
 public:
  explicit CoreIndexError(std::string_view entry)
      : InvalidValue("invalid literal for int() with base 10: '" + std::string(entry) + "'") {}
};

// The top-level brace-balanced stretches of `text`, in order. Braces inside JSON strings count
// like any other: the scan knows nothing of quotes.
std::vector<std::string_view> balanced_objects(std::string_view text);

// The first JSON object among the reply's candidates: first the stretch from its first "{" to
// its last "}" (which survives a quoted brace inside one object), then every balanced stretch
// (which separates two objects). Malformed candidates and values that are no object are passed
// over. The document points into `reply`. Throws NoDecisionError when none qualifies; the
// reader's depth and integer-digit errors are not a malformed candidate and propagate.
json::Document parse_decision(std::string_view reply, const json::ParseOptions& options = {});

// The accepted evidence indices of a "core" value: a list's integers and digit texts (trimmed,
// so " 2 " is 2 and "-1" is -1) within 0 .. n_evidence - 1, each once, in order of first
// occurrence; booleans, floats and other entries are skipped, and anything but a list gives
// none. Throws CoreIndexError for a digit text that int() refuses.
std::vector<std::int64_t> coerce_core_indices(json::Value raw, std::int64_t n_evidence);

// The follow-up queries of a "next_queries" value: each entry of a list as text (a string as it
// is, any other value in the host's text form, which `text_form` gives), trimmed, empty ones
// dropped, order and repeats kept, the first `max_sub` kept. Anything but a list gives none.
std::vector<std::string> next_queries(json::Value raw, std::int64_t max_sub,
                                      const std::function<std::string(json::Value)>& text_form);

}  // namespace korvel::conversation
