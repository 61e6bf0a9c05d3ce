#pragma once
// The decider's reply: free text (prose, code fences) around one JSON object whose "core" lists
// the global indices of the evidence lines it accepts and whose "next_queries" lists follow-up
// queries. Parsing is tolerant: the object is looked for anywhere in the text, and entries of
// the wrong kind are dropped rather than refused.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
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

// A "core" entry that passes the digit test without being an integer text ("--1", "²"), with
// int()'s message.
class CoreIndexError : public InvalidValue {
 public:
  explicit CoreIndexError(std::string_view entry);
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

// The evidence indices a decision accepts: every index offered that lies within
// 0 .. n_evidence - 1, once, in order of its first offer.
class CoreIndices {
 public:
  explicit CoreIndices(std::int64_t n_evidence) : n_evidence_(n_evidence) {}
  void offer(std::int64_t index);
  std::vector<std::int64_t> taken() && { return std::move(taken_); }

 private:
  std::int64_t n_evidence_;
  std::vector<std::int64_t> taken_;
  std::unordered_set<std::int64_t> seen_;
};

// The index that a text entry of a "core" value names: the integer of a digit text (trimmed,
// so " 2 " is 2 and "-1" is -1), or no value for any other text and for one beyond 64 bits
// (outside any evidence range). A digit text that int() refuses raises int()'s ValueError:
// CoreIndexError when it is malformed ("--1", "²"), InvalidValue with the host's message
// when it has more digits than `max_int_digits` (0: no limit).
std::optional<std::int64_t> core_index_of_text(std::string_view entry, std::size_t max_int_digits);

// The accepted evidence indices of a "core" value: a list's integers and digit texts within
// 0 .. n_evidence - 1, each once, in order of first occurrence; booleans, floats and other
// entries are skipped, and anything but a list gives none. Throws as core_index_of_text.
std::vector<std::int64_t> coerce_core_indices(json::Value raw, std::int64_t n_evidence,
                                              std::size_t max_int_digits);

// The follow-up queries of a "next_queries" value: each entry of a list as text (a string as it
// is, any other value in the host's text form, which `text_form` gives), trimmed, empty ones
// dropped, order and repeats kept, the first `max_sub` kept. Anything but a list gives none.
std::vector<std::string> next_queries(json::Value raw, std::int64_t max_sub,
                                      const std::function<std::string(json::Value)>& text_form);

}  // namespace korvel::conversation
