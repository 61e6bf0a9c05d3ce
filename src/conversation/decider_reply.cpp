/*
 * Reads the model's decider reply. parse_decision finds a JSON object inside free text.
 * coerce_core_indices turns the core list into unique in-range indices in first-seen order.
 * next_queries trims the follow-up queries and caps their number. Entries of an unhandled kind are
 * dropped, but a digit string that is too long or unreadable raises, which fails that attempt in
 * decide.
 */
#include "conversation/decider_reply.hpp"

#include "conversation/head_slice.hpp"
#include "text/python_int.hpp"
#include "text/unicode.hpp"

namespace korvel::conversation {

CoreIndexError::CoreIndexError(std::string_view entry) : InvalidValue(text::invalid_int_message(entry)) {}

// Collects top-level brace groups by plain depth counting: a '}' at depth 0 is skipped and an
// unclosed group yields nothing, so "a{x}b{y{z}}" gives "{x}" and "{y{z}}".
std::vector<std::string_view> balanced_objects(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t depth = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '{') {
      if (depth == 0) start = i;
      ++depth;
    } else if (text[i] == '}' && depth > 0 && --depth == 0) {
      out.push_back(text.substr(start, i - start + 1));
    }
  }
  return out;
}

namespace {

// A document whose root is an object, or nothing when the candidate is malformed or holds
// another kind of value.
bool parses_to_object(std::string_view candidate, const json::ParseOptions& options,
                      json::Document& out) {
  try {
    out = json::parse(candidate, options);
  } catch (const json::DecodeError&) {
    return false;
  }
  return out.root().is_object();
}

bool all_digits(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size())
    if (!text::is_digit(text::next_code_point(s, i))) return false;
  return !s.empty();
}

}  // namespace

json::Document parse_decision(std::string_view reply, const json::ParseOptions& options) {
  json::Document doc;
  // The widest span, from the first '{' to the last '}', is tried first; when it is not an object,
  // each balanced group is tried in order.
  const std::size_t first = reply.find('{');
  const std::size_t last = reply.rfind('}');
  if (first != std::string_view::npos && last != std::string_view::npos && last > first &&
      parses_to_object(reply.substr(first, last - first + 1), options, doc)) {
    return doc;
  }
  for (std::string_view candidate : balanced_objects(reply))
    if (parses_to_object(candidate, options, doc)) return doc;
  throw NoDecisionError();
}

void CoreIndices::offer(std::int64_t index) {
  // Negative, out-of-range and repeated indices are dropped silently, and the first occurrence
  // keeps its place: [3, 1, 3] with n_evidence 4 gives [3, 1].
  if (index < 0 || index >= n_evidence_ || !seen_.insert(index).second) return;
  taken_.push_back(index);
}

std::optional<std::int64_t> core_index_of_text(std::string_view entry, std::size_t max_int_digits) {
  const std::string_view trimmed = text::strip(entry);
  std::string_view unsigned_part = trimmed;
  while (!unsigned_part.empty() && unsigned_part.front() == '-') unsigned_part.remove_prefix(1);
  // Empty text and text such as "two" or "1.5" are dropped without error.
  if (!all_digits(unsigned_part)) return std::nullopt;
  const text::PythonInt parsed = text::parse_python_int(trimmed, max_int_digits);
  if (parsed.read == text::IntRead::kTooManyDigits)
    throw InvalidValue(text::int_digits_message(parsed.digits, max_int_digits));
  if (!parsed.is_integer()) throw CoreIndexError(trimmed);
  return parsed.value;
}

std::vector<std::int64_t> coerce_core_indices(json::Value raw, std::int64_t n_evidence,
                                              std::size_t max_int_digits) {
  CoreIndices indices(n_evidence);
  if (!raw.is_array()) return std::move(indices).taken();
  raw.for_each_element([&](json::Value entry) {
    switch (entry.kind()) {
      case json::Kind::kInt:
        indices.offer(entry.as_int());
        break;
      case json::Kind::kString:
        if (const auto index = core_index_of_text(entry.str(), max_int_digits)) indices.offer(*index);
        break;
      default:
        break;  // booleans, floats, integers beyond 64 bits, null, lists, objects
    }
  });
  return std::move(indices).taken();
}

std::vector<std::string> next_queries(json::Value raw, std::int64_t max_sub,
                                      const std::function<std::string(json::Value)>& text_form) {
  std::vector<std::string> out;
  raw.for_each_element([&](json::Value entry) {
    // Blank results are dropped before the max_sub cut, so blank entries do not use up the quota.
    std::string text = entry.is_string() ? entry.str() : text_form(entry);
    const std::string_view trimmed = text::strip(text);
    if (!trimmed.empty()) out.emplace_back(trimmed);
  });
  out.resize(head_length(max_sub, out.size()));
  return out;
}

}  // namespace korvel::conversation
